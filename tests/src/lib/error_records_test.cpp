// Result codes, message templates, placeholder removal and message providers.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "error_records.h"
#include "qel/qel.h"

namespace {

// The domain-0 table as the library's definition gives it, one row per code.
const char* const kCodeTable = R"(
| 0 | `QEL_OK` | (empty) |
| 1 | `QEL_ERR_INVALID_HANDLE` | "Invalid handle." |
| 2 | `QEL_ERR_DEVICE_NOT_FOUND` | "Device not found." |
| 3 | `QEL_ERR_PERMISSION_DENIED` | "Permission denied." |
| 4 | `QEL_ERR_INVALID_ATTRIBUTE` | "Invalid attribute %u specified for object %s." |
| 5 | `QEL_ERR_ATTRIBUTE_NOT_SETTABLE` | "Attribute %u is not settable for object %s." |
| 6 | `QEL_ERR_OUT_OF_MEMORY` | "Out of memory." |
| 7 | `QEL_ERR_GENERIC` | "Generic failure." |
| 8 | `QEL_ERR_INVALID_STATE` | "Device is not in a valid state to handle request." |
| 9 | `QEL_ERR_COMMUNICATION` | "Failed to communicate with device." |
| 10 | `QEL_ERR_CHANNEL_LOCK_FAILED` | "Failed to lock channel.  Make sure the device is detached (by running zmt-detach) and not running another configuration operation." |
| 11 | `QEL_ERR_INTERNAL` | "Internal failure. %s" |
| 12 | `QEL_ERR_MISSING_REQUIRED` | "Missing %s required to perform function. %s." |
| 13 | `QEL_ERR_INIT_FAILED` | "Initialization failed." |
| 14 | `QEL_ERR_SYNC_FAILED` | "Synchronization failed." |
| 15 | `QEL_ERR_NOT_SUPPORTED_ON_OS` | "Not supported on current OS." |
| 16 | `QEL_ERR_FILE_WRITE_FAILED` | "Failed to write file to disk." |
| 17 | `QEL_ERR_NOT_AVAILABLE` | "%s is not available." |
| 18 | `QEL_ERR_NOT_IMPLEMENTED` | "This capability is not currently implemented." |
| 19 | `QEL_ERR_FEATURE_NOT_IN_HARDWARE` | "The %s feature is not supported by the hardware, no changes were made to the hardware." |
| 20 | `QEL_ERR_METHOD_NOT_SUPPORTED` | "The object does not support this interface method." |
| 21 | `QEL_ERR_LIBRARY_UNAVAILABLE` | "A shared library was unavailable or could not be loaded." |
| 22 | `QEL_ERR_INVALID_LEB` | "Selected LEB is invalid / out of range." |
| 23 | `QEL_ERR_CANCELED` | "Canceled." |
| 24 | `QEL_ERR_NOT_DETACHED` | "The device is not detached." |
| 25 | `QEL_ERR_NOT_SUPPORTED_ON_DEVICE` | "The requested operation is not supported on this device. No changes were made to this device." |
| 26 | `QEL_ERR_ALREADY_IN_STATE` | "The device is already in the requested state." |
| 27 | `QEL_ERR_DRIVER_NOT_LOADED` | "The driver is not loaded." |
| 28 | `QEL_ERR_DRIVER_LOADED` | "The driver is loaded." |
| 29 | `QEL_ERR_API_VERSION_MISMATCH` | "API version mismatch between device(s) and the Zamtrel driver." |
| 30 | `QEL_ERR_IOCTL_LOCK_FAILED` | "Failed to acquire ioctl lock." |
| 31 | `QEL_ERR_NO_PERSISTENT_LEB_MAP` | "Device does not have a persistent LEB map." |
| 32 | `QEL_ERR_DEVICE_BUSY` | "The device is busy." |
| 33 | `QEL_ERR_INVALID_SECTOR_SIZE` | "The specified sector size is invalid." |
| 34 | `QEL_ERR_SDK_NOT_INITIALIZED` | "SDK was not initialized." |
| 35 | `QEL_ERR_IO` | "Failed to read from or write to the device." |
| 36 | `QEL_ERR_INVALID_INPUT` | "Invalid input." |
| 37 | `QEL_ERR_NV_SCAN_SKIPPED` | "The NV-data scan was skipped during QEL driver load." |
| 38 | `QEL_ERR_FORMAT_SIZE_ZERO` | "Proposed format size of zero is not allowed.  Try again, specifying a valid format size." |
| 39 | `QEL_ERR_FORMAT_SIZE_TOO_LARGE` | "Proposed format size %.3f %sytes is larger than the default size %.3f %sytes.  Try again, specifying a valid format size." |
| 40 | `QEL_ERR_FORMAT_SIZE_TOO_SMALL` | "Minimum format size is %d %syte.  Try again, specifying a larger format size." |
| 41 | `QEL_ERR_DEFAULT_FORMAT_ONLY` | "This device only supports default formatting mode." |
| 42 | `QEL_ERR_NO_OVERFORMAT` | "This device does not support overformatting." |
| 43 | `QEL_ERR_SECTOR_SIZE_MULTIPLIER` | "Sector size %u bytes does not match required multiplier %u." |
| 44 | `QEL_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO` | "Sector size %u bytes is not a power of two." |
| 45 | `QEL_ERR_SECTOR_SIZE_OUT_OF_RANGE` | "Sector size %u bytes is out of range.  Sector size must be between %u and %u bytes." |
| 46 | `QEL_ERR_RESERVE_INSUFFICIENT` | "Not enough reserve space available to support requested format size and sector size.  Try again, specifying a smaller format size and/or larger sector size." |
| 47 | `QEL_ERR_UNSUPPORTED_DATA_FORMAT` | "Unsupported data format version.  Please extract old data using your previous driver, re-format and then attach and restore your data." |
| 48 | `QEL_ERR_CLEAN_ATTACH_NEEDS_SCAN` | "Failed because a clean only attach was specified, but a full scan is required." |
| 49 | `QEL_ERR_FW_VERSION_UNAVAILABLE` | "Unable to retrieve current firmware version from the device." |
| 50 | `QEL_ERR_KPX_NOT_FOUND` | "Invalid kpx path.  File not found." |
| 51 | `QEL_ERR_KPX_INVALID` | "Invalid kpx file." |
| 52 | `QEL_ERR_KPX_NO_PART` | "No firmware for part in the kpx file." |
| 53 | `QEL_ERR_FW_UP_TO_DATE` | "The firmware is already up to date." |
| 54 | `QEL_ERR_FW_UPGRADE_NOT_ALLOWED` | "The firmware upgrade from current firmware is not allowed." |
| 55 | `QEL_ERR_FW_ECC_MISMATCH` | "The ECC for the current firmware does not match with the upgrade." |
| 56 | `QEL_ERR_SMP_UNREACHABLE` | "Unable to communicate with the SMP." |
| 57 | `QEL_ERR_FW_PROGRAMMING_FAILED` | "Firmware programming failure." |
| 58 | `QEL_ERR_FW_TYPE_UNSUPPORTED` | "The firmware is not a supported type." |
| 59 | `QEL_ERR_SMP_PROGRAMMING_FAILED` | "SMP programming failure." |
| 60 | `QEL_ERR_CRITICAL_T1` | "Critical Error (T1). Please contact customer service." |
| 61 | `QEL_ERR_CRITICAL_T1_ALT` | "Critical Error (T1). Please contact customer service." |
| 62 | `QEL_ERR_NO_FILE_NAME` | "File name was not specified." |
| 63 | `QEL_ERR_MEL_INCOMPATIBLE` | "MEL input is incompatible with current driver version." |
| 64 | `QEL_ERR_EB_MAP_TRANSFER_FAILED` | "Failed to transfer EB map to driver memory." |
| 65 | `QEL_ERR_EB_MAP_PERSIST_FAILED` | "Failed to persist EB map on device." |
| 66 | `QEL_ERR_FLASH_CLEAR_FAILED` | "Could not clear flash data. Make sure the device is detached first (by running zmt-detach)." |
| 67 | `QEL_ERR_ID_FIRMWARE_CLEAR_FAILED` | "Could not clear identification firmware." |
| 68 | `QEL_ERR_FIRMWARE_CLEAR_FAILED` | "Could not clear firmware." |
| 69 | `QEL_ERR_REPORT_OPEN_FAILED` | "Could not open report file." |
| 70 | `QEL_ERR_LEB_MAP_BACKUP_FAILED` | "Could not backup LEB map." |
| 71 | `QEL_ERR_LEB_MAP_CLEAR_FAILED` | "Could not clear LEB map." |
| 72 | `QEL_ERR_NOT_ATTACHED` | "The device is not attached." |
| 73 | `QEL_ERR_BUFFER_TOO_SMALL` | "The caller did not allocate a large enough buffer for the return." |
| 74 | `QEL_ERR_PPS_NOT_FOUND` | "The device '%s' is not properly configured.  No PPS found on this device." |
| 75 | `QEL_ERR_CONFIG_AREA_CORRUPT` | "The configuration area was found but appears to be corrupted." |
| 76 | `QEL_ERR_PPS_OPERATION_FAILED` | "A PPS operation to the device '%s' failed." |
| 77 | `QEL_ERR_PPS_VERSION_UNEXPECTED` | "Found an unexpected version of the PPS on the device '%s'.  Upgrade to the latest driver and software versions and try again." |
| 78 | `QEL_ERR_CONFIG_AREA_FULL` | "The area for storing configuration is full. Cannot store new parameters." |
| 79 | `QEL_ERR_ENTRY_NOT_FOUND` | "The requested entry was not found in the configuration area." |
| 80 | `QEL_ERR_PPS_ENTRY_CORRUPT` | "The requested PPS entry appears to be corrupted." |
| 81 | `QEL_ERR_PPS_KEY_MALFORMED` | "A malformed key was used to attempt a request for data in the PPS." |
| 82 | `QEL_ERR_VSU_FACTORY_FAILED` | "VSU factory could not be instantiated." |
| 83 | `QEL_ERR_VSU_DELETE_FAILED` | "The VSU could not be deleted." |
| 84 | `QEL_ERR_FIXED_FORMAT_PERCENT` | "The Vexmar has a fixed format percentage and cannot be formatted to the specified size." |
| 85 | `QEL_ERR_OBJECT_NOT_FOUND` | "Object %s is not found on object %s." |
| 86 | `QEL_ERR_SIZE_NOT_SUPPORTED` | "The specified size is not supported." |
| 87 | `QEL_ERR_LOCKED_BY_PID` | "The pid:%d currently holds a lock on the device in slot %d." |
| 88 | `QEL_ERR_FW_UPDATE_UNSUPPORTED` | "This device does not support firmware update." |
| 89 | `QEL_ERR_FW_NO_UEFI` | "Firmware does not support UEFI." |
| 90 | `QEL_ERR_UEFI_PROGRAMMING_FAILED` | "UEFI programming failure." |
| 91 | `QEL_ERR_FAST_RESCAN_REQUIRED` | "Fast rescan support is required to support requested features." |
| 92 | `QEL_ERR_VC_NOT_SUPPORTED` | "This device does not support virtual controllers with this firmware. No changes were made to this device." |
| 93 | `QEL_ERR_VC_UNSUITABLE` | "Card is too worn or otherwise unsuitable for a virtual controller change." |
| 94 | `QEL_ERR_VC_MERGE_INCOMPLETE` | "Unable to find all of the virtual controllers for a merge." |
| 95 | `QEL_ERR_VC_CHANGE_FAILED` | "Completion of a virtual controller change failed." |
| 96 | `QEL_ERR_RELATED_DEVICE_STATE` | "Related device %s is not in a valid state to handle request." |
| 97 | `QEL_ERR_DUO_BOTH_ADAPTERS` | "Both adapters of a duo must be converted." |
| 98 | `QEL_ERR_NO_GEOMETRY` | "Could not get geometry or volume data." |
| 99 | `QEL_ERR_NOT_CONTROL_DEVICE` | "Device '%s' is not a control device." |
| 100 | `QEL_ERR_FW_VERSION_PROGRAMMING` | "FW Version programming failure." |
)";

