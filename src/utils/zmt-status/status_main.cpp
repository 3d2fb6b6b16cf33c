// zmt-status: what cards are in this host, what state each is in, and what
// needs attention, as text, XML or JSON; single fields by name (-F), the
// field names (-l) and the number of devices (-c).
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "handles/console.h"
#include "inventory.h"
#include "reports.h"
#include "shell/shell.h"
#include "status_main.h"
#include "tool_frame.h"

namespace zmt {
namespace {

constexpr uint32_t code_driver_not_loaded = 27;

void usage(FILE* out, const std::string& prog)
{
    print_banner(out, prog);
    std::fprintf(out, "  General information utility for Zamtrel devices.\n");
    std::fflush(out);
    util_print_legal_notice();
    std::fflush(stdout);
    const char* spec_indent = "                                          ";
    std::fprintf(out, "usage: %s [<options>] [<dev>]\n", prog.c_str());
    std::fprintf(out, "  <dev> is a pathname to the control device (zmcx).\n");
    std::fprintf(out, "  Options:\n");
    std::fprintf(out, "   -a          --all                   Report all available information.\n");
    std::fprintf(out, "   -e          --err-warn              Report only errors and warnings, with minimal device info.\n");
    std::fprintf(out, "   -d          --data-volume           Report the volume of data read and written.\n");
    std::fprintf(out, "   -f<spec>    --format <spec>         Format output:\n");
    std::fprintf(out, "%ss standard output format (default).\n", spec_indent);
    std::fprintf(out, "%sx XML output format.\n", spec_indent);
    std::fprintf(out, "%sj JSON output format.\n", spec_indent);
    std::fprintf(out, "  Additional format options (only valid with XML/JSON output format: -f/--format x/j)\n");
    std::fprintf(out, "   -u          --unavailable           Show unavailable fields.\n");
    std::fprintf(out, "   -U          --unavailable-detail    Show unavailable fields and details why.\n");
    std::fprintf(out, "  Exclusive Options (when used, other options are ignored):\n");
    std::fprintf(out, "   -F<field>   --field <field>         Print the value for a single field.  Requires that a device be specified.\n");
    std::fprintf(out, "                                       Multiple -F options may be specified.\n");
    std::fprintf(out, "   -l          --list-fields           List the fields that can be individually accessed with --field and exit.\n");
    std::fprintf(out, "   -c          --count                 zmt-board-count mode: Report the number of Zamtrel boards installed.\n");
    std::fprintf(out, "   -v          --version               Print version information.\n");
    std::fprintf(out, "   -h          --help                  Print the help menu.\n");
    std::fflush(out);
}

void list_fields(std::ostream& out, bool show_hidden)
{
    for (const field_table* t : {&adapter_fields, &vxm_fields, &vsu_fields}) {
        for (size_t i = 0; i < t->count; ++i) {
            if (show_hidden || !t->fields[i].hidden)
                out << t->kind << '.' << t->fields[i].name << "\n";
        }
    }
}

unsigned count_boards(const status_entry_points& calls)
{
    qel_handle cursor = nullptr;
    unsigned n = 0;
    while (calls.iterate(&cursor, true, nullptr))
        ++n;
    return n;
}

int print_value_or_failure(std::ostream& out, const std::optional<std::string>& text)
{
    if (text) {
        out << *text << "\n";
        return 0;
    }
    out << "Failed to read field.\n";
    return 1;
}

int print_field_value(std::ostream& out, const status_entry_points& calls, bool show_hidden,
                      const std::string& spec, const char* dev)
{
    const size_t dot = spec.find('.');
    if (dot == std::string::npos || dot == 0) {
        out << "Invalid field format.  Use --list-fields to see valid fields.\n";
        return 2;
    }
    const std::string kind = spec.substr(0, dot);
    const std::string name = spec.substr(dot + 1);
    const field_table* table = kind == "vxm" ? &vxm_fields
                               : kind == "adapter" ? &adapter_fields
                               : kind == "vsu" ? &vsu_fields
                                               : nullptr;
    if (table == nullptr) {
        out << "Invalid field: " << spec << "\n";
        return 1;
    }
    qel_handle device = nullptr;
    if (calls.create_by_name(dev, &device, nullptr) != 0 || device == nullptr) {
        out << "Failed to open device with driver loaded: " << dev << "\n";
        return 3;
    }
    int result = 0;
    const long index = find_field(*table, name);
    evaluation how;
    how.show_unavailable = true;
    how.with_reason = true;
    uint64_t selected = static_cast<uint64_t>(index);
    how.only_field = &selected;
    if (index < 0 || (table->fields[index].hidden && !show_hidden)) {
        out << "Invalid field: " << kind << '.' << name << "\n";
        result = 1;
    } else if (table == &vxm_fields) {
        field_slots slots(table->count);
        evaluate_vxm_fields(device, slots, how);
        result = print_value_or_failure(out, slots[static_cast<size_t>(index)]);
    } else if (table == &adapter_fields) {
        qel_handle adapter = nullptr;
        if (calls.adapter_create(device, &adapter, nullptr) != 0 || adapter == nullptr) {
            out << "Failed to open adapter\n";
            result = 3;
        } else {
            field_slots slots(table->count);
            evaluate_adapter_fields(adapter, slots, how);
            result = print_value_or_failure(out, slots[static_cast<size_t>(index)]);
            calls.adapter_destroy(&adapter, nullptr);
        }
    } else {
        qel_handle vsu = nullptr;
        bool any = false;
        while (calls.vsu_iterate(device, &vsu, true, nullptr)) {
            any = true;
            field_slots slots(table->count);
            evaluate_vsu_fields(vsu, slots, how);
            result = print_value_or_failure(out, slots[static_cast<size_t>(index)]);
        }
        if (!any) {
            out << "Failed to open vsu handle.\n";
            result = 0;
        }
    }
    calls.destroy(&device, nullptr);
    return result;
}

}  // namespace

int zmt_block_to_control_device(const char* path, char* out, size_t size)
{
    char letter = 0;
    if (path == nullptr || std::sscanf(path, "/dev/zmt%c", &letter) != 1)
        return -22;
    const char* slash = std::strrchr(path, '/');
    const std::string node = shell_path(("/proc/zamtrel/zmt/" + std::string(slash + 1) + "/data_device").c_str());
    FILE* f = std::fopen(node.c_str(), "r");
    if (f == nullptr)
        return -5;
    char text[80] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || n == 0)
        return -5;
    text[n] = '\0';
    // The node ends its text with a line break; the name is what comes
    // before the first ':' (or the break).
    text[std::strcspn(text, ":\n")] = '\0';
    std::snprintf(out, size, "/dev/%s", text);
    return 0;
}

