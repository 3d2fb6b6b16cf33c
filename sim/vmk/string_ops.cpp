// The host's formatting, conversion and memory routines.
#include <vmk/string_ops.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int vmk_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return vsnprintf(size ? buf : nullptr, size, fmt, ap);
}

extern "C" int vmk_Snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vmk_Vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" long vmk_Strtol(const char *s, char **end, int base) { return strtol(s, end, base); }
extern "C" unsigned long vmk_Strtoul(const char *s, char **end, int base) {
    return strtoul(s, end, base);
}
extern "C" unsigned long long simple_strtoull(const char *s, char **end, unsigned int base) {
    return strtoull(s, end, static_cast<int>(base));
}
extern "C" void *vmk_Memcpy(void *dst, const void *src, size_t n) {
    return n ? memcpy(dst, src, n) : dst;
}
extern "C" int vmk_Memcmp(const void *a, const void *b, size_t n) { return n ? memcmp(a, b, n) : 0; }
extern "C" void *vmk_Memset(void *dst, int c, size_t n) { return n ? memset(dst, c, n) : dst; }
extern "C" char *vmk_Strncpy(char *dst, const char *src, size_t n) { return strncpy(dst, src, n); }
extern "C" int vmk_Strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
extern "C" int vmk_Strcmp(const char *a, const char *b) { return strcmp(a, b); }
