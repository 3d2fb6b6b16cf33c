// The three report writers over a built inventory.
#ifndef ZMT_STATUS_REPORTS_H
#define ZMT_STATUS_REPORTS_H

#include <cstdint>
#include <ostream>
#include <string>

#include "inventory.h"

namespace zmt {

// Every bit but this one is set by -a; -p sets it alone.
constexpr uint64_t report_flag_persistent = 0x100;
constexpr uint64_t report_flags_all = ~report_flag_persistent;

// A text that any XML or JSON reader accepts: a byte sequence that is not
// UTF-8 and every control character but tab, line feed and carriage return
// are written as the four characters "\xNN", and a backslash as two, so that
// a card's own "\x01" stays apart from the byte (the card's texts are
// outside input and may hold anything).
std::string printable_text(const std::string& text);

// The text report as a terminal may show it: every control character but
// tab and line feed, and DEL, written as the four characters "\xNN", so
// that a card's text cannot move the cursor or change the terminal.
std::string terminal_text(const std::string& text);

void write_xml_report(std::ostream& out, const status_inventory& inv);
void write_json_report(std::ostream& out, const status_inventory& inv);

struct text_options {
    uint64_t flags = 0;
    const char* device_path = nullptr;
    bool errors_only = false;
};
void write_text_report(std::ostream& out, const status_inventory& inv, const text_options& opt);

// 1234567 -> "1,234,567".
std::string format_thousands(uint64_t value);

}  // namespace zmt

#endif