int status_main(int argc, char** argv, const status_entry_points& calls)
{
    const std::string prog = program_name(argv[0]);
    static const option long_options[] = {
        {"all", no_argument, nullptr, 'a'},
        {"vitals", no_argument, nullptr, 'V'},
        {"data-volume", no_argument, nullptr, 'd'},
        {"persistent", no_argument, nullptr, 'p'},
        {"err-warn", no_argument, nullptr, 'e'},
        {"unavailable", no_argument, nullptr, 'u'},
        {"unavailable-detail", no_argument, nullptr, 'U'},
        {"format", required_argument, nullptr, 'f'},
        {"field", required_argument, nullptr, 'F'},
        {"list-fields", no_argument, nullptr, 'l'},
        {"count", no_argument, nullptr, 'c'},
        {"version", no_argument, nullptr, 'v'},
        {"version-full", no_argument, nullptr, 'x'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    uint64_t flags = 0;
    bool errors_only = false, show_unavailable = false, with_reason = false, list = false, count = false;
    char format = 's';
    std::vector<std::string> field_requests;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "acedF:f:npuUP:lVxvh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'a':
        case 'V': flags |= report_flags_all; break;
        case 'd': flags |= 0x10; break;
        case 'p': flags |= report_flag_persistent; break;
        case 'e': errors_only = true; break;
        case 'u': show_unavailable = true; break;
        case 'U':
            show_unavailable = true;
            with_reason = true;
            break;
        case 'f':
            if (optarg[0] != 's' && optarg[0] != 'x' && optarg[0] != 'j') {
                usage(stdout, prog);
                return 2;
            }
            format = optarg[0];
            break;
        case 'F': field_requests.emplace_back(optarg); break;
        case 'l': list = true; break;
        case 'c': count = true; break;
        case 'v':
            std::printf("%s\n", build_tag());
            return 0;
        case 'x':
            std::printf("%s %s\n", build_tag(), "6");
            return 0;
        case 'h':
            usage(stdout, prog);
            return 0;
        default:
            std::printf("Invalid option %c\n", c == '?' ? (optopt != 0 ? optopt : '?') : c);
            std::fflush(stdout);
            usage(stderr, prog);
            return 2;
        }
    }
    std::string device;
    const char* dev = nullptr;
    if (optind < argc) {
        device = argv[optind];
        dev = device.c_str();
    }
    if (!field_requests.empty() && dev == nullptr) {
        std::printf("You must specify a device when using --field.\n");
        return 2;
    }
    if (pdi_access_check(prog.c_str(), 1) != 0)
        return 4;
    if (dev != nullptr) {
        struct stat st {};
        char translated[4096];
        if (::stat(shell_path(dev).c_str(), &st) == 0 &&
            zmt_block_to_control_device(dev, translated, sizeof(translated)) == 0) {
            device = translated;
            dev = device.c_str();
        }
    }
    const qel_result init = qel_init(0, nullptr);
    const bool not_loaded = result_code(init) == code_driver_not_loaded && result_domain(init) == 0;
    if (init != 0 && !not_loaded) {
        util_print_driver_mismatch(prog.c_str());
        qel_fini();
        return 10;
    }
    int status = 0;
    std::cout.flush();
    if (list) {
        list_fields(std::cout, false);
    } else if (not_loaded) {
        std::cout << "zmt-status requires the driver to be loaded on this platform.  Exiting.\n";
        status = 3;
    } else if (count) {
        std::cout << count_boards(calls) << "\n";
    } else if (!field_requests.empty()) {
        for (const std::string& spec : field_requests)
            status |= print_field_value(std::cout, calls, false, spec, dev);
    } else {
        evaluation how;
        how.show_unavailable = show_unavailable;
        how.with_reason = with_reason;
        std::unique_ptr<status_inventory> inv = build_inventory(calls, dev, how);
        if (!inv) {
            status = 3;
        } else if (format == 'x') {
            write_xml_report(std::cout, *inv);
        } else if (format == 'j') {
            write_json_report(std::cout, *inv);
        } else {
            if (!inv->adapters.empty() || inv->locked_devices != 0) {
                text_options opt;
                opt.flags = flags;
                opt.device_path = dev;
                opt.errors_only = errors_only;
                write_text_report(std::cout, *inv, opt);
            } else {
                std::cout << "No devices were found in this system. Please check if the vexmar-qel driver is "
                             "loaded.\n";
            }
            if (inv->locked_devices != 0)
                std::cout << "Found " << inv->locked_devices
                          << " Zamtrel drives currently unavailable (locked) by other processes.\n";
        }
    }
    // A report cut short by a full disk or a closed reader is no report:
    // say so rather than leave a script to take it for a good one.
    std::cout.flush();
    const bool written = !std::cout.fail() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int write_error = errno;
    qel_fini();
    if (!written) {
        std::fprintf(stderr, "Error: could not write the report: %s\n", std::strerror(write_error));
        return status != 0 ? status : 3;
    }
    return status;
}

}  // namespace zmt
