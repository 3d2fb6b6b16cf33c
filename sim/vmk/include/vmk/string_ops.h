// The host's formatting, conversion and memory routines, with the C
// library's meaning.
#ifndef VMK_STRING_OPS_H
#define VMK_STRING_OPS_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns the length of the whole text without its null, so a result of size or more means
// truncation: "hello" with size 4 stores "hel" and returns 5.
int vmk_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int vmk_Snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
long vmk_Strtol(const char *s, char **end, int base);
unsigned long vmk_Strtoul(const char *s, char **end, int base);
unsigned long long simple_strtoull(const char *s, char **end, unsigned int base);
// The two ranges must not overlap.
void *vmk_Memcpy(void *dst, const void *src, size_t n);
int vmk_Memcmp(const void *a, const void *b, size_t n);
void *vmk_Memset(void *dst, int c, size_t n);
// Leaves dst without a terminating null when src has n or more characters; a shorter src is padded
// with nulls up to n.
char *vmk_Strncpy(char *dst, const char *src, size_t n);
int vmk_Strncmp(const char *a, const char *b, size_t n);
int vmk_Strcmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
