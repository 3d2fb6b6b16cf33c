// The header scan on the card model: headers written to LEBs through the
// channel's page programs are read back through its read requests; the scan
// sets each LEB's states, collects the log's info and the relink threads the
// used chain from it. Damaged headers of each kind give their own message
// and result, or are tolerated where one may be.
#include "channel/zmt_leb_info.h"
#include "channel/zmt_whitening.h"
#include "store/log/zmt_log_relink.h"
#include "store/scan/zmt_eb_scan.h"
#include "src/kernel/store/card_log.h"

#include <functional>

namespace {

const auto host_log_has = zmt_test::log_has;
const auto host_log_text = zmt_test::host_log;

constexpr u16 kFirst = 2, kWritten = 6;  // LEBs 2..7 hold headers; 0 and 1 the map
const u64 kSeqs[kWritten] = {5 * 64, 2 * 64, 9 * 64, 1 * 64, 3 * 64, 7 * 64};

zmt_log_info base_info() {
    zmt_log_info i{};
    i.fast_rescan = 1;
    i.log_id = 1;
    i.format_sequence = 3;
    for (u32 k = 0; k < 16; k++)
        i.volume_id[k] = (u8)(0xA0 + k);
    i.sector_size = 512;
    i.capacity = 123456;
    i.format_word = 0x5EED;
    i.persistent_trim = 1;
    i.atomic_writes = 1;
    return i;
}

class EbScan : public zmt_test::CardLog {
protected:
    zmt_log_info info[4];

    // Erases the LEB and writes its header area as an append LEB's opening
    // (the MAC header chunk with a fresh seed, then the header), letting
    // `edit` damage the header first.
    void write_header(u16 leb, u64 seq, const std::function<void(zmt_eb_header *)> &edit = {}) {
        zmt_test::LebImage im;
        im.leb = leb;
        im.bytes.assign(leb_bytes(leb), 0xFF);
        zmt_log_info li = base_info();
        u32 pads[16];
        for (u32 k = 0; k < 16; k++)
            pads[k] = 0x10 + k;
        zmt_eb_header_fields f{};
        f.leb = leb;
        f.header_bytes = H;
        f.erase_count = 40 + leb;
        f.open_time = 0x65000000u + leb;
        f.header_tag = ZMT_EB_HEADER_NO_TAG;
        f.pad_mask = pads;
        f.sequence = seq;
        f.info = &li;
        f.trailer_bytes = T;
        const u32 chunk = ch->geom.ecc_chunk_size;
        ASSERT_EQ(0, zmt_build_eb_header(im.bytes.data(), H, chunk, &f));
        if (edit)
            edit(reinterpret_cast<zmt_eb_header *>(im.bytes.data() + chunk));
        im.cursor = H;
        program(im);
    }
    void write_log() {
        for (u16 k = 0; k < kWritten; k++)
            write_header((u16)(kFirst + k), kSeqs[k]);
    }
    int scan(u32 slots = 4) {
        vmk::log_clear();
        return zmt_read_eb_headers(ch, log.lebs, info, slots, 0);
    }
    u32 func(u16 leb) const { return log.lebs[leb].functional_state.state; }
    u32 proc(u16 leb) const { return log.lebs[leb].process_state.state; }
};

// A written log: every header is read back whole, the states follow the
// map and the media, the info slot carries the format, and the relink
// threads the LEBs by sequence.
TEST_F(EbScan, ScanAndRelinkRebuildTheUsedChain) {
    write_log();
    ASSERT_EQ(0, scan()) << host_log_text();
    EXPECT_EQ(0, ch->format_invalid);
    for (u16 l : {0, 1}) {
        EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, func(l)) << l;
        EXPECT_EQ((u32)ZMT_LEB_PROC_BRICK, proc(l)) << l;
    }
    for (u16 k = 0; k < kWritten; k++) {
        u16 l = (u16)(kFirst + k);
        EXPECT_EQ((u32)ZMT_LEB_FUNC_UNKNOWN, func(l)) << l;
        EXPECT_EQ((u32)ZMT_LEB_PROC_NORMAL, proc(l)) << l;
        EXPECT_EQ(kSeqs[k], log.lebs[l].sequence) << l;
        EXPECT_EQ(3u, log.lebs[l].format_sequence) << l;
        EXPECT_EQ((u32)ZMT_EB_HEADER_VERSION, log.lebs[l].format_version) << l;
        EXPECT_EQ(0x65000000u + l, ch->leb_info[l].last_write_time) << l;
    }
    for (u16 l = kFirst + kWritten; l < ch->geom.num_erase_blocks; l++)
        EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, func(l)) << l;
    zmt_log_info want = base_info();
    EXPECT_EQ(0, memcmp(&want, &info[0], sizeof(want)));
    EXPECT_EQ(0u, info[1].log_id);

    ASSERT_EQ(0, zmt_log_leb_range("zmc3", "log", ch, &log.first_leb, &log.leb_count));
    EXPECT_EQ(kFirst, log.first_leb);
    log.format_sequence = info[0].format_sequence;
    ASSERT_EQ(0, zmt_relink_leb_headers(&log, 0)) << host_log_text();
    std::vector<u16> chain;
    for (u16 l = log.oldest_leb; l != 0xFFFF && chain.size() < 40; l = log.lebs[l].next) {
        EXPECT_EQ((u32)ZMT_LEB_FUNC_CLOSED, func(l)) << l;
        chain.push_back(l);
    }
    EXPECT_EQ((std::vector<u16>{5, 3, 6, 2, 7, 4}), chain);
    EXPECT_EQ(4u, log.append_leb);
    EXPECT_EQ(6u, log.used_count);
}