struct code_row {
    uint32_t code;
    std::string name;
    std::string tmpl;
};

std::vector<code_row> parse_code_table()
{
    std::vector<code_row> rows;
    std::istringstream in(kCodeTable);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0)
            continue;
        // | code | `NAME` | "template" or (empty) |
        const size_t a = line.find('|', 1), b = line.find('|', a + 1);
        code_row r;
        r.code = static_cast<uint32_t>(std::stoul(line.substr(1, a - 1)));
        r.name = line.substr(a + 3, b - a - 5);
        std::string t = line.substr(b + 2, line.size() - b - 4);
        r.tmpl = t == "(empty)" ? "" : t.substr(1, t.size() - 2);
        rows.push_back(r);
    }
    return rows;
}

qel_result pair(uint32_t code, uint32_t domain) { return qel_make_result(code, domain); }

class ErrorRecords : public ::testing::Test {
protected:
    void TearDown() override { qel::api::reset_message_providers(); }
};

TEST_F(ErrorRecords, EveryDomainZeroCodeHasItsTemplate)
{
    const auto rows = parse_code_table();
    ASSERT_EQ(rows.size(), 101u);
    for (uint32_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].code, i);
        EXPECT_STREQ(qel_error_message(pair(i, 0)), rows[i].tmpl.c_str()) << "code " << i;
    }
    EXPECT_STREQ(qel_error_message(pair(60, 0)), qel_error_message(pair(61, 0)));
    EXPECT_STREQ(qel_error_message(pair(101, 0)), "Unrecognized internal error.");
    EXPECT_STREQ(qel_error_message(pair(0, 1)), "Unrecognized internal error.");
}

