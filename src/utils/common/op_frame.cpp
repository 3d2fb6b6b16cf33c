// The device-operation tools' frame.
#include "op_frame.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handles/console.h"

namespace zmt {
namespace {

constexpr uint32_t k_code_driver_not_loaded = 27;
constexpr unsigned k_poll_interval_us = 200000;

volatile sig_atomic_t g_signal_flag = 0;

void on_signal(int) { g_signal_flag = 1; }

}  // namespace

void usage_exit(void (*usage)(FILE*), int status)
{
    usage(status == 0 ? stdout : stderr);
    std::exit(status);
}

bool slots_from_args(int argc, char** argv, int first, std::vector<device_slot>& slots)
{
    const size_t count = first < argc ? static_cast<size_t>(argc - first) : 0;
    if (count > max_device_slots) {
        std::fprintf(stderr, "Error: at most %zu device nodes may be given.\n", max_device_slots);
        return false;
    }
    slots.assign(count, device_slot{});
    for (size_t i = 0; i < count; ++i)
        slots[i].node = argv[first + static_cast<int>(i)];
    return true;
}

void destroy_slots(std::vector<device_slot>& slots, const char* kind)
{
    for (device_slot& s : slots) {
        error_record e{};
        if (s.op != nullptr && qel_destroy(&s.op, &e) != 0)
            std::fprintf(stderr, "Warning: failed to destroy %s handle for device '%s'. %s\n", kind,
                         s.node.c_str(), e.message);
        if (s.vsu != nullptr)
            qel_destroy(&s.vsu, nullptr);
        if (s.device != nullptr && qel_destroy(&s.device, &e) != 0)
            std::fprintf(stderr, "Warning: failed to destroy vxm handle for device '%s'. %s\n", s.node.c_str(),
                         e.message);
    }
}

int start_library(const std::string& program, uint32_t access)
{
    const qel_result r = qel_init(access, nullptr);
    if (r == 0)
        return 0;
    const bool not_loaded = static_cast<uint32_t>(r) == k_code_driver_not_loaded && (r >> 32) == 0;
    if (not_loaded)
        std::fprintf(stderr, "Error: Zamtrel driver not loaded.  Exiting.\n");
    else
        util_print_driver_mismatch(program.c_str());
    qel_fini();
    return not_loaded ? 3 : 10;
}

bool slot_step(device_slot& slot, qel_result r)
{
    if (r != 0)
        slot.failed = true;
    return r == 0;
}

void poll_operations(std::vector<device_slot>& slots, const char* label, bool failed_done,
                     const char* notice)
{
    std::vector<const char*> names;
    for (const device_slot& s : slots)
        names.push_back(s.node.c_str());
    names.push_back(nullptr);
    std::vector<uint16_t> percents(slots.size(), 0);
    for (;;) {
        bool running = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (take_signal_flag() && notice != nullptr) {
                std::fputs(notice, stdout);
                std::fflush(stdout);
            }
            device_slot& s = slots[i];
            if (s.failed) {
                if (failed_done)
                    s.progress = 100;
            } else if (qel_op_is_running(s.op)) {
                s.progress = static_cast<uint16_t>(qel_op_get_progress_percent(s.op) & 0xffu);
                running = true;
            } else {
                s.progress = 100;
            }
            percents[i] = s.progress;
        }
        if (slots.size() == 1)
            util_print_progress_bar(label, slots[0].progress);
        else
            util_print_progress_multi(label, names.data(), percents.data());
        if (!running)
            break;
        ::usleep(k_poll_interval_us);
    }
}

void install_signal_flag()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGSTOP})
        (void)sigaction(sig, &sa, nullptr);
}

bool take_signal_flag()
{
    if (g_signal_flag == 0)
        return false;
    g_signal_flag = 0;
    return true;
}

}  // namespace zmt
