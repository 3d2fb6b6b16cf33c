// Process semaphores (unnamed POSIX semaphores, not shared between
// processes, used as mutual-exclusion locks by their owners) and the two
// helpers that turn their failures into library results.
#ifndef QEL_HANDLES_THREAD_HELPERS_H
#define QEL_HANDLES_THREAD_HELPERS_H

#include <semaphore.h>

#include <cstdint>

#include "qel_types.h"

typedef sem_t proc_sem;

// 0 with *out set; ENOMEM (errno too) when it cannot be allocated; else the
// initialisation's error number (*out untouched). The name is not used.
int proc_sem_create(proc_sem** out, uint32_t initial, const char* name);
// Destroys and frees the semaphore; *sem becomes NULL.
void proc_sem_destroy(proc_sem** sem);
int proc_sem_wait(proc_sem** sem);     // 0, or -1 with errno; blocks without limit
int proc_sem_trywait(proc_sem** sem);
int proc_sem_post(proc_sem** sem);
const char* proc_sem_error_text(int error_number);
int proc_sem_last_error();

namespace qel {

class thread_helpers {
public:
    virtual ~thread_helpers() = default;
    // 0; code 13 "Initialization failed." when initialised is false (nothing
    // waited); code 14 "Synchronization failed." when the wait fails.
    static qel_result semaphore_wait(proc_sem** sem, bool initialised, error_record* err);
    // 0; code 14 when the post fails.
    static qel_result semaphore_post(proc_sem** sem, error_record* err);
};

}  // namespace qel

#endif