TEST_F(ErrorRecords, EnumeratorsCarryTheCodesOfTheTable)
{
    const auto rows = parse_code_table();
    const std::pair<const char*, int> named[] = {
        {"QEL_OK", QEL_OK},
        {"QEL_ERR_INVALID_HANDLE", QEL_ERR_INVALID_HANDLE},
        {"QEL_ERR_OUT_OF_MEMORY", QEL_ERR_OUT_OF_MEMORY},
        {"QEL_ERR_INTERNAL", QEL_ERR_INTERNAL},
        {"QEL_ERR_NOT_AVAILABLE", QEL_ERR_NOT_AVAILABLE},
        {"QEL_ERR_METHOD_NOT_SUPPORTED", QEL_ERR_METHOD_NOT_SUPPORTED},
        {"QEL_ERR_DRIVER_NOT_LOADED", QEL_ERR_DRIVER_NOT_LOADED},
        {"QEL_ERR_API_VERSION_MISMATCH", QEL_ERR_API_VERSION_MISMATCH},
        {"QEL_ERR_LOCKED_BY_PID", QEL_ERR_LOCKED_BY_PID},
        {"QEL_ERR_FW_VERSION_PROGRAMMING", QEL_ERR_FW_VERSION_PROGRAMMING},
    };
    for (const auto& [name, code] : named)
        EXPECT_EQ(rows.at(static_cast<size_t>(code)).name, name);
}

