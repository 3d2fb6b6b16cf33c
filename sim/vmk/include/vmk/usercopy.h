// Copies between the kernel and the caller of the request being served.
//
// The char-device server marks the thread that serves a request with the
// caller's process id (vmk_usercopy_set_peer); copies on that thread then
// read and write the caller's memory at the given address (process_vm_readv
// and process_vm_writev), and a bad address fails. A peer id that is not
// positive (a caller the host cannot see) is never taken for this process:
// every copy fails. Without a peer (never set, or cleared), caller addresses
// are addresses of this process (in-process tests); addresses in the first
// page count as bad.
#ifndef VMK_USERCOPY_H
#define VMK_USERCOPY_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both answer the number of bytes that could not be copied (0 on success).
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);

// Sets the caller's process id for copies made by this thread.
void vmk_usercopy_set_peer(pid_t pid);
// Back to in-process copies on this thread.
void vmk_usercopy_clear_peer(void);
// 1 while this thread has a peer; the peer's process id (0 without one).
int vmk_usercopy_has_peer(void);
pid_t vmk_usercopy_peer(void);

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
