// zmt-format: low-level formats devices. Plans one format per device from
// the size, sector-size and feature options, shows what will be made, asks
// for confirmation and runs the formats in parallel. Built twice: the 2 TB
// variant also notes the hypervisor's block-device limit before the last
// question.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handles/console.h"
#include "op_frame.h"
#include "tool_frame.h"

#ifndef ZMT_FORMAT_2TB_NOTE
#define ZMT_FORMAT_2TB_NOTE 0
#endif

namespace {

std::string g_program;

const char* const k_unit_names[] = {"Bytes",     "Kilobytes", "Megabytes", "Gigabytes",
                                    "Terabytes", "Petabytes", "Percent",   nullptr};
const char* const k_block_unit_names[] = {"Bytes", "Kilobytes", nullptr};

void usage(FILE* out)
{
    std::fprintf(out, "Zamtrel format utility (v%s)\n", zmt::build_tag());
    std::fprintf(out, "usage: %s [options] <device>\n", g_program.c_str());
    std::fprintf(out, "    [B,K,M,G,T,P,%%] are <u>nits: Bytes, KBytes, MBytes, GBytes, TBytes, PBytes and percent.\n");
    std::fprintf(out, "  Options: \n");
    std::fprintf(out, "   -b, --block-size <size>[B,K]  Set the block (sector) size, in Bytes or KiBytes (base 2).\n");
    std::fprintf(out, "   -s, --device-size <size>[<u>] Size to format device where max size is default capacity.\n");
    std::fprintf(out, "   -o, --overformat <size>[<u>]  Overformat device size where max size is maximum physical capacity.\n");
    std::fprintf(out, "   -P, --enable-persistent-trim  Make persistent trim feature available on the device.\n");
    std::fprintf(out, "   -R, --slow-rescan             Disable fast rescan on unclean shutdown to reclaim some capacity.\n");
    std::fprintf(out, "   -f, --force                   Force formatting outside standard limits.\n");
    std::fprintf(out, "   -q, --quiet                   Quiet mode - do not print progress.\n");
    std::fprintf(out, "   -y, --yes                     Auto answer 'yes' to all confirmation requests.\n");
    std::fprintf(out, "   -v, --version                 Print version information.\n");
    std::fprintf(out, "   -h, --help                    Print the help menu.\n");
}

[[noreturn]] void usage_exit(int status) { zmt::usage_exit(usage, status); }

struct options {
    bool size_given = false, overformat = false, sparse = false, force = false, quiet = false, yes = false;
    bool paramstore = false, cache = false, ptrim = false, atomic = false;
    uint64_t index_type = 1;
    uint64_t size_bytes = 0;
    uint32_t size_pct = 0;
    bool size_is_pct = false;
    uint64_t sector_size = 0;
    uint64_t pstore_bytes = 0;
};

// Parses a size option into bytes or a percentage; the parser's answer
// (2 a bad value, 1 an internal unit error) ends the program.
void parse_size(const char* text, char option, options& o)
{
    uint8_t pct_flag = 0;
    uint32_t pct = 0;
    uint64_t bytes = 0;
    const int r = util_parse_size_argument(text, option, "BKMGTP%", k_unit_names, &pct_flag, &pct, &bytes, false,
                                           true, false);
    if (r != 0)
        std::exit(r);
    o.size_is_pct = pct_flag != 0;
    o.size_pct = pct;
    o.size_bytes = bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    g_program = zmt::program_name(argv[0]);
    if (argc < 2)
        usage_exit(2);
    static const option long_options[] = {
        {"enable-atomic-writes", no_argument, nullptr, 'A'},
        {"block-size", required_argument, nullptr, 'b'},
        {"force", no_argument, nullptr, 'f'},
        {"sparse", no_argument, nullptr, 'e'},
        {"overformat", required_argument, nullptr, 'o'},
        {"paramstore", optional_argument, nullptr, 'p'},
        {"enable-persistent-trim", no_argument, nullptr, 'P'},
        {"quiet", no_argument, nullptr, 'q'},
        {"device-size", required_argument, nullptr, 's'},
        {"type", no_argument, nullptr, 'k'},
        {"slow-rescan", no_argument, nullptr, 'R'},
        {"fast-rescan", no_argument, nullptr, 'r'},
        {"version", no_argument, nullptr, 'v'},
        {"cache", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"yes", no_argument, nullptr, 'y'},
        {nullptr, 0, nullptr, 0}};
    options o;
    for (;;) {
        const int c = getopt_long(argc, argv, "Ab:feo:p:Pqs:kdSrRvchy", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'A': o.atomic = true; break;
        case 'b': {
            uint8_t pct_flag = 0;
            uint32_t pct = 0;
            const int r = util_parse_size_argument(optarg, 'b', "BK", k_block_unit_names, &pct_flag, &pct,
                                                   &o.sector_size, true, false, false);
            if (r != 0)
                return r;
            break;
        }
        case 's':
        case 'o':
            if (o.size_given) {
                std::fprintf(stderr, "Error: Only one of -o and/or -s may be used at a time.\n");
                return 1;
            }
            o.size_given = true;
            o.overformat = c == 'o';
            parse_size(optarg, static_cast<char>(c), o);
            break;
        case 'p':
            o.paramstore = true;
            if (optarg != nullptr) {
                options sized;
                parse_size(optarg, 'p', sized);
                o.pstore_bytes = sized.size_is_pct ? sized.size_pct : sized.size_bytes;
            }
            break;
        case 'P': o.ptrim = true; break;
        case 'e': o.sparse = true; break;
        case 'f': o.force = true; break;
        case 'q': o.quiet = true; break;
        case 'R': o.index_type = 2; break;
        case 'r':
            o.index_type = 1;
            if (!o.quiet)
                std::printf("\nWarning: The fast-rescan option is deprecated and is now default behavior.\n\n");
            break;
        case 'y': o.yes = true; break;
        case 'c': o.cache = true; break;
        case 'v':
            std::fprintf(stderr, "%s\n", zmt::build_tag());
            std::exit(0);
        case 'h': usage_exit(0);
        default: usage_exit(2);
        }
    }
    if (optind >= argc)
        usage_exit(2);
    std::vector<zmt::device_slot> slots;
    if (!zmt::slots_from_args(argc, argv, optind, slots))
        usage_exit(2);
    if (zmt::pdi_access_check(g_program.c_str(), 1) != 0)
        return 4;
    const int init_status = zmt::start_library(g_program, 0);
    if (init_status != 0)
        return init_status;

    const uint64_t size_mode = o.overformat ? 11 : o.sparse ? 12 : 10;

    bool go_on = true, nv_scan_skipped = false;
    for (zmt::device_slot& s : slots) {
        if (!go_on)
            break;
        const char* node = s.node.c_str();
        bool ok = zmt::slot_step(s, qel_vxm_create_by_name(node, &s.device, &s.err)) &&
                  zmt::slot_step(s, qel_vxm_format_create(s.device, &s.op, &s.err));
        if (ok) {
            ok = zmt::slot_step(s, qel_vxm_format_set_size_mode(s.op, size_mode, &s.err));
            if (ok && o.size_given)
                ok = zmt::slot_step(s, o.size_is_pct ? qel_vxm_format_set_size_pct(
                                                           s.op, static_cast<uint8_t>(o.size_pct), &s.err)
                                                     : qel_vxm_format_set_size_bytes(s.op, o.size_bytes, &s.err));
            if (ok && o.sector_size != 0)
                ok = zmt::slot_step(s, qel_vxm_format_set_sector_size_bytes(
                                           s.op, static_cast<uint32_t>(o.sector_size), &s.err));
            if (ok && o.paramstore)
                ok = zmt::slot_step(s, qel_vxm_format_set_create_pstore(s.op, 1, &s.err)) &&
                     zmt::slot_step(s, qel_vxm_format_set_pstore_reserved_bytes(s.op, o.pstore_bytes, &s.err));
            if (ok && o.force)
                ok = zmt::slot_step(s, qel_vxm_format_set_force(s.op, 1, &s.err));
            if (ok && o.cache)
                ok = zmt::slot_step(s, qel_vxm_format_set_target(s.op, 1, &s.err));
            ok = ok && zmt::slot_step(s, qel_vxm_format_set_eb_index_type(s.op, o.index_type, &s.err)) &&
                 zmt::slot_step(s, qel_vxm_format_set_ptrim_available(s.op, o.ptrim, &s.err)) &&
                 zmt::slot_step(s, qel_vxm_format_set_atomic_writes_available(s.op, o.atomic, &s.err)) &&
                 zmt::slot_step(s, qel_vxm_format_validate(s.op, &s.err));
        }
        if (!ok) {
            if (!o.quiet)
                std::fprintf(stderr, "\n%s: Error detected. %s\n", node, s.err.message);
            s.failed = true;
            continue;
        }
        const uint64_t size = qel_vxm_format_size_bytes(s.op, nullptr);
        if (!o.quiet) {
            const float fsize = static_cast<float>(size);
            std::printf("\n%s: Creating block device.\n", node);
            std::printf("  Block device of size %.2fGBytes (%.2fGiBytes).\n", static_cast<double>(fsize / 1e9f),
                        static_cast<double>(fsize * 9.31322574615478515625e-10f));
            if (o.sector_size != 0)
                std::printf("  Using block (sector) size of %u bytes.\n", static_cast<unsigned>(o.sector_size));
            else
                std::printf("  Using default block (sector) size of %u bytes.\n",
                            qel_vxm_format_sector_size_bytes(s.op, nullptr));
            if (o.paramstore)
                std::printf("  Reserving %u bytes for persistent parameter store.\n",
                            static_cast<unsigned>(qel_vxm_format_pstore_reserved_bytes(s.op, nullptr)));
        }
        bool low_reserve = false;
        float reserve = 0.0f;
        if (qel_vxm_format_has_resulting_reserve_space(s.op, nullptr) &&
            qel_has_reserve_warning_threshold_percent(s.device, nullptr)) {
            reserve = qel_vxm_format_resulting_reserve_space(s.op, nullptr);
            low_reserve = reserve > 0.0f &&
                          static_cast<float>(qel_reserve_warning_threshold_percent(s.device, nullptr)) > reserve;
        }
        if (!o.yes) {
            if (low_reserve) {
                std::printf("\nWARNING %s: Formatting with these settings will result in a low reserve\n", node);
                std::printf("   space of %.2f%% and produce warnings during drive operation.  A smaller\n",
                            static_cast<double>(reserve));
                std::printf("   format size or larger sector size is recommended to correct this issue.\n");
                if (util_prompt_yes_no(nullptr, nullptr) == 0) {
                    go_on = false;
                    s.failed = true;
                    continue;
                }
            }
            const double gb = static_cast<double>(size) / 1e9;
            const double max_gb = static_cast<double>(qel_vxm_format_max_size_bytes(s.op, nullptr)) / 1e9;
            if (o.sparse) {
                std::printf("\nNote %s: Format size specified is greater than the physical device capacity.\n",
                            node);
                std::printf("  This option provides a large sector address range for special file systems.\n");
                std::printf("  Formatting to %.3f GBytes. Maximum formattable size is %.3f GBytes.\n", gb, max_gb);
                if (util_prompt_yes_no(nullptr, nullptr) == 0) {
                    go_on = false;
                    s.failed = true;
                    continue;
                }
            }
            if (o.overformat) {
                std::printf("\nNote %s: Formatting to greater than default capacity.\n", node);
                std::printf("  This option provides increased capacity but can lead to lower write speeds and\n");
                std::printf("    reduced wearout resistance. Recommended only when reads are the main operation.\n");
                std::printf("  Formatting to %.3f GBytes. Maximum device capacity is %.3f GBytes.\n", gb, max_gb);
                if (util_prompt_yes_no(nullptr, nullptr) == 0) {
                    go_on = false;
                    s.failed = true;
                    continue;
                }
            }
        }
        nv_scan_skipped = nv_scan_skipped || qel_nv_data_scan_skipped(s.device, nullptr);
    }

    int status = 0;
    bool run = go_on;
    if (run && !o.yes) {
        if (ZMT_FORMAT_2TB_NOTE)
            std::printf("\nNote:  VMware hypervisors are limited to 2TB block devices.\n");
        std::printf("\nWARNING: Formatting will destroy any existing data on the device!\n");
        bool yes = util_prompt_yes_no(nullptr, nullptr) != 0;
        if (yes && nv_scan_skipped) {
            std::printf("\nWARNING: NV data scan was skipped during driver load.\n");
            std::printf("         Formatting now will erase NV data and void the warranty!\n");
            yes = util_prompt_yes_no(nullptr, nullptr) != 0;
        }
        if (!yes) {
            std::printf("Aborted.\n");
            status = 9;
            run = false;
        }
    }
    if (run) {
        if (!o.quiet)
            std::printf("\nWARNING: Do not interrupt the formatting! If interrupted, the zmt-sure-erase utility "
                        "may help recover from format errors. Please see documentation or contact support.\n\n");
        zmt::install_signal_flag();
        for (zmt::device_slot& s : slots)
            if (!s.failed)
                (void)qel_op_start(s.op, &s.err);
        if (!o.quiet) {
            zmt::poll_operations(slots, "Formatting", false, "\nPlease wait for device format to finish.\n");
            std::printf("\n");
        }
        for (zmt::device_slot& s : slots) {
            if (!s.failed)
                qel_op_wait_for_result(s.op, &s.err);
            const char* node = s.node.c_str();
            if (zmt::is_code(s.err, 0) || zmt::is_code(s.err, 26)) {
                if (!o.quiet)
                    std::printf(" %s - format successful.\n", node);
                continue;
            }
            if (zmt::is_code(s.err, 3))
                std::fprintf(stderr, "\nError: Unable to open '%s'. Permission denied.\n", node);
            else if (zmt::is_code(s.err, 1) || zmt::is_code(s.err, 2))
                std::fprintf(stderr, "\nError: Could not find device '%s'.\n", node);
            else if (zmt::is_code(s.err, 24))
                std::fprintf(stderr, "\nError: Format on '%s' requires the device to be detached.\n", node);
            else
                std::fprintf(stderr,
                             "\nError: Device '%s' had an error while formatting: %s\nThe zmt-sure-erase utility "
                             "may help recover from some format errors.\n",
                             node, s.err.message);
            status = zmt::tool_exit_status(s.err);
            std::fprintf(stderr, "\nAdditional details about the error may be found in system logs. Please see "
                                 "documentation or contact support for further assistance.\n");
        }
    }

    zmt::destroy_slots(slots, "format");
    qel_fini();
    return status;
}
