// Module start-up and shut-down, the reboot notifier and the kernel
// assertion handler.
#ifndef KZMT_MAIN_H
#define KZMT_MAIN_H

#include <zamtrel/zmt_types.h>

#include "kzmt_export.h"

struct notifier_block;
struct kzmt_info_node;

// The kernel assertion handler, shared with other modules. Logs
// "<3>zmterr brevon: assertion failed %s:%d:%s: %s" (file, line, function,
// expression). Unless make_assert_nonfatal is non-zero it then stops the host
// and does not return; otherwise it logs the statistics line and a backtrace
// and returns. Any context.
KZMT_EXPORT void __kassert_fail(const char *expr, const char *file, int line, const char *func,
                                int good, int bad);

// Checks a condition; the count of passed checks goes with a failure.
#define kassert(cond)                                                          \
    do {                                                                       \
        static int kassert_good_;                                              \
        if (__builtin_expect(!(cond), 0))                                      \
            __kassert_fail(#cond, __FILE__, __LINE__, __func__, kassert_good_, 0); \
        else                                                                   \
            kassert_good_++;                                                   \
    } while (0)

// Starts the driver layers in their fixed order, stopping at the first
// failure: 0, -|code| of a failed layer (logged as "Failed to load
// vexmar-qel error %d: %s"), or -ENODEV when PCI registration failed.
int zmt_do_init(void);

// Always 0: the start-up structure check checks nothing in this build.
int kzmt_checkstructs(void);

// The reboot notifier (priority 0x7FFFFFFE): for events 1, 2 and 3 it shuts
// every card down; other events do nothing. 0 or a negative code.
int zmt_notify_shutdown(struct notifier_block *nb, unsigned long event, void *data);
int kzmt_register_reboot_notifier(void);
int kzmt_unregister_reboot_notifier(void);
#define KZMT_REBOOT_NOTIFIER_PRIORITY 0x7FFFFFFE

// The debug-flags set offered at start-up.
struct zmt_dbgset {
    struct kzmt_info_node *node;
    const char *name;
    u8 *flags;
};
extern struct zmt_dbgset _dbgset;
// Creates no node in this build; 0.
int dbgs_create_flags_dir(struct zmt_dbgset *set);
// Removes the set's node when there is one; 0.
int dbgs_delete_flags_dir(struct zmt_dbgset *set);

// The layers zmt_do_init starts, in order (a table so that the order is
// written once and a test can make step k fail).
struct zmt_init_step {
    const char *name;
    int (*init)(void);
};
#define ZMT_INIT_STEPS 4
extern struct zmt_init_step zmt_do_init_steps[ZMT_INIT_STEPS];

// The shut-down sequence of cleanup_module, in order; every step runs.
struct zmt_exit_step {
    const char *name;
    void (*run)(void);
};
#define ZMT_EXIT_STEPS 9
extern struct zmt_exit_step zmt_exit_steps[ZMT_EXIT_STEPS];

#endif
