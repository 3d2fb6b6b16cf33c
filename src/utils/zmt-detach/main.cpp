// zmt-detach: detaches devices (takes their storage offline) through one
// detach operation per device, run in parallel, naming the unit that went
// away.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handles/console.h"
#include "op_frame.h"
#include "tool_frame.h"

namespace {

std::string g_program;

void usage(FILE* out)
{
    zmt::print_banner(out, g_program);
    util_print_legal_notice();
    std::fprintf(out, "usage: %s [<options>] <device-node> ...\n", g_program.c_str());
    std::fprintf(out, "  Options:\n");
    std::fprintf(out, "   -v, --version       Print version information.\n");
    std::fprintf(out, "   -h, --help          Print the help menu.\n");
    std::fprintf(out, "   -q, --quiet         Disable progress display.\n");
}

[[noreturn]] void usage_exit(int status) { zmt::usage_exit(usage, status); }

}  // namespace

int main(int argc, char** argv)
{
    g_program = zmt::program_name(argv[0]);
    if (argc < 2)
        usage_exit(2);
    if (zmt::pdi_access_check(g_program.c_str(), 1) != 0)
        return 4;

    static const option long_options[] = {
        {"immediate", no_argument, nullptr, 'i'}, {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},      {"quiet", no_argument, nullptr, 'q'},
        {nullptr, 0, nullptr, 0}};
    bool quiet = false;
    for (;;) {
        const int c = getopt_long(argc, argv, "vhiq", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'h': usage_exit(0);
        case 'v':
            std::fprintf(stderr, "%s\n", zmt::build_tag());
            std::exit(0);
        case 'q': quiet = true; break;
        case 'i':
            if (!quiet)
                std::fprintf(stderr, "Warning: immediate option not supported, ignoring.\n");
            break;
        default:
            std::printf("Error: Invalid option %c\n", c);
            usage_exit(2);
        }
    }
    if (optind >= argc)
        usage_exit(2);
    std::vector<zmt::device_slot> slots;
    if (!zmt::slots_from_args(argc, argv, optind, slots))
        usage_exit(2);

    const int init_status = zmt::start_library(g_program, 0);
    if (init_status != 0)
        return init_status;


    for (zmt::device_slot& s : slots) {
        if (!zmt::slot_step(s, qel_vxm_create_by_name(s.node.c_str(), &s.device, &s.err)))
            continue;
        // The VSU is named while its device is still attached.
        if (qel_vsu_iterate(s.device, &s.vsu, false, nullptr) && s.vsu != nullptr)
            (void)qel_has_device_name(s.vsu, nullptr);
        else
            qel_destroy(&s.vsu, nullptr);
        zmt::slot_step(s, qel_vxm_detach_create(s.device, &s.op, &s.err)) &&
            zmt::slot_step(s, qel_op_start(s.op, &s.err));
    }
    if (!quiet)
        zmt::poll_operations(slots, "Detaching", true, nullptr);
    std::printf("\n");

    int status = 0;
    for (zmt::device_slot& s : slots) {
        if (!s.failed)
            qel_op_wait_for_result(s.op, &s.err);
        const char* node = s.node.c_str();
        if (zmt::is_code(s.err, 0) || zmt::is_code(s.err, 26)) {
            if (quiet)
                continue;
            const bool already = zmt::is_code(s.err, 26);
            if (s.vsu != nullptr && qel_has_device_name(s.vsu, nullptr))
                std::printf(" %s - %s.\n", qel_device_name(s.vsu, nullptr),
                            already ? "already detached" : "detached");
            else if (already)
                std::printf(" %s - already detached.\n", node);
            else
                std::printf(" %s - detached. (Warning: device name not available)\n", node);
            continue;
        }
        if (zmt::is_code(s.err, 3))
            std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", node);
        else if (zmt::is_code(s.err, 32))
            std::fprintf(stderr, "Error: failed to detach %s: device busy.\n", node);
        else if (zmt::is_code(s.err, 2))
            std::fprintf(stderr, "Error: Could not find device '%s'.\n", node);
        else
            std::fprintf(stderr, "Error: Device '%s' had an error while detaching. %s\n", node, s.err.message);
        status = zmt::tool_exit_status(s.err);
    }

    zmt::destroy_slots(slots, "detach");
    qel_fini();
    return status;
}
