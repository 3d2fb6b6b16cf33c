// The attach's recovery of a log on the card model: a formatted card, data
// appended through the real log, then a clean detach (the checkpoint loads)
// or a power cut, a forced rescan or an unusable checkpoint (the log is
// rebuilt), each ending with the forward map equal to where every
// acknowledged sector was written.
#include "src/kernel/store/attach_card.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using zmt_test::AttachCard;

std::string line(const char *level, const std::string &text) { return std::string(level) + "zmc7: " + text; }
const char *const kInf = "<6>zmtinf ";
const char *const kErr = "<3>zmterr ";

// Module parameters are globals; each test leaves them as it found them.
struct Limits {
    int rmap, rsort;
    Limits(int rm, int rs) : rmap(rmap_memory_limit_MiB), rsort(rsort_memory_limit_MiB) {
        rmap_memory_limit_MiB = rm;
        rsort_memory_limit_MiB = rs;
    }
    ~Limits() {
        rmap_memory_limit_MiB = rmap;
        rsort_memory_limit_MiB = rsort;
    }
};

class LogScan : public AttachCard {
protected:
    // A fresh format attached, data written and flushed.
    void written(u32 seed, u32 extents) {
        ASSERT_EQ(0, attach()) << zmt_test::host_log();
        write_seeded(seed, extents);
        flush();
    }
    void expect_rebuilt_equal() {
        EXPECT_EQ(0u, dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
        EXPECT_TRUE(ref == mapped()) << ref.size() << " sectors written, " << mapped().size() << " mapped";
        expect_reads_back(5);
    }
};

TEST_F(LogScan, FreshFormatAttachesWithoutBannerAndRefusesNothing) {
    ASSERT_EQ(0, attach(ZMT_ATTACH_CLEAN_ONLY)) << zmt_test::host_log();
    EXPECT_LT(log_at("zmc7: *** unclean"), 0);
    EXPECT_GE(log_at(line(kInf, "Successfully reattached after fresh format.  (AP: ")), 0) << zmt_test::host_log();
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ((u32)ZMT_SCAN_COLLECTOR_NONE, log.scan_collector) << "a fresh format collects nothing";
}

// A power cut after flushed writes: the rebuild through each collector the
// memory limits choose gives the map of every acknowledged sector.
TEST_F(LogScan, PowerCutRebuildsTheMapThroughTheCollectorTheLimitsChoose) {
    struct Case {
        const char *what;
        int rmap, rsort;
        u32 collector;
    } cases[] = {
        {"reverse map", 3100, 0, ZMT_SCAN_COLLECTOR_RMAP},
        {"reverse sort", 0, 100, ZMT_SCAN_COLLECTOR_RSORT},
        {"forward map directly", 0, 0, ZMT_SCAN_COLLECTOR_NONE},
    };
    written(1, 400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Limits lim(c.rmap, c.rsort);
        power_cycle();
        vmk::log_clear();
        ASSERT_EQ(0, attach()) << zmt_test::host_log();
        EXPECT_EQ(c.collector, (u32)log.scan_collector);
        EXPECT_GE(log_at(line(kInf, "*** unclean shutdown detected, re-scanning log. ***")), 0);
        EXPECT_GE(log_at(line(kInf, "Successfully reattached after unclean shutdown.  (AP: ")), 0)
            << zmt_test::host_log();
        expect_rebuilt_equal();
        // More writes after the recovered append point survive the next cut.
        write_seeded(c.collector + 7, 60);
        flush();
    }
}

TEST_F(LogScan, CleanOnlyRefusesAnUncleanLogBeforeAnyBanner) {
    written(2, 50);
    power_cycle();
    vmk::log_clear();
    EXPECT_EQ(-EAGAIN, attach(ZMT_ATTACH_CLEAN_ONLY));
    EXPECT_LT(log_at("***"), 0) << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_CLIENT_ATTACHING, ch->client_state.state) << "refused before the scan began";
}

