// EB notes and erase notes: built field by field, and a table of damaged
// notes read back from media, each refused with its reason before its LEB
// number can index anything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"

namespace {

TEST(EbNote, BuiltFieldByField) {
    const u32 usable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    zmt_eb_note n;
    zmt_eb_note_build(&n, 33, 100, 1, 1700000000, usable);
    const u8 *p = reinterpret_cast<const u8 *>(&n);
    EXPECT_EQ(0xA0, p[0]);
    EXPECT_EQ(ZMT_SYS_LBA_EB_NOTES + 33, zmt_packet_header_get(p).lba);
    // The note stores the sum of the two counts passed in, 100 + 1.
    EXPECT_EQ(101u, n.erase_count);
    EXPECT_EQ(1700000000u, n.last_write);
    EXPECT_EQ(0u, n.zero);
    u32 w;
    // Each usable value is stored twice, as a pair of u32 from offset 24 on: usable[5], which is
    // 6, fills offsets 64 and 68. Eight pairs bring the note to 88 bytes.
    memcpy(&w, p + 24 + 8 * 5, 4);
    EXPECT_EQ(6u, w);
    memcpy(&w, p + 28 + 8 * 5, 4);
    EXPECT_EQ(6u, w);
    u16 leb = 0;
    // The null last argument shows that a caller may leave out the reason.
    EXPECT_EQ(0, zmt_eb_note_parse(p, sizeof(n), 64, &leb, nullptr));
    EXPECT_EQ(33, leb);

    u32 masks[16];
    for (u32 i = 0; i < 16; i++)
        masks[i] = 0x100 + i;
    zmt_erase_note e;
    zmt_erase_note_build(&e, 40, 7, 9, masks);
    p = reinterpret_cast<const u8 *>(&e);
    EXPECT_EQ(ZMT_SYS_LBA_ERASE_NOTE, zmt_packet_header_get(p).lba);
    EXPECT_EQ(1, p[9]);
    EXPECT_EQ(40, p[10]);
    // Erase-note masks are stored one by one rather than doubled: offset 44 is (44 - 24) / 4 =
    // index 5, so 0x105.
    memcpy(&w, p + 24 + 8 * 2 + 4, 4);
    EXPECT_EQ(0x105u, w);
    EXPECT_EQ(0, zmt_erase_note_parse(p, sizeof(e), 64, &leb, nullptr));
    EXPECT_EQ(40, leb);
    // The note still holds the masks of the first build, so the zero expected in pad_mask shows
    // that building without masks clears the old ones.
    zmt_erase_note_build(&e, 40, 7, 9, nullptr);
    EXPECT_EQ(0, e.with_masks);
    EXPECT_EQ(0u, e.pad_mask[3]);
}

TEST(EbNote, DamagedNotesAreRefused) {
    // The bytes at offset 4 are the low word of the LBA, little-endian: {64, 0, 0xFC, 0xFF} is
    // 0xFFFC0040, LEB 64, one past the last of 64. The row above the region is 65536 past its
    // start and would read as LEB 0 if cut to 16 bits. LEB 0xFFFF is refused even with 0x10000
    // LEBs, where the count alone would admit it, because that value stands for no LEB.
    struct Case {
        const char *what;
        bool erase_note;
        u32 off;
        std::vector<u8> bytes;
        u32 len, lebs;
        const char *why;  // null: accepted
    } cases[] = {
        {"intact EB note", false, 0, {}, 88, 64, nullptr},
        {"short EB note", false, 0, {}, 87, 64, "short EB note"},
        {"data opcode", false, 0, {0x90}, 88, 64, "not a system packet"},
        {"LEB past the channel", false, 4, {64, 0, 0xFC, 0xFF}, 88, 64,
         "EB note of an LEB outside the channel"},
        {"LBA above the region", false, 4, {0x00, 0x00, 0xFD, 0xFF}, 88, 64 * 1024,
         "not an EB note"},
        {"LBA below the region", false, 4, {0xFF, 0xFF, 0xFB, 0xFF}, 88, 64, "not an EB note"},
        {"intact erase note", true, 0, {}, 88, 64, nullptr},
        {"short erase note", true, 0, {}, 40, 64, "short erase note"},
        {"another system LBA", true, 4, {0xD1}, 88, 64, "not an erase note"},
        {"mask flag 2", true, 9, {2}, 88, 64, "erase note with a bad mask flag"},
        {"LEB 64 of 64", true, 10, {64, 0}, 88, 64, "erase note of an LEB outside the channel"},
        {"LEB 0xFFFF", true, 10, {0xFF, 0xFF}, 88, 0x10000,
         "erase note of an LEB outside the channel"},
        {"last LEB", true, 10, {63, 0}, 88, 64, nullptr},
    };
    for (const Case &c : cases) {
        // Holds a full note in every row; the short rows only pass a smaller len, so the length
        // check alone must refuse them.
        u8 buf[88];
        if (c.erase_note)
            zmt_erase_note_build(reinterpret_cast<zmt_erase_note *>(buf), 5, 1, 2, nullptr);
        else
            zmt_eb_note_build(reinterpret_cast<zmt_eb_note *>(buf), 5, 1, 0, 2, nullptr);
        if (!c.bytes.empty())
            memcpy(buf + c.off, c.bytes.data(), c.bytes.size());
        // Starts as a plausible LEB number, so a parser that refused the note but left this
        // untouched would be caught.
        u16 leb = 1;
        const char *why = "unset";
        int rc = c.erase_note ? zmt_erase_note_parse(buf, c.len, c.lebs, &leb, &why)
                              : zmt_eb_note_parse(buf, c.len, c.lebs, &leb, &why);
        if (c.why) {
            EXPECT_EQ(-EINVAL, rc) << c.what;
            EXPECT_STREQ(c.why, why) << c.what;
            // A refused note yields 0xFFFF rather than the number it carried, so a caller that
            // overlooks the error does not get a damaged LEB number that looks usable.
            EXPECT_EQ(0xFFFF, leb) << c.what;
        } else {
            EXPECT_EQ(0, rc) << c.what;
            EXPECT_EQ(nullptr, why) << c.what;
        }
    }
}

}  // namespace
