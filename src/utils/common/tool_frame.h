// What every administrator's utility shares: the program name and build
// tag, the banner, the start-up check and the exit status of a failed
// operation.
#ifndef ZMT_UTILS_COMMON_TOOL_FRAME_H
#define ZMT_UTILS_COMMON_TOOL_FRAME_H

#include <cstdio>
#include <string>

#include "qel/qel.h"

namespace zmt {

// "3.2.8.1350 ostrel@<twelve hex digits of the source revision>".
const char* build_tag();
// The last path component of argv[0].
std::string program_name(const char* argv0);
// "Zamtrel <program> utility (<build tag>)\n".
void print_banner(FILE* out, const std::string& program);
// The start-up check every device tool makes before the library starts:
// 0 to go on (a non-zero answer ends the tool with status 4).
int pdi_access_check(const char* program, int flag);
// The exit status a failed operation contributes.
int tool_exit_status(const error_record& err);

}  // namespace zmt

#endif
