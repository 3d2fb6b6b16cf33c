// The common utility frame.
#include "tool_frame.h"

#ifndef ZMT_SOURCE_REVISION
#define ZMT_SOURCE_REVISION "000000000000"
#endif

namespace zmt {

const char* build_tag() { return "3.2.8.1350 ostrel@" ZMT_SOURCE_REVISION; }

std::string program_name(const char* argv0)
{
    const std::string a = argv0 != nullptr ? argv0 : "";
    const size_t slash = a.rfind('/');
    return slash == std::string::npos ? a : a.substr(slash + 1);
}

void print_banner(FILE* out, const std::string& program)
{
    std::fprintf(out, "Zamtrel %s utility (%s)\n", program.c_str(), build_tag());
}

int pdi_access_check(const char*, int) { return 0; }

int tool_exit_status(const error_record& err)
{
    if (err.domain != 0)
        return 1;
    switch (err.code) {
    case 0: return 0;
    case 2: return 3;
    case 3: return 4;
    case 24:
    case 32: return 7;
    case 31: return 6;
    case 39:
    case 40:
    case 43:
    case 44:
    case 45: return 2;
    case 47: return 5;
    default: return 1;
    }
}

}  // namespace zmt
