// Log entry framing read from media: packet headers, the size of every
// opcode's entry, the erase-block header written field by field, and a table
// of damaged headers that each give their clear answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/log/zmt_eb_header.h"

namespace {

// The opcode takes byte 0 of the 8-byte header, LBA bits 48 to 55 take byte 1 and the low 32 bits
// take bytes 4 to 7. For 0x0012345678ABCDEF that is 0x12 in byte 1 and 0x78ABCDEF in the low word.
// Bits 32 to 47 are checked only through the round trip.
TEST(PacketHeader, RoundTripsFiftySixBitLbas) {
    for (u64 lba : {0ull, 1ull, 0xFFFFFFFFFFFFull, 0x00FFFFFFFFFE0007ull, 0x00FFFFFFFFFFFFFFull,
                    0x0012345678ABCDEFull}) {
        u8 p[8];
        zmt_packet_header_put(p, 0x93, lba);
        zmt_packet_header h = zmt_packet_header_get(p);
        EXPECT_EQ(0x93, h.opcode);
        EXPECT_EQ(lba, h.lba);
        EXPECT_EQ((u8)(lba >> 48), p[1]);
        u32 lo;
        memcpy(&lo, p + 4, 4);
        EXPECT_EQ((u32)lba, lo);
    }
}

TEST(PacketHeader, EveryOpcodeHasItsSizeOrIsRefused) {
    // The sizes a caller supplies. The 40, 48 and 4096 bytes expected below are not among them, so
    // zmt_entry_size has to know those itself; opcode 0x8A mixes both kinds, 16 + 4096 = 4112.
    const zmt_entry_sizes s = {20480, 10560, 528, 16};
    int invalid = 0;
    for (u32 op = 0; op < 256; op++) {
        // Starts nonzero, so the expected 0 for a refused opcode proves that the call wrote it.
        u32 size = 1;
        int rc = zmt_entry_size((u8)op, &s, &size);
        u32 want;
        if ((op >= 0x90 && op <= 0xAF) || op == 0x88 || op == 0x8E || op == 0x8F)
            want = 528;
        else if (op == 0x84)
            want = 20480;
        else if (op == 0x85)
            want = 10560;
        else if (op == 0x87 || op == 0x89)
            want = 40;
        else if (op == 0x8A)
            want = 16 + 4096;
        else if (op == 0x8B)
            want = 48;
        else if (op == 0xF3 || op == 0xF7 || op == 0xFA || op == 0xFF)
            want = 16;
        else
            want = 0;
        if (!want) {
            invalid++;
            EXPECT_EQ(-EINVAL, rc) << std::hex << op;
            EXPECT_EQ(ZMT_ENTRY_INVALID, zmt_entry_kind_of((u8)op));
        } else {
            EXPECT_EQ(0, rc) << std::hex << op;
        }
        EXPECT_EQ(want, size) << std::hex << op;
    }
    // 45 opcodes are accepted: 32 from 0x90 to 0xAF, 3 more of packet size, 0x84 and 0x85, the
    // four from 0x87 to 0x8B with sizes of their own, and four of 16 bytes. 256 - 45 = 211, so a
    // newly accepted opcode changes both this count and the chain above.
    EXPECT_EQ(211, invalid);
    EXPECT_EQ(ZMT_ENTRY_DATA, zmt_entry_kind_of(0x98));  // atomic "more" bit
    EXPECT_EQ(ZMT_ENTRY_SYSTEM, zmt_entry_kind_of(0xAF));
}

// A header area with the inputs for building it. The field list f points at this object's own
// masks and info, so a copy of a Built would still refer to the original's; the tests construct
// each one in place.
struct Built {
    std::vector<u8> area = std::vector<u8>(20480);
    u32 masks[16];
    zmt_log_info info{};
    zmt_eb_header_fields f{};
    Built() {
        // Each mask differs, so one written to the wrong bank or plane shows up.
        for (u32 i = 0; i < 16; i++)
            masks[i] = 0x1000 + i;
        info.fast_rescan = 2;
        info.cache_format = 1;
        info.sparse_format = 1;
        info.log_id = 1;
        info.format_sequence = 77;
        for (u32 i = 0; i < 16; i++)
            info.volume_id[i] = (u8)(0xA0 + i);
        info.sector_size = 512;
        info.capacity = 123456789;
        info.format_word = 0xC0FFEE;
        info.persistent_trim = 1;
        info.atomic_writes = 1;
        f = {9, 20480, 321, 1, 1700000000, 4, masks, 64 * 5, &info, 10560};
    }
    const zmt_eb_header *hdr() const {
        return reinterpret_cast<const zmt_eb_header *>(area.data() + 512);
    }
    // Reads a field at an offset from the header, which starts 512 bytes into the area behind the
    // MAC chunk. The memcpy lets the offset be unaligned for T.
    template <class T> T at(u32 off) const {
        T v;
        memcpy(&v, area.data() + 512 + off, sizeof(v));
        return v;
    }
};

TEST(EbHeader, BuiltFieldByField) {
    Built b;
    ASSERT_EQ(0, zmt_build_eb_header(b.area.data(), (u32)b.area.size(), 512, &b.f));
    EXPECT_EQ(0xFA, b.area[0]);                    // the MAC chunk's place, filled
    EXPECT_EQ(0xFA, b.area[511]);
    EXPECT_EQ(0xFA, b.area[512 + ZMT_EB_HEADER_BYTES]);  // the rest of the area
    EXPECT_EQ(0x84, b.at<u8>(0));
    // The LBA carries the LEB number in its low bits, here 9, which lets a reader notice a header
    // that belongs to another LEB.
    EXPECT_EQ(0x00FFFFFFFFFE0009ull, zmt_packet_header_get(b.area.data() + 512).lba);
    EXPECT_EQ(1, b.at<u8>(8));
    EXPECT_EQ(3, b.at<u8>(9));
    // The version: 0x0500 is 1280, within the 5 to 1535 that the damaged-header table shows as
    // accepted.
    EXPECT_EQ(0x0500, b.at<u16>(10));
    EXPECT_EQ(20480u, b.at<u32>(12));
    EXPECT_EQ(321u, b.at<u32>(16));
    EXPECT_EQ(1700000000u, b.at<u32>(20));
    EXPECT_EQ(4u, b.at<u32>(24));
    // The masks start at offset 28, two u32 per bank, so this one lies at 28 + 24 + 4 = 56 and
    // must be masks[7], 0x1007.
    EXPECT_EQ(0x1000u + 2 * 3 + 1, b.at<u32>(28 + 8 * 3 + 4));  // bank 3, plane 1
    EXPECT_EQ(1, b.at<u8>(104));
    EXPECT_EQ(2, b.at<u8>(105));
    EXPECT_EQ(3, b.at<u8>(106));
    EXPECT_EQ(77u, b.at<u32>(108));
    EXPECT_EQ(0xA5, b.at<u8>(112 + 5));
    EXPECT_EQ(512u, b.at<u32>(128));
    EXPECT_EQ(10560u, b.at<u32>(132));
    EXPECT_EQ(123456789ull, b.at<u64>(136));
    EXPECT_EQ(0xC0FFEEu, b.at<u32>(144));
    EXPECT_EQ(1, b.at<u8>(168));
    EXPECT_EQ(5, b.at<u8>(169));
    EXPECT_EQ(1, b.at<u16>(170));
    EXPECT_EQ(320ull, b.at<u64>(176));
    EXPECT_EQ(0, b.at<u8>(200));
    EXPECT_EQ(0, b.at<u8>(ZMT_EB_HEADER_BYTES - 1));
    const char *why = "x";
    EXPECT_EQ(0, zmt_eb_header_check(b.hdr(), 9, &why));
    EXPECT_EQ(nullptr, why);
    zmt_log_info back;
    // The target starts uninitialised and is compared byte for byte, so the conversion has to fill
    // the whole struct.
    zmt_log_info_from_header(&back, b.hdr());
    EXPECT_EQ(0, memcmp(&b.info, &back, sizeof(back)));
    // An area too small for the header is refused.
    EXPECT_EQ(-EINVAL, zmt_build_eb_header(b.area.data(), 512 + ZMT_EB_HEADER_BYTES - 1, 512, &b.f));
    // Here the area is smaller than even the MAC chunk; a size check that subtracted 512 from 100
    // in u32 would wrap to a huge value and pass.
    EXPECT_EQ(-EINVAL, zmt_build_eb_header(b.area.data(), 100, 512, &b.f));
}

TEST(EbHeader, DamagedHeadersGiveTheirReason) {
    // Damage is written at off bytes from the header, and empty bytes leave it intact, so "read
    // from LEB 10" changes only the LEB asked for. The version rows sit on both sides of each
    // limit: 4 and 5, 1535 and 1536. The LEB 0x10009 row would pass as LEB 9 if the number were
    // cut to 16 bits before the comparison.
    struct Case {
        const char *what;
        u32 off;
        std::vector<u8> bytes;
        u16 leb;
        int rc;
        const char *why;
    } cases[] = {
        {"intact", 0, {}, 9, 0, nullptr},
        {"erased", 0, {0xFF}, 9, -ENODATA, "erased"},
        {"zeroed opcode", 0, {0x00}, 9, -EINVAL, "not an erase-block header"},
        {"data opcode", 0, {0x90}, 9, -EINVAL, "not an erase-block header"},
        {"version 4", 10, {4, 0}, 9, -EINVAL, "unknown header version"},
        {"version 1536", 10, {0x00, 0x06}, 9, -EINVAL, "unknown header version"},
        {"version 5", 10, {5, 0}, 9, 0, nullptr},
        {"version 1535", 10, {0xFF, 0x05}, 9, 0, nullptr},
        {"log id 2", 170, {2, 0}, 9, -EINVAL, "unknown log id"},
        {"log id 0", 170, {0, 0}, 9, -EINVAL, "unknown log id"},
        {"read from LEB 10", 0, {}, 10, -EINVAL, "header of another LEB"},
        {"LBA of LEB 0x10009", 4, {0x09, 0x00, 0xFF, 0xFF}, 9, -EINVAL, "header of another LEB"},
    };
    for (const Case &c : cases) {
        // Built anew for each row, so damage from one row cannot reach the next.
        Built b;
        ASSERT_EQ(0, zmt_build_eb_header(b.area.data(), (u32)b.area.size(), 512, &b.f));
        if (!c.bytes.empty())
            memcpy(b.area.data() + 512 + c.off, c.bytes.data(), c.bytes.size());
        // A non-null start shows that an accepted header resets the reason to null.
        const char *why = "unset";
        EXPECT_EQ(c.rc, zmt_eb_header_check(b.hdr(), c.leb, &why)) << c.what;
        if (c.why)
            EXPECT_STREQ(c.why, why) << c.what;
        else
            EXPECT_EQ(nullptr, why) << c.what;
    }
}

}  // namespace
