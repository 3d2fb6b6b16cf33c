// Result codes shared by the driver and the library. Driver functions return
// 0 or a negative code: a Linux errno value negated, or one of the private
// codes below (also returned negated). The library sees them as the negative
// results of control-device requests.
#ifndef ZAMTREL_ZMT_ERRNO_H
#define ZAMTREL_ZMT_ERRNO_H

// Private codes, above the Linux errno range.
#define EUNCORRECTABLEECC 1024     // "Uncorrectable ECC error"
#define EUECC_BMOK 1025            // "Uncorrectable ECC error" (bad-block map still good)
#define EECC_VALIDATION_FAIL 1027  // "ECC validation failure"

// Codes some operations return that have no row of their own in the driver's
// error table (they print as "EUNKNOWN" / "Unknown error").
#define ZMT_ECODE_1026 1026
#define ZMT_ECODE_1028 1028
#define ZMT_ECODE_252 252

// Highest code that has a row in the driver's error table, and the number of
// rows including the end marker.
#define ZMT_ERRNO_MAX_CODE 1027
#define ZMT_STRERROR_ROWS 1029

#endif