TEST_F(ErrorRecords, FillRemovesTextPlaceholdersOnly)
{
    const struct {
        uint32_t code;
        const char* message;
    } cases[] = {
        {0, ""},
        {4, "Invalid attribute %u specified for object."},
        {11, "Internal failure."},
        {12, "Missing required to perform function.."},
        {17, "%s is not available."},
        {39, "Proposed format size %.3fytes is larger than the default size %.3fytes.  Try again, "
             "specifying a valid format size."},
        {74, "The device is not properly configured.  No PPS found on this device."},
        {85, "Object is not found on object."},
        {87, "The pid:%d currently holds a lock on the device in slot %d."},
        {99, "Device is not a control device."},
    };
    for (const auto& c : cases) {
        error_record err;
        std::memset(&err, 0x5a, sizeof(err));
        EXPECT_EQ(qel_set_error(pair(c.code, 0), &err), pair(c.code, 0));
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.domain, 0u);
        EXPECT_STREQ(err.message, c.message) << "code " << c.code;
    }
    EXPECT_EQ(qel_set_error(pair(36, 0), nullptr), pair(36, 0));
}

TEST_F(ErrorRecords, FormattedFillUsesTheArguments)
{
    error_record err;
    EXPECT_EQ(qel_set_errorf(pair(87, 0), &err, 1234, 3), pair(87, 0));
    EXPECT_STREQ(err.message, "The pid:1234 currently holds a lock on the device in slot 3.");
    qel_fill_errorf(4, 0, &err, 389u, "");
    EXPECT_STREQ(err.message, "Invalid attribute 389 specified for object .");
    qel_fill_errorf(17, 0, &err, "serial_number");
    EXPECT_STREQ(err.message, "serial_number is not available.");
}

