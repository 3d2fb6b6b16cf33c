// The host log, printk, panic and backtraces. Every message keeps its level
// tag ("<3>zmterr ...") as written. Each call is one record; a trailing
// newline is dropped from the record. Thread-safe.
#ifndef VMK_LOG_H
#define VMK_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <vmk/module.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest record the host log keeps (NUL not counted); longer text is cut.
#define VMK_LOG_LINE_MAX 1023

typedef int vmk_LogUrgency;
#define VMK_LOG_URGENCY_NORMAL 0
#define VMK_LOG_URGENCY_WARNING 1
#define VMK_LOG_URGENCY_ALERT 2

// Kernel-style print; returns the number of characters of the formatted text.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Log a message without a host level prefix.
void vmk_vLogNoLevel(vmk_LogUrgency urgency, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
void vmk_LogNoLevel(vmk_LogUrgency urgency, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Writes a backtrace of the calling thread to the log (one record per frame
// after a "Backtrace:" record).
void vmk_LogBacktraceMessage(void);
// Stops the host. By default the process aborts after logging the message;
// when a test has set panic_mode::record it is logged and counted, and the
// call returns to its caller.
void vmk_PanicWithModuleID(vmk_ModuleID module, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <string>
#include <vector>

namespace vmk {

// Records of the host log, oldest first.
std::vector<std::string> log_lines();
// Records that contain text.
size_t log_count(const std::string &text);
bool log_contains(const std::string &text);
// Index of the first record at or after `from` that contains text, or -1.
long log_find(const std::string &text, size_t from = 0);
void log_clear();
// Called with every new record (outside the log's lock); an empty function
// removes it. zmt-sim streams the log through this.
void log_set_sink(std::function<void(const std::string &)> sink);

enum class panic_mode { abort, record };
void panic_set_mode(panic_mode mode);
size_t panic_count();
std::string panic_last_message();
void panic_reset();

}  // namespace vmk
#endif

#endif
