// An outside program linked to the shared library: the lifecycle against no
// control device and against test control devices, and the header as C sees
// it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "qel/qel.h"
#include "src/lib/ctldev_fixture.h"

// These are defined in a C source, so they need C linkage here. Their values come from the C
// compiler, which is what makes the comparison with C++ meaningful.
extern "C" unsigned long qel_c99_record_size(void);
extern "C" unsigned long qel_c99_message_offset(void);
extern "C" int qel_c99_uses_prototypes(void);

namespace {

using zmt_test::test_ctldev;
using zmt_test::test_root;

TEST(SharedClient, HeaderLayoutAgreesBetweenCAndCxx)
{
    // The size is fixed as a number because programs built separately rely on it: with the message
    // at offset 8, 1032 bytes leave 1024 from there to the end.
    EXPECT_EQ(qel_c99_record_size(), 1032u);
    EXPECT_EQ(qel_c99_message_offset(), offsetof(error_record, message));
    EXPECT_EQ(qel_c99_message_offset(), 8u);
    EXPECT_EQ(qel_c99_uses_prototypes(), 1);
}

TEST(SharedClient, NoControlDeviceGives27)
{
    test_root root;
    error_record err;
    // The pattern makes sure that code, domain and message are all written on failure, including
    // the domain, whose expected value is 0.
    std::memset(&err, 0x5a, sizeof(err));
    EXPECT_FALSE(qel_is_driver_loaded());
    EXPECT_EQ(qel_init(0, &err), 27u);
    EXPECT_EQ(err.code, 27u);
    EXPECT_EQ(err.domain, 0u);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
    qel_fini();
}

TEST(SharedClient, InterfaceVersionOfTheFirstDevice)
{
    const struct {
        uint32_t minor;
        uint32_t code;
    } cases[] = {{3, 0}, {2, 29}};
    for (const auto& c : cases) {
        test_root root;
        // The only device has number 1, so the library must get past the missing number 0 to find
        // it.
        test_ctldev dev(root, 1, {true, 61, c.minor});
        error_record err;
        EXPECT_TRUE(qel_is_driver_loaded());
        EXPECT_EQ(qel_init(0, &err), c.code) << "61." << c.minor;
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message,
                     c.code == 29 ? "API version mismatch between device(s) and the Zamtrel driver." : "");
        qel_fini();
    }
}

// Every call here also passes a null error record, so failures must be reported without one. Calls
// returning a result give 1, the test for a serial number gives false, and the text getter gives
// an empty string, not null, so its first character can be read.
TEST(SharedClient, NullRecordsAndHandlesAreSafe)
{
    EXPECT_EQ(qel_open(nullptr, nullptr), 1u);
    EXPECT_EQ(qel_serial_number(nullptr, nullptr)[0], '\0');
    EXPECT_FALSE(qel_has_serial_number(nullptr, nullptr));
    EXPECT_EQ(qel_set_beacon_state(nullptr, 1, nullptr), 1u);
    qel_handle none = nullptr;
    // Here the pointer to the handle is valid and the handle itself is null, which is refused like
    // a null handle elsewhere.
    EXPECT_EQ(qel_destroy(&none, nullptr), 1u);
}

}  // namespace
