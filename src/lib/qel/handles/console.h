// Console routines of the command-line utilities: size arguments with unit
// suffixes, the progress displays, the yes/no prompt, the driver-version
// reports and the legal notice. Not part of the exported interface; the
// utilities link them from the static library.
//
// They write to the standard streams (diagnostics to standard error) and
// keep the displays' state in process-wide variables without locks: one
// thread of a utility draws its progress.
#ifndef QEL_HANDLES_CONSOLE_H
#define QEL_HANDLES_CONSOLE_H

#include <cstddef>
#include <cstdint>

#include "zmc.h"

// The library's version, as the version-mismatch reports print it.
#define QEL_VERSION_MAJOR_TEXT "3"
#define QEL_VERSION_MINOR_TEXT "2"
#define QEL_VERSION_MICRO_TEXT "8"

// Parses a size argument: a decimal number and an optional unit letter
// among allowed_units (upper case; "%" for a percentage). unit_names is a
// NULL-terminated list naming the letters in the choices message.
// powers_of_two chooses 1,024 over 1,000 steps. Answers 0 accepted, 2
// refused (the reason on standard error), 1 an allowed letter without a
// multiplier. Every out may be NULL.
int util_parse_size_argument(const char* text, char option, const char* allowed_units,
                             const char* const* unit_names, uint8_t* percent_flag, uint32_t* percentage,
                             uint64_t* bytes, bool powers_of_two, bool units_required, bool zero_allowed);
void util_print_unit_choices(char option, const char* allowed_units, const char* const* unit_names,
                             char offending);

// The one-device bar: "<label>: [====    ] ( 37%) /", redrawn in place.
void util_print_progress_bar(const char* label, uint16_t percent);
// The progress-callback form of the bar, with the operations' progress
// label; a newline after 100 once a bar was drawn.
void util_show_progress(uint32_t ignored_a, uint32_t ignored_b, int16_t percent);
// The several-device line: " / <label> - a:  10% | b:  20%", redrawn in
// place. names ends with NULL; percentages has one entry per name.
void util_print_progress_multi(const char* label, const char* const* names, const uint16_t* percentages);

// Asks until a line starts with y or Y (1) or n or N (0); end of input is
// no. text (when given) is printed once first; question defaults to
// "Do you wish to continue [y/n]? ".
int util_prompt_yes_no(const char* text, const char* question);

// The driver's build string from the first control device that answers: 0,
// or 14 when none does.
int util_find_driver_version(char* buffer, size_t size);
void util_print_driver_mismatch(const char* tool);
// The API version check a utility makes before it starts: 0 compatible, 5
// the device does not open (nothing printed), -1 a mismatch or a failure
// (reported on standard error). record may be NULL.
int util_check_driver_version(const char* path, const char* tool, zmc_version_info* record);
int util_check_driver_version_by_index(uint16_t index, const char* tool, zmc_version_info* record);

void util_print_legal_notice();

// For tests: forget the displays' state (counts, spinners, drawn flag).
void util_progress_reset();

#endif
