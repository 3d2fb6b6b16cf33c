// A second process for the ioctl-lock tests: runs one lock call on a control
// device through the exported interface and prints its outcome as
// "result=<code> flag=<0|1> owner=<pid> pid=<own pid>".
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qel/qel.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    error_record err{};
    if (qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err) != 0) {
        std::printf("init=%u\n", err.code);
        return 3;
    }
    qel_handle h = nullptr;
    if (qel_vxm_ioctl_lock_create_by_name(argv[1], &h, &err) != 0)
        return 4;
    bool flag = false;
    qel_result r = 0;
    if (!std::strcmp(argv[2], "acquire"))
        r = qel_vxm_ioctl_lock_acquire(h, &flag, &err);
    else if (!std::strcmp(argv[2], "query"))
        r = qel_vxm_ioctl_lock_query(h, &flag, &err);
    else if (!std::strcmp(argv[2], "release"))
        r = qel_vxm_ioctl_lock_release(h, &err);
    else if (!std::strcmp(argv[2], "clear"))
        r = qel_vxm_ioctl_lock_clear_lock(h, &err);
    else
        return 5;
    uint32_t owner = qel_vxm_ioctl_lock_owner_pid(h, nullptr);
    std::printf("result=%u flag=%d owner=%u pid=%d\n", static_cast<unsigned>(r), flag ? 1 : 0, owner,
                static_cast<int>(::getpid()));
    qel_destroy(&h, nullptr);
    qel_fini();
    return 0;
}
