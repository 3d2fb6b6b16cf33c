// Module parameter client: the driver's run-time configuration table by
// NAME, and persistence of the writable entries that differ from their
// defaults into the module options file "/etc/modprobe.d/vexmar-qel.conf".
#ifndef QEL_HANDLES_ZMC_CFG_H
#define QEL_HANDLES_ZMC_CFG_H

#include <cstdint>
#include <string>

#include "zmc.h"

constexpr const char* ZMC_MODPROBE_CONF = "/etc/modprobe.d/vexmar-qel.conf";

// Set flags.
constexpr uint32_t ZMC_CFG_SET_OK_WITHOUT_DRIVER = 1u;  // no driver counts as success
constexpr uint32_t ZMC_CFG_SET_PERSIST = 2u;            // persist after a successful set

// Entry count and NAME-list bytes; the pair receives the reply in every case.
int uzmc_cfg_enum_get_size(int fd, zamtrel_ioctl_config_enum* pair);
// The NAME list: header (size word set) followed by that many bytes of room.
// -ENOMEM when the working block cannot be allocated.
int uzmc_cfg_enumerate(int fd, zamtrel_ioctl_config_enum* list);
// One entry by the NAME in entry->name. EINVAL (22, positive) without a
// loaded driver; otherwise the command's result.
int uzmc_cfg_get(int fd, zamtrel_ioctl_config_get* entry);
// Entries of the driver's table a reply may name; far above any real table.
constexpr uint32_t ZMC_CFG_MAX_ENTRIES = 1024;

// Every entry in the driver's order into a new array (*entries, freed by
// the caller with delete[]) and their number (*count). 0, or the failure:
// a negative command result, -1 (errno EPROTO when the driver's list size
// is not count x 81 bytes or its count is above ZMC_CFG_MAX_ENTRIES; or no
// memory), or the positive EINVAL of an entry read without a driver. On
// failure *entries is NULL and *count 0.
int uzmc_cfg_get_all(int fd, zamtrel_ioctl_config_get** entries, uint32_t* count);
// Sets one entry; see ZMC_CFG_SET_*. A persistence failure does not change
// the result.
int uzmc_cfg_set(int fd, zamtrel_ioctl_config_set* rec, uint32_t flags);
// Rewrites the options file from the driver's entries: 0 written, 1 not.
// The file is replaced whole or not at all; an entry that the line cannot
// hold is left out (and named on standard error), the others are written.
int uzmc_cfg_write_modprobe_conf(int fd);
// The options line for a set of entries ("options vexmar-qel " ... "\n").
// An entry whose name or value holds a character that would break the line
// (blank, control character, quote, backslash, '=' in a name, '#') is left
// out and its parameter name added to *left_out (blank-separated; may be
// NULL); the answer is false when any was.
bool uzmc_cfg_options_line(const zamtrel_ioctl_config_get* entries, uint32_t count, std::string* line,
                           std::string* left_out);
// Whether a character may stand in a value of the options line: no blank,
// control character, quote, backslash or comment mark.
bool uzmc_cfg_value_char_is_safe(unsigned char c);
// Comma-separated decimal numbers into a list value: 0, or 1 for a NULL or
// empty text or a NULL list. Numbers beyond the 256th are ignored.
int uzmc_cfg_parse_list(const char* text, zamtrel_config_list* list);

#endif
