// The error table: symbol and message of every result code.
#include "kzmt_errors.h"

#include "kzmt_log.h"

namespace {

// An array cannot be returned from a function by value, so this wrapper lets build_table hand back
// the finished table.
struct error_table {
    zmt_strerror_entry rows[ZMT_STRERROR_ROWS];
};

// The code doubles as the row index when build_table places the entry.
struct filled_row {
    u32 code;
    const char *symbol;
    const char *message;
};

constexpr filled_row k_filled[] = {
    {0, "ENONE", "No error"},
    {1, "EPERM", "Operation not permitted"},
    {2, "ENOENT", "No such file or directory"},
    {3, "ESRCH", "No such process"},
    {4, "EINTR", "Interrupted system call"},
    {5, "EIO", "I/O error"},
    {6, "ENXIO", "No such device or address"},
    {7, "E2BIG", "Argument list too long"},
    {8, "ENOEXEC", "Exec format error"},
    {9, "EBADF", "Bad file number"},
    {10, "ECHILD", "No child processes"},
    {11, "EAGAIN", "Try again"},
    {12, "ENOMEM", "Out of memory"},
    {13, "EACCES", "Permission denied"},
    {14, "EFAULT", "Bad address"},
    {16, "EBUSY", "Device or resource busy"},
    {17, "EEXIST", "File exists"},
    {18, "EXDEV", "Cross-device link"},
    {19, "ENODEV", "No such device"},
    {20, "ENOTDIR", "Not a directory"},
    {21, "EISDIR", "Is a directory"},
    {22, "EINVAL", "Invalid argument"},
    {23, "ENFILE", "File table overflow"},
    {24, "EMFILE", "Too many open files"},
    {25, "ENOTTY", "Not a typewriter"},
    {27, "EFBIG", "File too large"},
    {28, "ENOSPC", "No space left on device"},
    {29, "ESPIPE", "Illegal seek"},
    {30, "EROFS", "Read-only file system"},
    {31, "EMLINK", "Too many links"},
    {32, "EPIPE", "Broken pipe"},
    {33, "EDOM", "Math argument out of domain of func"},
    {34, "ERANGE", "Math result not representable"},
    {EUNCORRECTABLEECC, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
    {EUECC_BMOK, "EUECC_BMOK", "Uncorrectable ECC error"},
    {EECC_VALIDATION_FAIL, "EECC_VALIDATION_FAIL", "ECC validation failure"},
};

// Value-initialisation leaves gaps such as 15 and 26 with code 0 and null strings. An entry whose
// code lies beyond the array stops the build, because the function runs in a constant expression.
constexpr error_table build_table() {
    error_table t{};
    for (const filled_row &r : k_filled)
        t.rows[r.code] = {r.code, r.symbol, r.message};
    // The marker goes in last and ends the scan in get_strerror_entries_index, which has no other
    // bound.
    t.rows[ZMT_STRERROR_ROWS - 1] = {ZMT_STRERROR_END_CODE, "EUNKNOWN", "Unknown error"};
    return t;
}

constexpr error_table k_table = build_table();

// Checks one filled row and one gap, so a shifted index fails at compile time.
static_assert(k_table.rows[12].code == 12 && k_table.rows[15].symbol == nullptr);
static_assert(k_table.rows[1026].code == 0 && k_table.rows[1027].code == 1027);
static_assert(k_table.rows[ZMT_STRERROR_ROWS - 1].code == ZMT_STRERROR_END_CODE);

}  // namespace

const zmt_strerror_entry (&zmt_strerror_entries)[ZMT_STRERROR_ROWS] = k_table.rows;

int get_strerror_entries_index(int code) {
    // -INT_MIN does not exist; such a code has no row either way.
    long n = -static_cast<long>(code);
    // Success and positive values never reach the scan, so n is at least 1 below and cannot match
    // a gap.
    if (n <= 0)
        return 0;
    int i = 1;
    // For -12 the scan stops at row 12. For -15 it passes the empty row 15 and runs on to the
    // marker. n is at most 2147483648, so it cannot equal the end code itself.
    for (; zmt_strerror_entries[i].code != ZMT_STRERROR_END_CODE; i++)
        if (zmt_strerror_entries[i].code != 0 && zmt_strerror_entries[i].code == n)
            return i;
    kzmt_print(KZMT_ERR "Unable to find translation for errno %ld\n", n);
    return i;
}

// The result is never null: the index is row 0, a matching filled row or the marker.
const char *izmt_strerror_sym(int code) {
    return zmt_strerror_entries[get_strerror_entries_index(code)].symbol;
}

const char *izmt_strerror(int code) {
    return zmt_strerror_entries[get_strerror_entries_index(code)].message;
}
