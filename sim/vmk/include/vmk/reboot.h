// The reboot notifier chain. Notifiers run in priority order (highest first)
// when the host reboots, halts or powers off.
#ifndef VMK_REBOOT_H
#define VMK_REBOOT_H

#ifdef __cplusplus
extern "C" {
#endif

// Reboot events, in the Linux numbering.
#define VMK_SYS_RESTART 1
#define VMK_SYS_HALT 2
#define VMK_SYS_POWER_OFF 3

struct notifier_block {
    int (*notifier_call)(struct notifier_block *nb, unsigned long event, void *data);
    struct notifier_block *next;
    int priority;
};

// 0, or -EEXIST when the block is already registered (-EINVAL for null).
int register_reboot_notifier(struct notifier_block *nb);
// 0, or -ENOENT when the block is not registered.
int unregister_reboot_notifier(struct notifier_block *nb);

#ifdef __cplusplus
}  // extern "C"

#include <vector>

namespace vmk {
// Calls every registered notifier with the event (and a null data pointer),
// highest priority first; returns their results in that order.
std::vector<int> reboot_run(unsigned long event);
size_t reboot_notifier_count();
}  // namespace vmk
#endif

#endif
