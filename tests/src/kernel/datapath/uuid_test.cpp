// 16-byte identifiers: text form, comparison as bytes, the null identifier.
#include <gtest/gtest.h>

#include <cstring>

#include "datapath/zmt_uuid.h"

namespace {

TEST(Uuid, UnparsesToTheDashedLowerCaseForm) {
    const u8 id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                       0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    char text[ZMT_UUID_TEXT_BYTES];
    // The buffer starts non-zero, so the terminator that ends the string must come from
    // zmt_uuid_unparse itself.
    memset(text, 'x', sizeof text);
    zmt_uuid_unparse(id, text);
    EXPECT_STREQ("01234567-89ab-cdef-fedc-ba9876543210", text);
    EXPECT_EQ(36u, strlen(text));
    for (int i : {8, 13, 18, 23})
        EXPECT_EQ('-', text[i]);
}

TEST(Uuid, CopyCompareClearAndNull) {
    u8 a[16], b[16];
    // Byte 0 becomes 1, and byte 15 wraps from 256 to 0.
    for (int i = 0; i < 16; i++)
        a[i] = (u8)(i * 17 + 1);
    zmt_uuid_copy(b, a);
    EXPECT_EQ(0, zmt_uuid_compare(a, b));
    b[15] ^= 1;
    EXPECT_NE(0, zmt_uuid_compare(a, b));
    b[15] ^= 1;
    // Byte 15 is restored, so byte 0 alone decides the sign: 1 in a against 0 in b.
    b[0] = 0;
    EXPECT_GT(zmt_uuid_compare(a, b), 0);
    EXPECT_LT(zmt_uuid_compare(b, a), 0);
    EXPECT_EQ(0, zmt_uuid_is_null(a));
    zmt_uuid_clear(a);
    EXPECT_EQ(1, zmt_uuid_is_null(a));
    // Only the sixteenth byte is set, so a null check that stops early fails here.
    u8 last[16] = {};
    last[15] = 1;
    EXPECT_EQ(0, zmt_uuid_is_null(last));
}

}  // namespace
