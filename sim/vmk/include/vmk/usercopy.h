// Copies between the kernel and the caller of the request being served.
//
// The char-device server gives the thread that serves a request a copy
// channel (vmk_usercopy_set_channel): every copy on that thread goes through
// it, and the channel carries it to the caller, who answers from its own
// memory; the host never reads or writes another process's memory. A
// channel answers the bytes it could not copy (all of them when the caller
// is gone). Without a channel (never set, or cleared), caller addresses are
// addresses of this process (in-process tests); addresses in the first page
// count as bad.
#ifndef VMK_USERCOPY_H
#define VMK_USERCOPY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both answer the number of bytes that could not be copied (0 on success).
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);

// Carries one copy to the caller: to_user 0 reads n bytes at the caller's
// address `user` into kbuf, 1 writes n bytes of kbuf there. Answers the
// bytes not copied (a copy that stops early stops at a prefix). May sleep.
struct vmk_usercopy_channel {
    unsigned long (*copy)(struct vmk_usercopy_channel *ch, int to_user, void *kbuf,
                          uint64_t user, unsigned long n);
};

// Copies made by this thread go through the channel (null: back to
// in-process copies). The channel must outlive its use on this thread.
void vmk_usercopy_set_channel(struct vmk_usercopy_channel *ch);
// 1 while this thread has a channel.
int vmk_usercopy_has_channel(void);

#ifdef __cplusplus
}  // extern "C"

#include <cstdint>

namespace vmk {

enum class copy_dir { from_user, to_user, both };

// The next `count` copies in the direction fail completely (after `skip`
// more succeed). count 0 clears it.
void usercopy_fail_next(copy_dir dir, unsigned skip, unsigned count);
// Marks [begin, begin+len) as a bad caller range: a copy stops at its first
// byte inside it. Ranges apply to in-process copies.
void usercopy_add_bad_range(const void *begin, size_t len);
void usercopy_clear_faults();
// Number of copies that failed (injected or real) since the last clear.
uint64_t usercopy_fault_count();

}  // namespace vmk
#endif

#endif
