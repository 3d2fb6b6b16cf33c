// Result codes of the driver and their symbols and texts for log lines.
// Every lookup takes the code as returned (negative for a failure); the
// strings are static and never freed. The lookup scans the table and is meant
// for log and error paths, never for the I/O path.
#ifndef KZMT_ERRORS_H
#define KZMT_ERRORS_H

#include <errno.h>
#include <zamtrel/zmt_errno.h>
#include <zamtrel/zmt_types.h>

// One row of the error table, indexed by the code's absolute value. Rows with
// no code hold code 0 and null strings; the last row is the end marker
// {0xFFFFFFFF, "EUNKNOWN", "Unknown error"}.
struct zmt_strerror_entry {
    u32 code;
    const char *symbol;
    const char *message;
};

#define ZMT_STRERROR_END_CODE 0xFFFFFFFFu

extern const zmt_strerror_entry (&zmt_strerror_entries)[ZMT_STRERROR_ROWS];

// Row of a result code. 0 and positive codes give row 0 ("ENONE"); a code
// without a row logs "Unable to find translation for errno %d" once and gives
// the end marker's row.
int get_strerror_entries_index(int code);
// Symbol ("ENOMEM") of a result code.
const char *izmt_strerror_sym(int code);
// Message ("Out of memory") of a result code.
const char *izmt_strerror(int code);

#endif
