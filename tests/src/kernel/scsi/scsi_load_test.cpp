// The SCSI unit of an attached, exposed device under load: resets and
// aborts among many outstanding writes, and a detach with commands queued.
// Every command ends; a write that ended GOOD is found when read back, one
// that failed left its blocks as they were or wrote them whole.
#include <gtest/gtest.h>

#include <vmk/scsi.h>
#include <vmk/scsi_initiator.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "src/kernel/datapath/device_fixture.h"

#include "datapath/zmt_attach.h"
#include "kzmt_config.h"
#include "kzmt_storage_if.h"
#include "scsi/zmt_scsi.h"

namespace {

constexpr u32 kRanges = 64;     // outstanding writes, each to its own blocks
constexpr u32 kBlocks = 8;      // blocks a write
constexpr u32 kBlock = 512;

std::vector<u8> rw16(u8 op, u64 lba, u32 n) {
    std::vector<u8> c(16, 0);
    c[0] = op;
    for (int i = 0; i < 8; i++)
        c[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++)
        c[10 + i] = static_cast<u8>(n >> (24 - 8 * i));
    return c;
}

// The bytes of range i written in generation g (0: never written, zeros).
std::vector<u8> range_bytes(u32 i, u32 g) {
    std::vector<u8> b(kBlocks * kBlock, 0);
    if (g == 0)
        return b;
    for (size_t k = 0; k < b.size(); k++)
        b[k] = static_cast<u8>((i * 131 + g * 29 + k * 7 + (k >> 9)) & 0xff);
    return b;
}

struct io {
    vmk::scsi::request r;
    std::atomic<bool> done{false};
    bool refused = false;  // submit refused it: it never reached the driver
};

class ScsiLoad : public zmt_test::DeviceCard {
protected:
    void SetUp() override {
        DeviceCard::SetUp();
        if (HasFatalFailure())
            return;
        enable_unmap = 0;
        zmt_scsi_register_frontend();
        ASSERT_EQ(0, kzmt_init_storage_interface());
        attach(ZMT_ATTACH_EXPOSE);
        possible_.assign(kRanges, std::set<u32>{0});
    }
    void TearDown() override {
        if (dev)
            detach();
        kzmt_teardown_storage_interface();
        zmt_scsi_unregister_frontend();
        DeviceCard::TearDown();
    }

    const vmk::scsi::device_key key_{0, 0};

    // Starts one write of generation g to every range.
    std::vector<std::unique_ptr<io>> start_writes(u32 g) {
        std::vector<std::unique_ptr<io>> ios;
        for (u32 i = 0; i < kRanges; i++) {
            auto w = std::make_unique<io>();
            auto cdb = rw16(0x8a, u64{i} * kBlocks, kBlocks);
            vmk::scsi::prepare(&w->r, cdb.data(), 16, VMK_SCSI_DIR_TO_DEVICE, kBlocks * kBlock);
            auto p = range_bytes(i, g);
            memcpy(w->r.data.data(), p.data(), p.size());
            io *raw = w.get();
            w->r.on_done = [raw](vmk::scsi::request *) { raw->done = true; };
            if (vmk::scsi::submit(key_, &w->r) != 0) {
                w->refused = true;
                w->done = true;
            }
            ios.push_back(std::move(w));
        }
        return ios;
    }

    // Waits for every write with a deadline, then records what each range
    // may hold: the new bytes alone after GOOD, else the old or the new.
    void finish_writes(std::vector<std::unique_ptr<io>> &ios, u32 g) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        for (auto &w : ios) {
            while (!w->done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(w->done) << "a command never ended";
        }
        for (u32 i = 0; i < kRanges; i++) {
            const vmk::scsi::request &r = ios[i]->r;
            if (ios[i]->refused)
                continue;  // the blocks are untouched
            if (r.status() == 0 && r.host_byte() == 0)
                possible_[i] = {g};
            else
                possible_[i].insert(g);
        }
    }

    // Every range holds one of the generations it may hold.
    void check_ranges(const char *when) {
        for (u32 i = 0; i < kRanges; i++) {
            vmk::scsi::request r;
            auto cdb = rw16(0x88, u64{i} * kBlocks, kBlocks);
            vmk::scsi::prepare(&r, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, kBlocks * kBlock);
            ASSERT_EQ(0, vmk::scsi::execute(key_, &r));
            ASSERT_EQ(0u, r.status()) << when << " range " << i;
            bool found = false;
            for (u32 g : possible_[i])
                found = found || r.data == range_bytes(i, g);
            EXPECT_TRUE(found) << when << ": range " << i << " holds bytes of no write it may hold ("
                               << possible_[i].size() << " candidates)";
        }
    }