// A clean detach: the attach loads the checkpoint, prints no banner, and the
// log goes on from the LEB after it; a power cut later rebuilds through the
// checkpoint's metadata packets.
TEST_F(LogScan, CleanDetachLoadsTheCheckpointAndTheLogGoesOn) {
    written(3, 300);
    clean_detach();
    vmk::log_clear();
    ASSERT_EQ(0, attach(ZMT_ATTACH_CLEAN_ONLY)) << zmt_test::host_log();
    EXPECT_NE(0u, dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
    EXPECT_GE(log_at(line(kInf, "Found metadata in EBs ")), 0) << zmt_test::host_log();
    EXPECT_GE(log_at(line(kInf, "setting recovered append point ")), 0);
    EXPECT_LT(log_at("***"), 0);
    EXPECT_LT(log_at(line(kInf, "Metadata scan log returned error")), 0);
    EXPECT_TRUE(ref == mapped()) << ref.size() << " sectors written, " << mapped().size() << " mapped";
    expect_reads_back(5);

    write_seeded(4, 100);
    flush();
    power_cycle();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    expect_rebuilt_equal();
}

// The metadata blocks of the log by key, with their bytes.
std::map<u64, std::vector<u8>> blocks_of(zmt_log *log) {
    std::map<u64, std::vector<u8>> out;
    zmt_mblk_for_each(
        log,
        [](zmt_log *l, zmt_mblk *b, void *arg, int) {
            const u8 *p = static_cast<const u8 *>(zmt_mblk_data(b));
            (*static_cast<std::map<u64, std::vector<u8>> *>(arg))[zmt_mblk_key(b)].assign(p, p + ZMT_MBLK_PAGE);
            zmt_mblk_put(l, b);
            return 0;
        },
        &out);
    return out;
}

// The detach writes every metadata block without waiting for any, many
// more than the channel has requests: each reaches the media, and the
// attach loads every one with the bytes it was saved with.
TEST_F(LogScan, EveryMetadataBlockTheDetachWritesIsLoadedBack) {
    configure = [](zamtrel_channel *c) {
        c->board.default_capacity_mb = 80000;
        c->params.max_requests = 32;
    };
    power_cycle();
    written(11, 1500);
    checkpoint();
    ASSERT_FALSE(HasFatalFailure());
    const std::map<u64, std::vector<u8>> saved = blocks_of(&log);
    ASSERT_GT(saved.size(), (size_t)ch->params.max_requests);
    power_cycle();
    ASSERT_EQ(0, attach(ZMT_ATTACH_CLEAN_ONLY)) << zmt_test::host_log();
    ASSERT_NE(0u, dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
    const std::map<u64, std::vector<u8>> loaded = blocks_of(&log);
    // The forward map's nodes are checked by what they map: the map keeps
    // state of its own in them that the load renews.
    auto map_node = [](u64 key) {
        return key >= ZMT_MDTREE_ID_BASE && key < ZMT_MDTREE_ID_BASE + (ZMT_MDTREE_SYS_END >> 4);
    };
    u32 missing = 0, differ = 0;
    for (const auto &[key, bytes] : saved) {
        auto it = loaded.find(key);
        missing += it == loaded.end();
        differ += it != loaded.end() && !map_node(key) && it->second != bytes;
    }
    EXPECT_EQ(0u, missing) << "of " << saved.size();
    EXPECT_EQ(0u, differ) << "of " << saved.size();
    EXPECT_TRUE(ref == mapped()) << ref.size() << " sectors written, " << mapped().size() << " mapped";
}

// A checkpoint that cannot be used is dropped and the log rebuilt up to the
// checkpoint's note, with the same map.
TEST_F(LogScan, UnusableCheckpointIsRebuiltWithTheSameMap) {
    struct Case {
        const char *what;
        u32 version;
        u64 seq_delta;
        std::string says;
    } cases[] = {
        {"metadata version", ZMT_METADATA_VERSION + 1, 0, line(kInf, "Unable to use metadata version d03, d02. Rebuilding.")},
        {"sequence", ZMT_METADATA_VERSION, 64, "<6>zmtinf Metadata sequence mismatch: eb: "},
    };
    written(5, 200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clean_detach(c.version, c.seq_delta);
        vmk::log_clear();
        ASSERT_EQ(0, attach()) << zmt_test::host_log();
        EXPECT_GE(log_at(c.says), 0) << zmt_test::host_log();
        EXPECT_GE(log_at(line(kInf, "scanning log for metadata checkpoint starting at ")), 0);
        EXPECT_GE(log_at(line(kInf, "*** unclean shutdown detected, re-scanning log. ***")), 0);
        EXPECT_GE(log_at(line(kInf, "Successfully reattached after unclean shutdown.")), 0);
        expect_rebuilt_equal();
        write_seeded(6, 40);
    }
}

TEST_F(LogScan, ForcedRescanRebuildsACleanLog) {
    written(7, 150);
    clean_detach();
    vmk::log_clear();
    ASSERT_EQ(0, attach(ZMT_ATTACH_FORCE_RESCAN)) << zmt_test::host_log();
    const char *banner[] = {
        "***************************************************",
        "*** user requested a forced re-scan of log.     ***",
        "*** this may take several minutes.              ***",
        "***************************************************",
    };
    long at = log_at(line(kInf, banner[0]));
    ASSERT_GE(at, 0) << zmt_test::host_log();
    for (u32 i = 1; i < 4; i++)
        EXPECT_EQ(at + i, log_at(line(kInf, banner[i]), at + 1)) << banner[i];
    EXPECT_LT(log_at(line(kInf, "Found metadata in EBs ")), 0);
    expect_rebuilt_equal();
}

// A log without index lists, so every LEB is scanned through its stream.
class LogScanStream : public LogScan {
protected:
    LogScanStream() { fast_rescan = 0; }
};

TEST_F(LogScanStream, PowerCutRebuildsTheMapFromTheStream) {
    written(11, 400);
    power_cycle();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    EXPECT_EQ(0u, log.info.fast_rescan);
    expect_rebuilt_equal();
}

// The small card with a part of 4 KiB pages, whose page 0 cannot hold the
// LEB map copy whole: the format, the map's load at the next start and the
// attach after a power cut all go through.
class LogScanSmallPages : public LogScan {
protected:
    LogScanSmallPages() {
        const u8 id[5] = {0x2c, 0x68, 0x01, 0xa6, 0x89};
        std::copy(id, id + 5, settings.nand_id.begin());
    }
};

TEST_F(LogScanSmallPages, PowerCutRebuildsTheMap) {
    ASSERT_EQ(4096u, ch->geom.nand_page_data_bytes);
    written(5, 200);
    power_cycle();
    EXPECT_EQ(0, start_rc) << zmt_test::host_log();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    expect_rebuilt_equal();
}

// A power cut while the checkpoint was being written (its last programmed
// page holds metadata blocks): the rebuild ends at the checkpoint's note,
// so none of its metadata is replayed.
TEST_F(LogScanStream, CutCheckpointEndsTheRebuildAtItsNote) {
    written(8, 300);
    checkpoint(ZMT_METADATA_VERSION, kBeforeShutdownNote, 0, false);
    power_cycle();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    EXPECT_GE(log_at(line(kInf, "scanning log for metadata checkpoint starting at ")), 0) << zmt_test::host_log();
    EXPECT_LT(log_at(line(kErr, "Cannot locate metadata checkpoint.")), 0);
    expect_rebuilt_equal();
}

// Cut after the checkpoint's header with the page flushed, the channel's
// index list comes last: the rebuild steps over what there is of it.
TEST_F(LogScan, CheckpointCutAfterItsHeaderIsSteppedOver) {
    written(8, 300);
    checkpoint(ZMT_METADATA_VERSION, kAfterHeader);
    power_cycle();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    expect_rebuilt_equal();
}

TEST_F(LogScan, CacheDeviceIsRefusedWhenAutoAttachIsOff) {
    written(10, 20);
    power_cycle();
    cache_device = true;
    vmk::log_clear();
    EXPECT_EQ(-EAGAIN, attach(ZMT_ATTACH_REFUSE_CACHE));
    EXPECT_GE(log_at(line(kInf, "Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). "
                                "Rebinding will be necessary to reestablish this cache instance.")),
              0)
        << zmt_test::host_log();
    EXPECT_LT(log_at("***"), 0);
}

}  // namespace

namespace {

// The sequence check of a checkpoint's LEBs over a used chain laid out in
// memory: 5 -> 9 -> 2 -> 7 with sequences 64 apart, LEB 9 broken on request.
struct MdSequence : ::testing::Test {
    zmt_log log{};
    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_log_lebs_create(&log, 12));
        const u16 chain[] = {5, 9, 2, 7};
        for (u32 i = 0; i < 4; i++) {
            log.lebs[chain[i]].sequence = 128 + 64 * i;
            log.lebs[chain[i]].next = i + 1 < 4 ? chain[i + 1] : (u16)ZMT_NO_LEB;
        }
    }
    void TearDown() override {
        zmt_log_lebs_destroy(&log);
        izmt_cleanup_memory();
    }
};

