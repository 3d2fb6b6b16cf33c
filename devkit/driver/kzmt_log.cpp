// Logging, formatting, strings, user copy and memory statistics over the
// host's services.
#include "kzmt_log.h"

#include <vmk/log.h>
#include <vmk/string_ops.h>
#include <vmk/usercopy.h>

#include <errno.h>
#include <string.h>

#include "kzmt_memstat.h"

int kzmt_vprint(const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    vmk_vLogNoLevel(VMK_LOG_URGENCY_WARNING, fmt, ap);
    int n = vmk_Vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    return n;
}

int kzmt_print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kzmt_vprint(fmt, ap);
    va_end(ap);
    return n;
}

void kzmt_dump_stack(void) { vmk_LogBacktraceMessage(); }

int kzmt_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return vmk_Vsnprintf(size ? buf : nullptr, size, fmt, ap);
}

int kzmt_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kzmt_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

long kzmt_strtol(const char *s, char **end, int base) { return vmk_Strtol(s, end, base); }
unsigned long kzmt_strtoul(const char *s, char **end, int base) {
    return vmk_Strtoul(s, end, base);
}
unsigned long long kzmt_strtoull(const char *s, char **end, int base) {
    return simple_strtoull(s, end, static_cast<unsigned>(base));
}

u32 kzmt_stoi(const char *s, u32 *count) {
    u32 v = 0, n = 0;
    while (s[n] >= '0' && s[n] <= '9') {
        v = v * 10u + static_cast<u32>(s[n] - '0');
        n++;
    }
    if (count)
        *count = n;
    return v;
}

void *kzmt_memcpy(void *dst, const void *src, size_t n) { return vmk_Memcpy(dst, src, n); }
int kzmt_memcmp(const void *a, const void *b, size_t n) { return vmk_Memcmp(a, b, n); }
void *kzmt_memset(void *dst, int c, size_t n) { return vmk_Memset(dst, c, n); }

void *kzmt_memmove(void *dst, const void *src, size_t n) {
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d <= s) {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

char *kzmt_strncpy(char *dst, const char *src, size_t n) { return vmk_Strncpy(dst, src, n); }
int kzmt_strncmp(const char *a, const char *b, size_t n) { return vmk_Strncmp(a, b, n); }
int kzmt_strcmp(const char *a, const char *b) { return vmk_Strcmp(a, b); }
size_t kzmt_strlen(const char *s) { return strlen(s); }
char *kzmt_strcat(char *dst, const char *src) { return strcat(dst, src); }
char *kzmt_strncat(char *dst, const char *src, size_t n) { return strncat(dst, src, n); }

size_t kzmt_strnlen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

size_t kzmt_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        vmk_Memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t zmt_strspn(const char *s, const char *set) {
    size_t n = 0;
    if (!*set)
        return 0;
    while (s[n] && zmt_strchr(set, static_cast<unsigned char>(s[n])))
        n++;
    return n;
}

char *zmt_strpbrk(const char *s, const char *set) {
    if (!*set)
        return nullptr;
    for (; *s; s++)
        if (zmt_strchr(set, static_cast<unsigned char>(*s)))
            return const_cast<char *>(s);
    return nullptr;
}

char *zmt_strchr(const char *s, int c) {
    const unsigned char ch = static_cast<unsigned char>(c);
    for (;; s++) {
        if (static_cast<unsigned char>(*s) == ch)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *zmt_strtok_r(char *s, const char *delim, char **saveptr) {
    char *p = s ? s : *saveptr;
    if (!p)
        return nullptr;
    p += zmt_strspn(p, delim);
    if (!*p)
        return nullptr;
    char *end = zmt_strpbrk(p, delim);
    if (end) {
        *end = '\0';
        *saveptr = end + 1;
    } else {
        *saveptr = p + strlen(p);
    }
    return p;
}

unsigned long kzmt_copy_to_user(void *udst, const void *ksrc, unsigned long len) {
    return copy_to_user(udst, ksrc, len);
}

unsigned long kzmt_copy_from_user(void *kdst, const void *usrc, unsigned long len) {
    return copy_from_user(kdst, usrc, len);
}

// Values are stored little-endian, as the host is.
int kzmt_put_user_64(u64 value, void *udst) {
    return copy_to_user(udst, &value, sizeof value) ? -EFAULT : 0;
}
int kzmt_put_user_32(u32 value, void *udst) {
    return copy_to_user(udst, &value, sizeof value) ? -EFAULT : 0;
}
int kzmt_put_user_16(u16 value, void *udst) {
    return copy_to_user(udst, &value, sizeof value) ? -EFAULT : 0;
}
int kzmt_put_user_8(u8 value, void *udst) {
    return copy_to_user(udst, &value, sizeof value) ? -EFAULT : 0;
}

void zmt_memstat_init(zmt_memstat *stat) {
    zamtrel_init_spin(&stat->lock, "memstat");
    stat->current = 0;
    stat->peak = 0;
}

void zmt_memstat_destroy(zmt_memstat *stat) { zamtrel_destroy_spin(&stat->lock); }

void zmt_memstat_add(zmt_memstat *stat, u64 bytes) {
    if (!stat)
        return;
    zamtrel_spin_lock(&stat->lock);
    stat->current += bytes;
    if (stat->current > stat->peak)
        stat->peak = stat->current;
    zamtrel_spin_unlock(&stat->lock);
}

void zmt_memstat_sub(zmt_memstat *stat, u64 bytes) {
    if (!stat)
        return;
    zamtrel_spin_lock(&stat->lock);
    stat->current = bytes > stat->current ? 0 : stat->current - bytes;
    zamtrel_spin_unlock(&stat->lock);
}

u64 zmt_memstat_current(const zmt_memstat *stat) { return stat->current; }
u64 zmt_memstat_peak(const zmt_memstat *stat) { return stat->peak; }
