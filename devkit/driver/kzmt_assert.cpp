// The kernel assertion handler (declared in kzmt_main.h), which the module
// exports for other modules and the platform layer's own checks call.
#include <vmk/log.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_main.h"
#include "kzmt_module.h"

namespace {

// The place the stop message names: the handler's line in the module's
// entry file, where it has always been reported from.
constexpr int k_kassert_line = 92;
constexpr const char *k_main_file = "main.cpp";

}  // namespace

KZMT_EXPORT void __kassert_fail(const char *expr, const char *file, int line, const char *func,
                                int good, int bad) {
    kzmt_print(KZMT_ERR "brevon: assertion failed %s:%d:%s: %s", file, line, func, expr);
    if (make_assert_nonfatal == 0) {
        printk("BUG: failure at %s:%d/%s()! (%s)\n", k_main_file, k_kassert_line, "__kassert_fail",
               "inside vmklinux");
        vmk_PanicWithModuleID(kzmt_module_id(), "BUG: %s:%d", k_main_file, k_kassert_line);
        // The host stops here; a host that records panics for a test returns.
        return;
    }
    kzmt_print(KZMT_ERR "ASSERT STATISTICS: %d bad, %d good\n", bad, good);
    vmk_LogBacktraceMessage();
}