// A blank card: every LEB outside the map reads as erased, no slot is used,
// and the relink finds an empty log.
TEST_F(EbScan, BlankChannelIsAnEmptyLog) {
    ASSERT_EQ(0, scan()) << host_log_text();
    for (u16 l = kFirst; l < ch->geom.num_erase_blocks; l++)
        EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, func(l)) << l;
    EXPECT_EQ(0u, info[0].log_id);
    EXPECT_EQ(0, zmt_relink_leb_headers(&log, 0));
    EXPECT_EQ(0xFFFF, log.oldest_leb);
    EXPECT_EQ(0u, log.used_count);
}

// An LEB whose map record has no whitening seed is erased whatever its
// media holds: the scan does not read it.
TEST_F(EbScan, LebWithoutSeedReadsAsErased) {
    write_log();
    zmt_leb_reset_whitening_seed(ch, 4);
    ASSERT_EQ(0, zmt_leb_whitening_seed(ch, 4));
    ASSERT_EQ(0, scan()) << host_log_text();
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, func(4));
    EXPECT_EQ((u32)ZMT_LEB_FUNC_UNKNOWN, func(5));
    EXPECT_EQ(0u, info[0].corrupt_headers);
}

// Damaged headers, one kind per row, written over the good log: the scan's
// result, its message, the format-invalid flag and what became of LEB 5.
TEST_F(EbScan, DamagedHeadersGiveTheirError) {
    auto at5 = [this](std::function<void(zmt_eb_header *)> edit) {
        return [this, edit] { write_header(5, kSeqs[3], edit); };
    };
    auto unreadable = [this](std::vector<u16> lebs) {
        return [this, lebs] {
            for (u16 l : lebs)
                ch->lebmap->rec[l].flags |= ZMT_LEB_FLAG_HEADER_BAD;
        };
    };
    struct Case {
        const char *what;
        std::function<void()> damage;
        int rc;
        std::vector<std::string> msgs;
        u8 format_invalid;
        u32 state5;  // 0: not checked
        u32 slots = 4;
    } cases[] = {
        {"bogus opcode", at5([](zmt_eb_header *h) { h->opcode = 0x85; }), -EINVAL,
         {"failed in reading eb headers at EB 5, corrupt eb header (bogus opcode 0x85)"}, 0, 0},
        {"version below 5", at5([](zmt_eb_header *h) { h->version = 4; }), -EBADF,
         {"unsupported format version 4"}, 0, 0},
        {"version above 1535", at5([](zmt_eb_header *h) { h->version = 1536; }), -EBADF,
         {"unsupported format version 1536"}, 0, 0},
        {"log id 2", at5([](zmt_eb_header *h) { h->log_id = 2; }), -EINVAL,
         {"EB 5 has invalid log_id: 2", "at EB 5, corrupt eb header (zmt_match_or_add_log_info failed)"},
         0, 0},
        {"header of another LEB", at5([](zmt_eb_header *h) { h->lba_lo = (u32)(ZMT_SYS_LBA_EB_HEADERS + 9); }),
         -EINVAL, {"EB 5 has EBO number mismatch: 9", "(zmt_match_or_add_log_info failed)"}, 0, 0},
        {"volume id differs", at5([](zmt_eb_header *h) { h->volume_id[3] ^= 1; }), -EINVAL,
         {"eb 5 had volume id mismatch", "Possible incomplete format detected.",
          "(zmt_match_or_add_log_info failed)"},
         0, 0},
        {"sector size differs", at5([](zmt_eb_header *h) { h->sector_size = 4096; }), -EINVAL,
         {"eb 5 had sector size mismatch", "Possible incomplete format detected."}, 0, 0},
        {"capacity differs", at5([](zmt_eb_header *h) { h->capacity++; }), -EINVAL,
         {"eb 5 had capacity mismatch"}, 0, 0},
        {"sparse flag differs", at5([](zmt_eb_header *h) { h->layout_flags |= ZMT_EB_LAYOUT_SPARSE; }),
         -EINVAL, {"eb 5 had sparse format mismatch"}, 0, 0},
        {"cache flag on one LEB", at5([](zmt_eb_header *h) { h->layout_flags |= ZMT_EB_LAYOUT_CACHE; }),
         -EINVAL, {"eb 5 had cache format mismatch"}, 1, 0},
        {"older format sequence", at5([](zmt_eb_header *h) { h->format_sequence = 2; }), 0, {}, 1,
         ZMT_LEB_FUNC_UNKNOWN},
        {"newer format sequence", at5([](zmt_eb_header *h) { h->format_sequence = 4; }), 0, {}, 1,
         ZMT_LEB_FUNC_UNKNOWN},
        {"one header unreadable by its map record", unreadable({5}), 0, {}, 0, ZMT_LEB_FUNC_CORRUPT},
        {"two headers unreadable", unreadable({5, 6}), -EINVAL,
         {"failed in reading eb headers at EB 6, corrupt eb header (read failed)."}, 0,
         ZMT_LEB_FUNC_CORRUPT},
        // The count of unreadable headers survives the first header that
        // fills the slot.
        {"unreadable headers before and after the first good one", unreadable({2, 6}), -EINVAL,
         {"at EB 6, corrupt eb header (read failed)."}, 0, ZMT_LEB_FUNC_UNKNOWN},
        {"no slot for the log", [] {}, -EINVAL,
         {"Too many logs in channel, no room for log id: 1", "at EB 2, too many logs in channel"}, 0, 0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_log();
        c.damage();
        EXPECT_EQ(c.rc, scan(c.slots)) << host_log_text();
        for (const std::string &m : c.msgs)
            EXPECT_TRUE(host_log_has(m)) << m << "\n" << host_log_text();
        EXPECT_EQ(c.format_invalid, ch->format_invalid);
        if (c.state5) {
            EXPECT_EQ(c.state5, func(5));
        }
        if (c.rc == 0) {
            // The scan went on past the damage.
            EXPECT_EQ((u32)ZMT_LEB_FUNC_UNKNOWN, func(7));
            EXPECT_EQ(kSeqs[5], log.lebs[7].sequence);
            EXPECT_EQ(1u, info[0].log_id);
            EXPECT_EQ(c.state5 == ZMT_LEB_FUNC_CORRUPT ? 1u : 0u, info[0].corrupt_headers);
        }
    }
}

// A channel whose pages are smaller than a header area: the scan's buffer
// still holds a whole header-area read.
TEST_F(EbScan, PageSmallerThanTheHeaderArea) {
    write_log();
    ASSERT_LT(4096u, zmt_eb_header_read_bytes(ch));
    ch->geom.page_size = 4096;
    ASSERT_EQ(0, scan()) << host_log_text();
    EXPECT_EQ(kSeqs[5], log.lebs[7].sequence);
    EXPECT_EQ(1u, info[0].log_id);
}

// A newer format takes the slot over; the LEBs keep their own format
// sequences, so the relink finds the older ones foreign.
TEST_F(EbScan, NewerFormatTakesTheSlot) {
    write_log();
    write_header(5, kSeqs[3], [](zmt_eb_header *h) {
        h->format_sequence = 4;
        h->capacity = 99;
    });
    ASSERT_EQ(0, scan()) << host_log_text();
    EXPECT_EQ(1, ch->format_invalid);
    EXPECT_EQ(4u, info[0].format_sequence);
    EXPECT_EQ(99u, info[0].capacity);
    EXPECT_EQ(4u, log.lebs[5].format_sequence);
    EXPECT_EQ(3u, log.lebs[6].format_sequence);
}

}  // namespace
