// The host log: records kept in memory with their level tags, an optional
// sink that streams them, printk, panic and backtraces.
#include <vmk/log.h>
#include <vmk/string_ops.h>

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace {

// Oldest records are dropped past this count so a long zmt-sim run does not
// grow without bound.
constexpr size_t kMaxRecords = 200000;

// All log and panic state, guarded by mu. Each record passes through append_record, whether it
// comes from printk, the vmk log calls, a backtrace or a panic; the queries below search the
// stored records.
struct host_log {
    std::mutex mu;
    std::deque<std::string> records;
    // Shared so that a call in progress keeps its function alive while log_set_sink replaces it.
    std::shared_ptr<std::function<void(const std::string &)>> sink;
    vmk::panic_mode mode = vmk::panic_mode::abort;
    size_t panics = 0;
    std::string last_panic;
};

host_log &the_log() {
    static host_log *l = new host_log;  // lives to process exit (used by late destructors)
    return *l;
}

// Stores one record and passes it to the sink. Newlines are stripped only at the end, so "a\n\n"
// becomes "a", while newlines inside stay. The length is cut after that.
void append_record(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.size() > VMK_LOG_LINE_MAX)
        text.resize(VMK_LOG_LINE_MAX);
    host_log &l = the_log();
    std::shared_ptr<std::function<void(const std::string &)>> sink;
    {
        std::lock_guard<std::mutex> g(l.mu);
        l.records.push_back(text);
        if (l.records.size() > kMaxRecords)
            l.records.pop_front();
        // Copied under the lock and called after it is released, so a sink may itself log or query
        // the log without blocking on mu.
        sink = l.sink;
    }
    if (sink && *sink)
        (*sink)(text);
}

// Formats into a small buffer first and uses the heap only for longer text. A length of 511 still
// fits with its terminator; 512 takes the second pass. A formatting error gives an empty string.
std::string vformat(const char *fmt, va_list ap) {
    char small[512];
    va_list ap2;
    // vsnprintf uses up its va_list, so each pass works on its own copy of ap.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // One byte more than the text, for the terminator vsnprintf writes; the resize below takes it
    // off again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_copy(ap2, ap);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    va_end(ap2);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// Returns the formatted length before trimming: "<6>hi\n" returns 6 though the stored record has 5
// characters. The level tag stays in the record.
extern "C" int printk(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    int n = static_cast<int>(s.size());
    append_record(std::move(s));
    return n;
}

// The urgency is dropped, so records from this path carry no level.
extern "C" void vmk_vLogNoLevel(vmk_LogUrgency, const char *fmt, va_list ap) {
    append_record(vformat(fmt, ap));
}

extern "C" void vmk_LogNoLevel(vmk_LogUrgency urgency, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmk_vLogNoLevel(urgency, fmt, ap);
    va_end(ap);
}

// Logs the caller's stack, one record per frame and at most 64 frames.
extern "C" void vmk_LogBacktraceMessage(void) {
    void *frames[64];
    int n = backtrace(frames, 64);
    char **names = backtrace_symbols(frames, n);
    append_record("Backtrace:");
    // Frame 0 is this function itself, so it is left out and the numbering starts at the caller.
    for (int i = 1; i < n; i++) {
        char line[VMK_LOG_LINE_MAX + 1];
        // backtrace_symbols returns null when it is out of memory; the addresses are still logged
        // then.
        snprintf(line, sizeof line, "  #%d %p %s", i - 1, frames[i], names ? names[i] : "?");
        append_record(line);
    }
    // The strings lie in the same block as the pointer array, so a single free releases them all.
    free(names);
}

// In record mode this returns and the caller carries on after the panic; otherwise it logs a
// backtrace and aborts the process.
extern "C" void vmk_PanicWithModuleID(vmk_ModuleID module, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    const char *name = vmk_ModuleGetName(module);
    append_record("PANIC (module " + std::string(name ? name : "?") + "): " + msg);
    host_log &l = the_log();
    bool record;
    {
        std::lock_guard<std::mutex> g(l.mu);
        l.panics++;
        l.last_panic = msg;
        // Read into a local so the lock is released before the backtrace, which takes it again in
        // append_record.
        record = l.mode == vmk::panic_mode::record;
    }
    if (record)
        return;
    vmk_LogBacktraceMessage();
    fprintf(stderr, "host panic: %s\n", msg.c_str());
    fflush(stderr);
    abort();
}

namespace vmk {

// Returns a copy, so later logging does not change what the caller holds.
std::vector<std::string> log_lines() {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    return std::vector<std::string>(l.records.begin(), l.records.end());
}

// Counts matching records, not matches: a record holding the text twice counts once. Stored
// records have lost their final newline, so text ending in one matches only if more follows it.
size_t log_count(const std::string &text) {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    size_t n = 0;
    for (const auto &r : l.records)
        if (r.find(text) != std::string::npos)
            n++;
    return n;
}

bool log_contains(const std::string &text) { return log_count(text) > 0; }

// Returns the index of the first match at or after from, or -1. To go on searching, pass the
// result plus 1. Indexes shift when old records are dropped and start again after log_clear.
long log_find(const std::string &text, size_t from) {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    for (size_t i = from; i < l.records.size(); i++)
        if (l.records[i].find(text) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

// Leaves the panic count and the last panic message alone; panic_reset clears those.
void log_clear() {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    l.records.clear();
}

// An empty function removes the sink. Another thread may still be inside the old sink when this
// returns, as it works on its own reference.
void log_set_sink(std::function<void(const std::string &)> sink) {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    if (sink)
        l.sink = std::make_shared<std::function<void(const std::string &)>>(std::move(sink));
    else
        l.sink.reset();
}

void panic_set_mode(panic_mode mode) {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    l.mode = mode;
}

size_t panic_count() {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    return l.panics;
}

std::string panic_last_message() {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    return l.last_panic;
}

// Keeps the panic mode and the logged PANIC records.
void panic_reset() {
    host_log &l = the_log();
    std::lock_guard<std::mutex> g(l.mu);
    l.panics = 0;
    l.last_panic.clear();
}

}  // namespace vmk
