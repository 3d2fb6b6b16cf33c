// zmt-attach: attaches devices (brings their media online and exposes them)
// through one attach operation per device, run in parallel, and names the
// exposed unit of each.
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
    std::fprintf(out, "usage: %s <device-node> ...\n", g_program.c_str());
    std::fprintf(out, "  Options:\n");
    std::fprintf(out, "   -c, --clean             Attach only if clean.\n");
    std::fprintf(out, "   -q, --quiet             Disable progress print outs.\n");
    std::fprintf(out, "   -r, --rescan            Force a metadata rescan.\n");
    std::fprintf(out, "   -v, --version           Print version information.\n");
    std::fprintf(out, "   -h, --help              Print the help menu.\n");
}

[[noreturn]] void usage_exit(int status) { zmt::usage_exit(usage, status); }

// The device's first VSU's name, or empty when it has none to give.
std::string unit_name(qel_handle device)
{
    qel_handle vsu = nullptr;
    std::string name;
    if (qel_vsu_iterate(device, &vsu, false, nullptr) && vsu != nullptr && qel_has_device_name(vsu, nullptr))
        name = qel_device_name(vsu, nullptr);
    qel_destroy(&vsu, nullptr);
    return name;
}

}  // namespace

int main(int argc, char** argv)
{
    g_program = zmt::program_name(argv[0]);
    if (argc < 2)
        usage_exit(2);
    if (zmt::pdi_access_check(g_program.c_str(), 1) != 0)
        return 4;

    static const option long_options[] = {
        {"version", no_argument, nullptr, 'v'}, {"clean", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},    {"quiet", no_argument, nullptr, 'q'},
        {"rescan", no_argument, nullptr, 'r'},  {"csi", no_argument, nullptr, 'i'},
        {nullptr, 0, nullptr, 0}};
    uint64_t scan_mode = 0;
    bool quiet = false;
    for (;;) {
        const int c = getopt_long(argc, argv, "vchqri", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'v':
            std::fprintf(stderr, "%s\n", zmt::build_tag());
            std::exit(0);
        case 'h': usage_exit(0);
        case 'c': scan_mode = 1; break;
        case 'r': scan_mode = 2; break;
        case 'q': quiet = true; break;
        default: usage_exit(2);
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


    // An interrupt while a card attaches only makes the display ask for
    // patience: the attach goes on to its end.
    zmt::install_signal_flag();
    for (zmt::device_slot& s : slots) {
        zmt::slot_step(s, qel_vxm_create_by_name(s.node.c_str(), &s.device, &s.err)) &&
            zmt::slot_step(s, qel_vxm_attach_create(s.device, &s.op, &s.err)) &&
            zmt::slot_step(s, qel_vxm_attach_set_scan_mode(s.op, scan_mode, &s.err)) &&
            zmt::slot_step(s, qel_op_start(s.op, &s.err));
    }
    if (!quiet) {
        zmt::poll_operations(slots, "Attaching", true, "\nPlease wait for device attach to finish.\n");
        std::printf("\n");
    }

    int status = 0;
    for (zmt::device_slot& s : slots) {
        if (!s.failed)
            qel_op_wait_for_result(s.op, &s.err);
        const char* node = s.node.c_str();
        if (zmt::is_code(s.err, 0) || zmt::is_code(s.err, 26)) {
            const bool already = zmt::is_code(s.err, 26);
            const std::string name = unit_name(s.device);
            if (quiet) {
                if (!name.empty())
                    std::printf("%s\n", name.c_str());
            } else if (!name.empty()) {
                std::printf(" %s - %s.\n", name.c_str(), already ? "already attached" : "attached");
            } else {
                std::printf(" %s - %s. (Warning: device name not available)\n", node,
                            already ? "already attached" : "attached");
            }
            continue;
        }
        if (zmt::is_code(s.err, 3)) {
            std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", node);
        } else if (zmt::is_code(s.err, 2)) {
            std::fprintf(stderr, "Error: Could not find device '%s'.\n", node);
        } else if (zmt::is_code(s.err, 31)) {
            std::fprintf(stderr, "Error: Device '%s' does not contain persistent LEB map.\n", node);
            std::fprintf(stderr, "   Please contact the device vendor.\n");
        } else if (zmt::is_code(s.err, 47)) {
            std::fprintf(stderr, "Error: Unsupported data format version on '%s'.\n", node);
            std::fprintf(stderr, "   Please extract old data using your previous driver,\n");
            std::fprintf(stderr, "     re-format using zmt-format, then attach and restore your data.\n");
        } else {
            std::fprintf(stderr, "Error: Device '%s' had an error while attaching. %s\n", node, s.err.message);
        }
        status = zmt::tool_exit_status(s.err);
        std::fprintf(stderr, "Additional details about the error may be found in system logs.\n");
    }

    zmt::destroy_slots(slots, "attach");
    qel_fini();
    return status;
}