const char* provider_a(qel_result) { return "from a"; }
const char* provider_b(qel_result) { return "from b"; }
const char* provider_null(qel_result) { return nullptr; }
const char* provider_long(qel_result)
{
    static const std::string text(3000, 'x');
    return text.c_str();
}

TEST_F(ErrorRecords, ProvidersAnswerFromTheGreatestBaseNotAbove)
{
    qel_register_error_messages(pair(0, 5), provider_a);
    qel_register_error_messages(pair(100, 5), provider_b);
    EXPECT_STREQ(qel_error_message(pair(150, 5)), "from b");
    EXPECT_STREQ(qel_error_message(pair(100, 5)), "from b");
    EXPECT_STREQ(qel_error_message(pair(99, 5)), "from a");
    EXPECT_STREQ(qel_error_message(pair(7, 4)), "Unrecognized internal error.");
    // A domain-0 code above 100 is answered by providers too.
    qel_register_error_messages(pair(101, 0), provider_b);
    EXPECT_STREQ(qel_error_message(pair(200, 0)), "from b");
    EXPECT_STREQ(qel_error_message(pair(100, 0)), "FW Version programming failure.");
}

TEST_F(ErrorRecords, RegistrySlotsReplaceDropAndIgnoreBaseZero)
{
    qel_register_error_messages(pair(0, 5), provider_a);
    qel_register_error_messages(pair(0, 5), provider_b);  // same base: replaced
    EXPECT_STREQ(qel_error_message(pair(1, 5)), "from b");

    // Base 0 stores into an empty slot that still reads as empty.
    qel_register_error_messages(0, provider_a);
    qel_register_error_messages(pair(0, 7), provider_a);  // takes that slot
    EXPECT_STREQ(qel_error_message(pair(1, 7)), "from a");
    EXPECT_STREQ(qel_error_message(pair(1, 5)), "from b");

    // 18 more distinct bases fill the 20 slots; the 21st is dropped.
    for (uint32_t d = 10; d < 28; ++d)
        qel_register_error_messages(pair(0, d), provider_a);
    qel_register_error_messages(pair(0, 40), provider_b);
    EXPECT_STREQ(qel_error_message(pair(1, 40)), "from a");  // answered by base (0, 27)
}

TEST_F(ErrorRecords, ProviderTextsAreBoundedAndNullFallsBack)
{
    qel_register_error_messages(pair(0, 8), provider_long);
    qel_register_error_messages(pair(0, 9), provider_null);
    error_record err;
    qel_set_error(pair(1, 8), &err);
    EXPECT_EQ(std::strlen(err.message), sizeof(err.message) - 1);
    qel_set_errorf(pair(1, 8), &err);
    EXPECT_EQ(std::strlen(err.message), sizeof(err.message) - 1);
    EXPECT_STREQ(qel_error_message(pair(1, 9)), "Unrecognized internal error.");
}

TEST_F(ErrorRecords, CopyHandsOverThePair)
{
    error_record src;
    qel_fill_error(29, 0, &src);
    error_record dst;
    std::memset(&dst, 0x11, sizeof(dst));
    EXPECT_EQ(qel_copy_error(&dst, &src), pair(29, 0));
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof(src)), 0);

    const error_record before = src;
    EXPECT_EQ(qel_copy_error(nullptr, &src), pair(29, 0));
    EXPECT_EQ(std::memcmp(&before, &src, sizeof(src)), 0);
    EXPECT_EQ(qel_copy_error(nullptr, nullptr), 0u);
    EXPECT_EQ(qel_copy_error(&dst, nullptr), 0u);
    EXPECT_EQ(dst.code, 0u);
    EXPECT_STREQ(dst.message, "");
}

}  // namespace
