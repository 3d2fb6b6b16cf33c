// Logging, formatted printing, string and memory routines, and copies to and
// from the caller of a control-device request.
//
// Log lines carry their level as a prefix of the text itself:
//   KZMT_ERR  "<3>zmterr "   errors
//   KZMT_INFO "<6>zmtinf "   information
//   KZMT_DBG  "<7>zmtdbg "   debug
// A line about a device continues with the device's bus name and ": ", or
// "zmc??" when no device is known yet:
//   kzmt_print(KZMT_ERR "%s: channel failed\n", name);
//
// The memory statistic (zmt_memstat) is in kzmt_memstat.h.
//
// None of these take a driver lock; all may be called from any context the
// host allows a log call in (the user-copy routines may fault and sleep, so
// thread context only).
#ifndef KZMT_LOG_H
#define KZMT_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <zamtrel/zmt_types.h>

#define KZMT_ERR "<3>zmterr "
#define KZMT_INFO "<6>zmtinf "
#define KZMT_DBG "<7>zmtdbg "
// Name used in place of a device's bus name when no device is known.
#define KZMT_NODEV "zmc??"

// Logging. Both return the length of the formatted message, also when the
// host log cuts the line.
int kzmt_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int kzmt_vprint(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Writes a backtrace of the calling context to the host log.
void kzmt_dump_stack(void);

// Formatting: the buffer receives at most size - 1 characters and a NUL (no
// write at all when size is 0); the result is the length the full text has.
int kzmt_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int kzmt_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Number conversion with the C library's rules.
long kzmt_strtol(const char *s, char **end, int base);
unsigned long kzmt_strtoul(const char *s, char **end, int base);
unsigned long long kzmt_strtoull(const char *s, char **end, int base);
// Value of the decimal digits at the start of s; *count receives how many
// digits were read (0 and value 0 when s does not start with a digit). No
// sign, no space skipping; the value wraps as u32.
u32 kzmt_stoi(const char *s, u32 *count);

// Memory and strings, with the C library's meaning.
void *kzmt_memcpy(void *dst, const void *src, size_t n);
int kzmt_memcmp(const void *a, const void *b, size_t n);
void *kzmt_memset(void *dst, int c, size_t n);
// Copies overlapping ranges correctly (byte by byte, forward or backward).
void *kzmt_memmove(void *dst, const void *src, size_t n);
char *kzmt_strncpy(char *dst, const char *src, size_t n);
int kzmt_strncmp(const char *a, const char *b, size_t n);
int kzmt_strcmp(const char *a, const char *b);
size_t kzmt_strlen(const char *s);
char *kzmt_strcat(char *dst, const char *src);
char *kzmt_strncat(char *dst, const char *src, size_t n);
// Copies at most size - 1 characters of src and always terminates dst (when
// size > 0); returns the length of src. For strings taken from caller records.
size_t kzmt_strlcpy(char *dst, const char *src, size_t size);
// Length of s, but at most max (for fields that need not hold a NUL).
size_t kzmt_strnlen(const char *s, size_t max);

// String routines the host does not offer.
// Number of leading characters of s that occur in set (0 when either is empty).
size_t zmt_strspn(const char *s, const char *set);
// First character of s that occurs in set, or null (also for an empty s or set).
char *zmt_strpbrk(const char *s, const char *set);
// First occurrence of c (as a byte) in s, or null; c == 0 finds the terminator.
char *zmt_strchr(const char *s, int c);
// Reentrant tokenizer: next token of s (or of the saved position when s is
// null), delimiters overwritten with NUL; null when no token is left.
char *zmt_strtok_r(char *s, const char *delim, char **saveptr);

// Copies between the driver and the caller of the request being served. Each
// answers the number of bytes that could not be copied (0 on success); the
// control handlers turn any non-zero answer into -EFAULT. May sleep.
unsigned long kzmt_copy_to_user(void *udst, const void *ksrc, unsigned long len);
unsigned long kzmt_copy_from_user(void *kdst, const void *usrc, unsigned long len);
// Store the value's low 8, 4, 2 or 1 bytes at the caller's address: 0, or
// -EFAULT when the address cannot be written.
int kzmt_put_user_64(u64 value, void *udst);
int kzmt_put_user_32(u32 value, void *udst);
int kzmt_put_user_16(u16 value, void *udst);
int kzmt_put_user_8(u8 value, void *udst);

#endif
