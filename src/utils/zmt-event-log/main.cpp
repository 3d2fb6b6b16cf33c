// zmt-event-log: writes one device's media event log as XML, or with -m its
// LEB mapping, to standard output or to a file.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handles/console.h"
#include "op_frame.h"
#include "tool_frame.h"

namespace {

std::string g_program;

void usage(FILE* out)
{
    zmt::print_banner(out, g_program);
    util_print_legal_notice();
    std::fprintf(out, "   Reads the media event log out of the device.\n");
    std::fprintf(out, "usage: %s [Options] <device-node> [file]\n\n", g_program.c_str());
    std::fprintf(out, "  <device-node>: Brevon control node, e.g. /dev/zmc0.\n");
    std::fprintf(out, "  [file]:        name of the output file to generate.\n");
    std::fprintf(out, "Options:\n");
    std::fprintf(out, "   -v, --version       Print version information\n");
    std::fprintf(out, "   -h, --help          Print this help\n");
}

// The log (or the mapping) of the open device to `out`: the run's status.
int write_log(qel_handle device, bool map_mode, FILE* out, error_record& err)
{
    if (map_mode) {
        if (qel_has_leb_mapping(device, &err)) {
            const char* text = qel_leb_mapping(device, &err);
            std::fputs(text ? text : "", out);
            return 0;
        }
        std::fprintf(stderr, "Error: Failed to read LEB mapping: %s\n", err.message);
        return zmt::tool_exit_status(err);
    }
    qel_handle mel = nullptr;
    if (qel_vxm_mel_create(&mel, &err) != 0) {
        std::fprintf(stderr, "Error: Failed to create MEL handle: %s\n", err.message);
        return 1;
    }
    int status = 0;
    qel_vxm_mel_set_pretty_print(mel, 1, &err);
    if (qel_vxm_mel_read_from_vxm(mel, device, &err) != 0) {
        std::fprintf(stderr, "Error: Failed to read MEL: %s\n", err.message);
        status = zmt::tool_exit_status(err);
    } else {
        char* text = nullptr;
        if (qel_vxm_mel_write_to_xml(mel, &text, &err) == 0 && text != nullptr) {
            std::fputs(text, out);
        } else {
            std::fprintf(stderr, "Error: Failed to write MEL: %s\n", err.message);
            status = zmt::tool_exit_status(err);
        }
    }
    if (qel_destroy(&mel, &err) != 0)
        std::fprintf(stderr, "Error: Failed to close mel handle: %s\n", err.message);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    g_program = zmt::program_name(argv[0]);
    static const option long_options[] = {{"version", no_argument, nullptr, 'v'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"map", no_argument, nullptr, 'm'},
                                          {nullptr, 0, nullptr, 0}};
    bool map_mode = false;
    for (;;) {
        const int c = getopt_long(argc, argv, "vhm", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'v':
            std::fprintf(stderr, "%s\n", zmt::build_tag());
            std::exit(0);
        case 'h':
            usage(stdout);
            return 0;
        case 'm': map_mode = true; break;
        default:
            std::fprintf(stderr, "Invalid option %c\n", c);
            usage(stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        std::fprintf(stderr, "Wrong number of arguments\n\n");
        usage(stderr);
        return 2;
    }
    const char* node = argv[optind];
    const char* file = optind + 1 < argc ? argv[optind + 1] : nullptr;

    FILE* out = stdout;
    if (file != nullptr) {
        out = std::fopen(file, "w");
        if (out == nullptr) {
            std::fprintf(stderr, "Error: Unable to create file for writing: %s", std::strerror(errno));
            return 1;
        }
    }
    int status = zmt::start_library(g_program, ZMT_QEL_INTERNAL_ACCESS_VALUE);
    if (status != 0) {
        if (file != nullptr)
            std::fclose(out);
        return status;
    }

    error_record err{};
    qel_handle device = nullptr;
    if (qel_vxm_create_by_name(node, &device, &err) != 0 || qel_open(device, &err) != 0) {
        std::fprintf(stderr, "Error: Unable to open %s: %s\n", node, err.message);
        status = 3;
        if (device != nullptr)
            qel_destroy(&device, nullptr);
    } else {
        status = write_log(device, map_mode, out, err);
        if (qel_close(device, &err) != 0 || qel_destroy(&device, &err) != 0)
            std::fprintf(stderr, "Error: Failed to close %s: %s\n", node, err.message);
    }
    qel_fini();
    if (file != nullptr && std::fclose(out) != 0 && status == 0) {
        std::fprintf(stderr, "Error: Unable to write %s: %s\n", file, std::strerror(errno));
        status = 1;
    }
    return status;
}