    std::vector<std::set<u32>> possible_;
};

// Resets and aborts land among 64 outstanding writes, round after round.
TEST_F(ScsiLoad, ResetsAndAbortsUnderLoadEndEveryCommandAndKeepWhatEndedGood) {
    const unsigned ends_before = vmk::scsi::double_ends();
    for (u32 g = 1; g <= 6; g++) {
        SCOPED_TRACE(g);
        auto ios = start_writes(g);
        switch (g % 3) {
        case 0:
            EXPECT_EQ(VMK_SCSI_EH_SUCCESS, vmk::scsi::lun_reset(key_));
            break;
        case 1:
            EXPECT_EQ(VMK_SCSI_EH_SUCCESS, vmk::scsi::target_reset(key_));
            break;
        default:
            for (u32 i = 0; i < kRanges; i += 5) {
                // A command the driver has just completed, whose end has not
                // reached the mid-layer yet, has no record left to abort: the
                // port answers FAILED for it. Any other FAILED is a fault.
                const int rc = vmk::scsi::abort(&ios[i]->r);
                if (rc != VMK_SCSI_EH_SUCCESS) {
                    EXPECT_EQ(nullptr, __atomic_load_n(&ios[i]->r.cmd.host_scribble, __ATOMIC_SEQ_CST))
                        << "abort of range " << i << " answered " << rc << " for a command the driver still holds";
                }
            }
            break;
        }
        finish_writes(ios, g);
        if (HasFatalFailure())
            return;
    }
    check_ranges("after the resets");
    EXPECT_EQ(ends_before, vmk::scsi::double_ends());
}

// A detach while 64 writes are queued or in flight ends every one of them;
// after the device attaches again, what ended GOOD is there.
TEST_F(ScsiLoad, DetachWithQueuedWritesEndsEveryCommandAndReattachKeepsTheData) {
    auto first = start_writes(1);
    finish_writes(first, 1);
    ASSERT_FALSE(HasFatalFailure());
    check_ranges("before the detach");

    auto ios = start_writes(2);
    detach();
    finish_writes(ios, 2);
    ASSERT_FALSE(HasFatalFailure());
    // Nothing reaches a unit that is gone.
    {
        vmk::scsi::request r;
        auto cdb = rw16(0x88, 0, 1);
        vmk::scsi::prepare(&r, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, kBlock);
        const int rc = vmk::scsi::execute(key_, &r);
        EXPECT_TRUE(rc == -ENODEV || r.status() != 0 || r.host_byte() != 0);
    }
    attach(ZMT_ATTACH_EXPOSE);
    check_ranges("after the re-attach");
}

// Aborts and resets race a detach that has commands in flight, round after
// round with a fresh unit each: nothing of the unit is touched after it is
// freed (the address sanitizer watches), every command ends once, every
// abort and reset answers, and what ended GOOD is there after the last
// attach.
TEST_F(ScsiLoad, AbortsAndResetsRacingADetachEndEveryCommandAndTouchNoFreedUnit) {
    const unsigned ends_before = vmk::scsi::double_ends();
    constexpr u32 kRounds = 12;
    for (u32 g = 1; g <= kRounds; g++) {
        SCOPED_TRACE(g);
        auto ios = start_writes(g);
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::atomic<int> bad_answers{0};
        std::thread aborter([&] {
            started++;
            for (u32 n = g; !stop; n += 7) {
                const int rc = vmk::scsi::abort(&ios[n % kRanges]->r);
                if (rc != VMK_SCSI_EH_SUCCESS && rc != VMK_SCSI_EH_FAILED)
                    bad_answers++;
            }
        });
        std::thread resetter([&] {
            started++;
            for (u32 n = 0; !stop; n++) {
                // The unit's device is gone once the detach removed it.
                const int rc = n % 2 ? vmk::scsi::lun_reset(key_) : vmk::scsi::target_reset(key_);
                if (rc != VMK_SCSI_EH_SUCCESS && rc != VMK_SCSI_EH_FAILED && rc != -ENODEV)
                    bad_answers++;
                std::this_thread::yield();
            }
        });
        while (started < 2)
            std::this_thread::yield();
        detach();
        stop = true;
        aborter.join();
        resetter.join();
        EXPECT_EQ(0, bad_answers.load());
        finish_writes(ios, g);
        if (HasFatalFailure())
            return;
        attach(ZMT_ATTACH_EXPOSE);
    }
    check_ranges("after the last attach");
    EXPECT_EQ(ends_before, vmk::scsi::double_ends());
}

}  // namespace
