// Hardware catch-up: simulated devices that run their work on threads of
// their own register a hook here, and every host delay (udelay, mdelay,
// vmk_DelayUsecs, msleep) ends, after its wall time, by calling each hook
// with the moment the delay ended. A real device runs beside the CPU and has
// done by then whatever was due; a device thread on a loaded host may not
// have been scheduled yet, so its hook lets it finish that work before the
// delay returns. A hook must return at once when nothing is pending, must
// not make modelled device time pass faster or slower, and must bound its
// wait. Virtual-clock delays take no time and call no hook.
#ifndef VMK_HW_CATCHUP_H
#define VMK_HW_CATCHUP_H

#include <chrono>

namespace vmk {

using hw_catchup_fn = void (*)(void *ctx, std::chrono::steady_clock::time_point delay_end);

// Registers a hook; returns its handle (>= 0), or -1 when every slot is
// taken. May sleep.
int hw_catchup_add(hw_catchup_fn fn, void *ctx);
// Removes a hook; returns once no thread still runs it. May sleep; must not
// be called from inside the hook.
void hw_catchup_remove(int handle);
// Calls every registered hook with the current time. Lock-free: a few
// atomic operations per registered hook when none has work pending.
void hw_catchup();

}  // namespace vmk

#endif