TEST_F(MdSequence, FollowsTheChainFromStartToEnd) {
    struct Case {
        const char *what;
        u16 start, end;
        u64 expected, seq9;
        int rc;
        const char *says;
    } cases[] = {
        {"start is end", 9, 9, 192, 192, 0, nullptr},
        {"chain to end", 5, 7, 128, 192, 0, nullptr},
        {"chain ends before end", 2, 11, 256, 192, 0, nullptr},
        {"start outside the channel", 12, 7, 128, 192, -EINVAL, "<6>zmtinf Invalid start eb: 12"},
        {"start's sequence", 5, 7, 64, 192, -EAGAIN,
         "<6>zmtinf Metadata sequence mismatch: eb: 5 128 != 64 start: 5 end: 7"},
        {"a later LEB's sequence", 5, 7, 128, 193, -EAGAIN,
         "<6>zmtinf Metadata sequence mismatch: eb: 9 193 != 192 start: 5 end: 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmk::log_clear();
        log.lebs[9].sequence = c.seq9;
        EXPECT_EQ(c.rc, zmt_log_check_md_sequence(&log, c.start, c.end, c.expected));
        if (c.says) {
            EXPECT_GE(vmk::log_find(c.says), 0) << zmt_test::host_log();
        }
    }
}

}  // namespace

