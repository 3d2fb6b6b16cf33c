// Process semaphores and their result helpers.
#include "thread_helpers.h"

#include <cerrno>
#include <cstring>
#include <new>

int proc_sem_create(proc_sem** out, uint32_t initial, const char* name)
{
    (void)name;
    proc_sem* s = new (std::nothrow) proc_sem;
    if (s == nullptr) {
        errno = ENOMEM;
        return ENOMEM;
    }
    if (::sem_init(s, 0, initial) != 0) {
        int e = errno;
        delete s;
        return e;
    }
    *out = s;
    return 0;
}

void proc_sem_destroy(proc_sem** sem)
{
    if (sem == nullptr || *sem == nullptr)
        return;
    ::sem_destroy(*sem);
    delete *sem;
    *sem = nullptr;
}

int proc_sem_wait(proc_sem** sem)
{
    if (sem == nullptr || *sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int r;
    do {
        r = ::sem_wait(*sem);
    } while (r != 0 && errno == EINTR);
    return r;
}

int proc_sem_trywait(proc_sem** sem)
{
    if (sem == nullptr || *sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::sem_trywait(*sem);
}

int proc_sem_post(proc_sem** sem)
{
    if (sem == nullptr || *sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::sem_post(*sem);
}

const char* proc_sem_error_text(int error_number) { return std::strerror(error_number); }

int proc_sem_last_error() { return errno; }

namespace qel {

qel_result thread_helpers::semaphore_wait(proc_sem** sem, bool initialised, error_record* err)
{
    if (!initialised)
        return qel_fill_error(13, 0, err);
    if (proc_sem_wait(sem) != 0)
        return qel_fill_error(14, 0, err);
    return 0;
}

qel_result thread_helpers::semaphore_post(proc_sem** sem, error_record* err)
{
    if (proc_sem_post(sem) != 0)
        return qel_fill_error(14, 0, err);
    return 0;
}

}  // namespace qel
