// What the device-operation tools (format, attach, detach, update) share:
// the device slots, the library start with its failure statuses, the
// polling loop with its progress display and the signal flag that turns an
// interrupt into a please-wait notice while the media is being rewritten.
#ifndef ZMT_UTILS_COMMON_OP_FRAME_H
#define ZMT_UTILS_COMMON_OP_FRAME_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qel/qel.h"

namespace zmt {

// One device node of the command line.
struct device_slot {
    std::string node;
    qel_handle device = nullptr;
    qel_handle op = nullptr;
    qel_handle vsu = nullptr;
    bool failed = false;
    uint16_t progress = 0;
    error_record err{};
};

// The most device nodes one run takes.
constexpr size_t max_device_slots = 255;

// True when the record holds the library's own code (domain 0).
inline bool is_code(const error_record& e, uint32_t code) { return e.domain == 0 && e.code == code; }

// Prints the tool's usage text to stdout for status 0, stderr otherwise, and
// exits with the status.
[[noreturn]] void usage_exit(void (*usage)(FILE*), int status);

// One slot per device node from argv[first] on. More than max_device_slots
// nodes is refused with a message (false; the caller ends with its usage).
bool slots_from_args(int argc, char** argv, int first, std::vector<device_slot>& slots);

// Destroys each slot's operation, unit and device handles; a failure to
// destroy the operation or device is a warning naming the kind ("attach").
void destroy_slots(std::vector<device_slot>& slots, const char* kind);

// qel_init with the access value: 0 when the library is up, else the exit
// status after the message (3 driver not loaded, 10 any other failure; the
// library is finalised again).
int start_library(const std::string& program, uint32_t access);

// Marks the slot failed when r is a failure; the slot's record holds it.
bool slot_step(device_slot& slot, qel_result r);

// Rounds over the slots 200 ms apart until no operation runs, drawing the
// bar for one slot and the several-device line for more. A failed slot
// keeps its progress unless failed_done (then 100). When the signal flag
// is set, notice is printed (if given) and the flag cleared.
void poll_operations(std::vector<device_slot>& slots, const char* label, bool failed_done,
                     const char* notice);

// Installs the handler that only sets the signal flag (SIGHUP, SIGINT,
// SIGTERM; SIGSTOP cannot be caught).
void install_signal_flag();
bool take_signal_flag();

}  // namespace zmt

#endif