namespace {

// A reclaim of the oldest LEB cut short after its first erase note: the
// attach erases that LEB again and still rebuilds every LEB after it.
TEST_F(LogScan, EraseCutShortInTheOldestLebIsFinished) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    const u16 oldest = log.oldest_leb;
    const u32 per = zmt_log_eb_data_packets(&log, oldest);
    // The oldest LEB ends up holding only copies written again later.
    for (u32 pass = 0; pass < 2; pass++)
        for (u32 at = 0; at < per + 64; at += 64)
            write(at, 64);
    flush();
    ASSERT_NE(oldest, log.append_leb);
    ASSERT_EQ(0, zmt_log_write_erase_note(&log, oldest, 1, 22)) << zmt_test::host_log();
    flush();
    power_cycle();
    vmk::log_clear();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    EXPECT_GE(log_at(line(kInf, "re-erasing partially erased EB " + std::to_string(oldest))), 0)
        << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[oldest].functional_state.state);
    EXPECT_EQ(0u, log.info.corrupt_headers);
    expect_rebuilt_equal();
}

}  // namespace

namespace {

// The attach stands in for a block device's: the recovered log keeps the EB
// notes it writes live and remembers where each landed; a detach leaves
// the channel without a client.
TEST_F(LogScan, AttachedLogKeepsItsEbNotesLive) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    const u16 leb = log.oldest_leb;
    ASSERT_EQ(0, zmt_log_write_eb_note(&log, leb, 0, ZMT_APPEND_FLUSH)) << zmt_test::host_log();
    zmt_request_position at{};
    brevon_get_last_append_position(ch, &at);
    const u32 H = ch->eb_layout.leading_bytes, P = ch->eb_layout.packet_stride;
    const u32 packet = (at.position - H) / P - 1;  // the position after the note
    EXPECT_EQ(1, zmt_vbm_test(&log, at.leb, packet));
    EXPECT_EQ(16 + (u64)log.addr_stride * at.leb + packet, log.lebs[leb].eb_note_addr);
    down();
    EXPECT_EQ((u32)ZMT_CLIENT_KIND_NONE, ch->client_kind);
}

}  // namespace
