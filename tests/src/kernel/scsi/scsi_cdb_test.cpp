// The SCSI command emulation over a fixture unit (capacity 1000 blocks of
// 512 bytes) on an attached device, reached through the host's mid-layer
// and the host port as the hypervisor reaches it: every emulated answer and
// sense row, with and without enable_unmap, media reads and writes, and the
// decoded INQUIRY, VPD and sense data cross-checked by sg3_utils.
#include <gtest/gtest.h>

#include <vmk/dma.h>
#include <vmk/heap.h>
#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/scsi.h>
#include <vmk/scsi_initiator.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator hooks (its runtime defines them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/kernel/datapath/device_fixture.h"
#include "support/tool_process.h"

#include "card/faults.h"
#include "kzmt_config.h"
#include "kzmt_storage_if.h"
#include "scsi/zmt_scsi.h"

namespace {

constexpr u32 kTid = 7;
const u64 kAbortWaitUsecs = zmt_scsi_abort_wait_usecs;
const u8 kUuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

class ScsiUnit : public zmt_test::DeviceCard {
protected:
    void SetUp() override {
        DeviceCard::SetUp();
        if (HasFatalFailure())
            return;
        enable_unmap = 0;
        zmt_scsi_register_frontend();
        ASSERT_EQ(0, kzmt_init_storage_interface());
        attach();
        ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 1000, 0, "zmc7", "SER123", kUuid, nullptr));
    }
    void TearDown() override {
        if (dev) {
            kzmt_scsi_lu_hide(dev);
            kzmt_scsi_lu_destroy(dev);
        }
        kzmt_teardown_storage_interface();
        kzmt_storage_set_frontend(nullptr);
        enable_unmap = 0;
        zmt_scsi_abort_wait_usecs = kAbortWaitUsecs;
        DeviceCard::TearDown();
    }
    struct result {
        u32 status;
        u32 host_byte;
        u8 key, asc, ascq;
        std::vector<u8> data;
    };
    result run(const std::vector<u8> &cdb, u32 dir, u32 length, const std::vector<u8> &out = {}) {
        vmk::scsi::request r;
        vmk::scsi::prepare(&r, cdb.data(), static_cast<u32>(cdb.size()), dir, length);
        if (!out.empty())
            memcpy(r.data.data(), out.data(), out.size());
        EXPECT_EQ(0, vmk::scsi::execute({kTid, 0}, &r));
        result res{r.status(), r.host_byte(), 0, 0, 0, {}};
        if (res.status == 2) {
            res.key = r.cmd.sense_buffer[2] & 0x0f;
            res.asc = r.cmd.sense_buffer[12];
            res.ascq = r.cmd.sense_buffer[13];
            sense_ = std::vector<u8>(r.cmd.sense_buffer, r.cmd.sense_buffer + 18);
        }
        res.data.assign(r.data.begin(), r.data.begin() + r.transferred());
        return res;
    }
    // run(), but a command that does not end within a minute ends the test
    // program with a report instead of hanging it.
    result run_bounded(const char *name, const std::vector<u8> &cdb, u32 dir, u32 length,
                       const std::vector<u8> &out = {}) {
        std::atomic<bool> done{false};
        result res{};
        std::thread t([&] {
            res = run(cdb, dir, length, out);
            done = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) {
            std::fprintf(stderr, "%s did not end\n", name);
            std::fflush(stderr);
            std::_Exit(1);
        }
        t.join();
        return res;
    }
    // The unit's SCSI device at the mid-layer, bound by a first command.
    vmk_scsi_device *unit_device() {
        vmk::scsi::request probe;
        const u8 tur[6] = {0, 0, 0, 0, 0, 0};
        vmk::scsi::prepare(&probe, tur, 6, VMK_SCSI_DIR_NONE, 0);
        EXPECT_EQ(0, vmk::scsi::execute({kTid, 0}, &probe));
        return probe.cmd.device;
    }
    // Hands a command built by the test to the port's queue-command entry
    // on sdev, as the mid-layer does, and waits for its end; false when
    // queue-command refused it or it did not end within a minute.
    static bool queue_at_port(vmk_scsi_device *sdev, vmk_scsi_cmnd *cmd) {
        static std::mutex m;
        static std::condition_variable cv;
        static std::vector<vmk_scsi_cmnd *> ended;
        cmd->device = sdev;
        const int rc = sdev->host->hostt->queuecommand(cmd, [](vmk_scsi_cmnd *c) {
            std::lock_guard<std::mutex> g(m);
            ended.push_back(c);
            cv.notify_all();
        });
        EXPECT_EQ(0, rc);
        if (rc)
            return false;
        std::unique_lock<std::mutex> g(m);
        auto it = ended.end();
        if (!cv.wait_for(g, std::chrono::seconds(60), [&] {
                it = std::find(ended.begin(), ended.end(), cmd);
                return it != ended.end();
            }))
            return false;
        ended.erase(it);
        return true;
    }
    std::vector<u8> sense_;
};

std::vector<u8> be_bytes(u64 v, int n) {
    std::vector<u8> b(n);
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        b[i] = static_cast<u8>(v);
    return b;
}

std::vector<u8> rw16(u8 op, u64 lba, u32 n) {
    std::vector<u8> c = {op, 0};
    auto l = be_bytes(lba, 8), k = be_bytes(n, 4);
    c.insert(c.end(), l.begin(), l.end());
    c.insert(c.end(), k.begin(), k.end());
    c.push_back(0);
    c.push_back(0);
    return c;
}

struct cdb_case {
    const char *name;
    int unmap;                 // enable_unmap for this row
    std::vector<u8> cdb;
    u32 alloc;                 // data-in room
    u32 status;
    u8 key, asc, ascq;
    u32 host_byte;
    std::vector<u8> prefix;    // expected first data bytes
    int length;                // expected data length, -1 not checked
};

TEST_F(ScsiUnit, EveryEmulatedAnswerAndSenseRow) {
    const std::vector<cdb_case> cases = {
        {"TEST UNIT READY", 0, {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"REQUEST SENSE of 4 bytes", 0, {0x03, 0, 0, 0, 4, 0}, 64, 0, 0, 0, 0, 0, {0x70, 0, 0, 0}, 4},
        {"FORMAT UNIT does nothing", 0, {0x04, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"RESERVE(6)", 0, {0x16, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"RELEASE(6)", 0, {0x17, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"START STOP UNIT", 0, {0x1B, 0, 0, 0, 1, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"INQUIRY of 5 bytes", 0, {0x12, 0, 0, 0, 5, 0}, 255, 0, 0, 0, 0, 0, {0, 0, 5, 0, 0x1F}, 5},
        {"INQUIRY standard", 0, {0x12, 0, 0, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0, 5, 0, 0x1F, 0, 0, 2, 'Z', 'A', 'M', 'T', 'R', 'E', 'L', ' ', 'B', 'R', 'E', 'V', 'O', 'N',
          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'v', '1', '.', '0'}, 36},
        {"VPD supported pages", 0, {0x12, 1, 0x00, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0, 0, 6, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1}, 10},
        {"VPD supported pages with unmap", 1, {0x12, 1, 0x00, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0, 0, 7, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2}, 11},
        {"VPD serial number", 0, {0x12, 1, 0x80, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0x80, 0, 6, 'S', 'E', 'R', '1', '2', '3'}, 10},
        {"VPD device identification", 0, {0x12, 1, 0x83, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0x83, 0, 20, 1, 2, 0, 16, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x02, 0x5A, 0x4D,
          0x1b, 0x1c, 0x1d, 0x1e, 0x1f}, 24},
        {"VPD extended inquiry", 0, {0x12, 1, 0x86, 0, 255, 0}, 255, 0, 0, 0, 0, 0, {0, 0x86, 0, 60, 0, 1}, 64},
        // The maximum transfer length: 2048 blocks of 512 bytes, the host's 1 MiB.
        {"VPD block limits", 0, {0x12, 1, 0xB0, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0xB0, 0, 60, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
        {"VPD block limits with unmap", 1, {0x12, 1, 0xB0, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0xB0, 0, 60, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0, 0, 0, 0}, 64},
        {"VPD block device characteristics", 0, {0x12, 1, 0xB1, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0xB1, 0, 60, 0, 1}, 64},
        {"VPD provisioning with unmap", 1, {0x12, 1, 0xB2, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {0, 0xB2, 0, 4, 0, 0x82, 0, 0}, 8},
        {"VPD provisioning without unmap", 0, {0x12, 1, 0xB2, 0, 255, 0}, 255, 2, 5, 0x24, 0, 3, {}, 0},
        {"VPD page unknown", 0, {0x12, 1, 0x55, 0, 255, 0}, 255, 2, 5, 0x24, 0, 3, {}, 0},
        {"MODE SENSE all pages", 0, {0x1A, 0, 0x3F, 0, 255, 0}, 255, 0, 0, 0, 0, 0, {51, 0, 0, 0, 0x08, 0x12}, 52},
        {"MODE SENSE caching subpage 1", 0, {0x1A, 0, 0x08, 1, 255, 0}, 255, 2, 5, 0x24, 0, 3, {}, 0},
        {"MODE SENSE control changeable", 0, {0x1A, 0, 0x4A, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {15, 0, 0, 0, 0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
        {"MODE SENSE control current", 0, {0x1A, 0, 0x0A, 0, 255, 0}, 255, 0, 0, 0, 0, 0,
         {15, 0, 0, 0, 0x0A, 0x0A, 0x02, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 16},
        {"MODE SENSE provisioning", 0, {0x1A, 0, 0x1C, 2, 255, 0}, 255, 0, 0, 0, 0, 0,
         {19, 0, 0, 0, 0x5C, 0x02, 0x00, 0x0C, 0x01}, 20},
        {"MODE SENSE provisioning changeable", 0, {0x1A, 0, 0x5C, 2, 255, 0}, 255, 0, 0, 0, 0, 0,
         {19, 0, 0, 0, 0x5C, 0x02, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20},
        {"MODE SENSE header only", 0, {0x1A, 0, 0x00, 0, 255, 0}, 255, 0, 0, 0, 0, 0, {3, 0, 0, 0}, 4},
        {"READ CAPACITY(10)", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0, 0, 0, 0,
         {0, 0, 0x03, 0xE7, 0, 0, 2, 0}, 8},
        {"READ CAPACITY(16)", 0, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 0, 0, 0, 0, 0,
         {0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0, 0, 0, 0, 0}, 16},
        {"READ CAPACITY(16) with unmap", 1, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, 0, 0,
         0, 0, 0, {0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0, 0, 0, 0x80, 0}, 16},
        {"REPORT LUNS of 16 bytes", 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 0, 0, 0, 0, 0,
         {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
        {"REPORT LUNS select 1", 0, {0xA0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 2, 5, 0x24, 0, 3, {}, 0},
        {"SEND DIAGNOSTIC self-test of a channel without its card", 0, {0x1D, 0x04, 0, 0, 0, 0}, 0, 2, 4,
         0x3E, 0x03, 4, {}, 0},
        {"SEND DIAGNOSTIC other", 0, {0x1D, 0x00, 0, 0, 0, 0}, 0, 2, 5, 0x24, 0, 3, {}, 0},
        {"SEND DIAGNOSTIC with a parameter list", 0, {0x1D, 0x04, 0, 0, 8, 0}, 0, 2, 5, 0x24, 0, 3, {}, 0},
        {"SYNCHRONIZE CACHE(10)", 0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 3, {}, 0},
        {"MODE SENSE(10)", 0, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 255, 2, 5, 0x20, 0, 3, {}, 0},
        {"SERVICE ACTION IN with reserved bits", 0, {0x9E, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         32, 2, 5, 0x20, 0, 3, {}, 0},
        {"UNMAP without unmap", 0, {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 3, {}, 0},
        {"GET LBA STATUS without unmap", 0, {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0}, 24, 2, 5,
         0x20, 0, 3, {}, 0},
        {"READ(10) of the last block", 0, {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 1, 0}, 512, 0, 0, 0, 0, 0, {}, 512},
        {"READ(10) past the end", 0, {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, 1024, 2, 5, 0x21, 0, 3, {}, 0},
        {"READ(6) of no blocks", 0, {0x08, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"WRITE(6) beyond 24 bits", 0, {0x0A, 0xFF, 0xFF, 0xFF, 1, 0}, 512, 2, 5, 0x21, 0, 3, {}, 0},
        {"READ(12) past the end", 0, {0xA8, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0}, 512, 2, 5, 0x21, 0, 3, {}, 0},
        {"READ(16) wrapping", 0, rw16(0x88, ~0ull, 2), 1024, 2, 5, 0x21, 0, 3, {}, 0},
        {"UNMAP of no parameters", 1, {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, {}, 0},
        {"GET LBA STATUS of a never written unit", 1, {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0},
         24, 0, 0, 0, 0, 0, {0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 2, 0, 0, 0},
         24},
        {"GET LBA STATUS with room for the header only", 1,
         {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 0, 0, 0, 0, 0, {0, 0, 0, 0x14}, 8},
        {"GET LBA STATUS at the end", 1, {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 24, 0, 0}, 24, 2, 5,
         0x21, 0, 3, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        enable_unmap = c.unmap;
        result r = run(c.cdb, c.alloc ? VMK_SCSI_DIR_FROM_DEVICE : VMK_SCSI_DIR_NONE, c.alloc);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.host_byte, r.host_byte);
        if (c.status == 2) {
            EXPECT_EQ(c.key, r.key);
            EXPECT_EQ(c.asc, r.asc);
            EXPECT_EQ(c.ascq, r.ascq);
            EXPECT_EQ(std::vector<u8>({0x70, 0, c.key, 0, 0, 0, 0, 10}),
                      std::vector<u8>(sense_.begin(), sense_.begin() + 8));
        }
        // A command that did not end GOOD moved no data of meaning.
        if (c.length >= 0 && c.status == 0) {
            EXPECT_EQ(static_cast<size_t>(c.length), r.data.size());
        }
        ASSERT_GE(r.data.size(), c.prefix.size());
        EXPECT_EQ(c.prefix, std::vector<u8>(r.data.begin(), r.data.begin() + c.prefix.size()));
    }
}

// A READ or WRITE whose data buffer cannot carry the blocks its CDB moves
// is refused as INVALID FIELD IN CDB before any media work, and the blocks
// keep their bytes: a buffer shorter than the transfer (before, the bio ran
// and the command ended as a media error), and a buffer mapped the other way
// or not at all (before, a READ with a data-out buffer ended GOOD with the
// initiator's own bytes, and a WRITE with a data-in buffer hung the card's
// DMA until the watchdog failed the channel and the device).
TEST_F(ScsiUnit, ADataBufferThatCannotCarryTheTransferIsRefusedBeforeAnyMediaWork) {
    const std::vector<u8> old_bytes(4096, 0x5a);
    ASSERT_EQ(0u, run(rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE, 4096, old_bytes).status);
    ASSERT_EQ(0, bio_io(KZMT_BIO_FLUSH, 0, 0, nullptr, KZMT_BIO_FUA));
    const std::vector<u8> rw10_read = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    const std::vector<u8> rw10_write = {0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    struct refused_case {
        const char *name;
        std::vector<u8> cdb;
        u32 dir;
        u32 length;
    } cases[] = {
        {"WRITE(16), short buffer", rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE, 512},
        {"READ(16), short buffer", rw16(0x88, 0, 8), VMK_SCSI_DIR_FROM_DEVICE, 512},
        {"WRITE(16), data-in buffer", rw16(0x8A, 0, 8), VMK_SCSI_DIR_FROM_DEVICE, 4096},
        {"WRITE(10), no direction", rw10_write, VMK_SCSI_DIR_NONE, 4096},
        {"READ(16), data-out buffer", rw16(0x88, 0, 8), VMK_SCSI_DIR_TO_DEVICE, 4096},
        {"READ(10), no direction", rw10_read, VMK_SCSI_DIR_NONE, 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        result r = run_bounded(c.name, c.cdb, c.dir, c.length, std::vector<u8>(c.length, 0xa5));
        EXPECT_EQ(2u, r.status);
        EXPECT_EQ(0x05, r.key);
        EXPECT_EQ(0x24, r.asc);
        EXPECT_EQ(0x00, r.ascq);
        EXPECT_EQ(3u, r.host_byte);
    }
    result back = run(rw16(0x88, 0, 8), VMK_SCSI_DIR_FROM_DEVICE, 4096);
    EXPECT_EQ(0u, back.status);
    EXPECT_EQ(0u, back.host_byte);
    EXPECT_EQ(old_bytes, back.data);
}

// The host's transfer limit (2048 sectors of 512 bytes) is the data path's
// limit of one bio: a longer READ or WRITE never reaches the unit. Before,
// the mid-layer passed it on and it ended as a media error.
TEST_F(ScsiUnit, TransfersPastTheHostsLimitNeverReachTheUnit) {
    kzmt_scsi_lu_hide(dev);
    kzmt_scsi_lu_destroy(dev);
    ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 4096, 0, "zmc7", "SER123", kUuid, nullptr));
    const std::vector<u8> data(2048 * 512, 0x6b);
    EXPECT_EQ(0u, run(rw16(0x8A, 0, 2048), VMK_SCSI_DIR_TO_DEVICE, 2048 * 512, data).status);
    struct big_case {
        const char *name;
        u8 op;
        u32 dir;
    } cases[] = {{"WRITE(16)", 0x8A, VMK_SCSI_DIR_TO_DEVICE}, {"READ(16)", 0x88, VMK_SCSI_DIR_FROM_DEVICE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vmk::scsi::request r;
        const std::vector<u8> cdb = rw16(c.op, 0, 2049);
        vmk::scsi::prepare(&r, cdb.data(), 16, c.dir, 2049 * 512);
        const int rc = vmk::scsi::execute({kTid, 0}, &r);
        EXPECT_EQ(-EINVAL, rc) << "status " << r.status() << " host byte " << r.host_byte() << " sense key "
                               << (r.cmd.sense_buffer[2] & 0x0f);
    }
    EXPECT_EQ(data, run(rw16(0x88, 0, 2048), VMK_SCSI_DIR_FROM_DEVICE, 2048 * 512).data);
}

// Units whose device has the smallest request pool.
class ScsiUnitSmallPool : public ScsiUnit {
protected:
    ScsiUnitSmallPool() { max_requests = 1024; }
};

// A command answered host-busy because its response buffer cannot be had
// gives its bio back each time: more refusals than the pool holds leave
// the command, and the next one, to end GOOD once memory comes back.
TEST_F(ScsiUnitSmallPool, HostBusyAnswersKeepNoRequestOfThePool) {
    const std::vector<u8> report_luns = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
    // The first allocation is the mid-layer's data buffer; then the
    // response buffer fails on every try, 1100 times.
    vmk::mem_inject_fault(vmk::MemFault::kmalloc, 1, 1100);
    result r = run_bounded("REPORT LUNS after 1100 refusals", report_luns, VMK_SCSI_DIR_FROM_DEVICE, 16);
    vmk::mem_clear_faults();
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(0u, r.host_byte);
    EXPECT_EQ(16u, r.data.size());
    r = run_bounded("TEST UNIT READY after them", {0, 0, 0, 0, 0, 0}, VMK_SCSI_DIR_NONE, 0);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(0u, r.host_byte);
}

// A unit whose card stalls its ring: a read stays in flight until the card
// goes on.
class ScsiUnitStalled : public ScsiUnit {
protected:
    void SetUp() override {
        ScsiUnit::SetUp();
        if (HasFatalFailure())
            return;
        lu_ = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
        ASSERT_NE(nullptr, lu_);
        // A read of blocks on the media, whatever else holds them, waits for
        // the stalled card; one that ends at once anyway (served without the
        // card) is tried again.
        for (int attempt = 0; attempt < 5; attempt++) {
            ASSERT_EQ(0u, run(rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE, 4096, std::vector<u8>(4096, 0x5a)).status);
            ASSERT_EQ(0, bio_io(KZMT_BIO_FLUSH, 0, 0, nullptr, KZMT_BIO_FUA));
            slot->card->faults().set_ring_stalled(true);
            read_done_ = false;
            auto cdb = rw16(0x88, 0, 8);
            vmk::scsi::prepare(&read_, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, 4096);
            read_.on_done = [this](vmk::scsi::request *) { read_done_ = true; };
            ASSERT_EQ(0, vmk::scsi::submit({kTid, 0}, &read_));
            submitted_ = true;
            ASSERT_TRUE(wait_for([&] { return lu_->inflight.next != &lu_->inflight || read_done_.load(); }))
                << "the read never left the queue";
            record_ = static_cast<kzmt_scsi_cmd *>(__atomic_load_n(&read_.cmd.host_scribble, __ATOMIC_SEQ_CST));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (record_ && !read_done_)
                return;
            slot->card->faults().set_ring_stalled(false);
            ASSERT_TRUE(wait_for([&] { return read_done_.load(); })) << "the read never ended";
        }
        FAIL() << "no read stayed in flight while the card was stalled";
    }
    void TearDown() override {
        slot->card->faults().set_ring_stalled(false);
        if (submitted_) {
            EXPECT_TRUE(wait_for([&] { return read_done_.load(); })) << "the read never ended";
        }
        ScsiUnit::TearDown();
    }
    // Polls cond under the unit's submit lock, for at most a minute.
    template <typename F> bool wait_for(F cond) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            zamtrel_spin_lock_irqsave(&lu_->submit_lock);
            const bool met = cond();
            zamtrel_spin_unlock_irqrestore(&lu_->submit_lock);
            if (met || std::chrono::steady_clock::now() > limit)
                return met;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Runs fn on a thread; false when it is not back within a minute (the
    // card then goes on so that it ends).
    template <typename F> bool returns(F fn) {
        std::atomic<bool> back{false};
        std::thread t([&] {
            fn();
            back = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!back && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool in_time = back;
        slot->card->faults().set_ring_stalled(false);
        t.join();
        return in_time;
    }
    kzmt_scsi_lu *lu_ = nullptr;
    kzmt_scsi_cmd *record_ = nullptr;
    vmk::scsi::request read_;
    std::atomic<bool> read_done_{false};
    bool submitted_ = false;
};

// A LUN reset that comes while another abort waits for an in-flight read
// answers only once that read's end has reached the mid-layer, as ABORTED
// COMMAND; before, the reset skipped the command the other abort had
// marked and answered at once, and a detach after it freed the unit under
// the live read.
TEST_F(ScsiUnitStalled, ResetWaitsForACommandAnotherAbortHasMarked) {
    std::atomic<int> abort_rc{0};
    std::thread aborter([&] { abort_rc = vmk::scsi::abort(&read_); });
    if (!wait_for([&] { return record_->abort_mark != nullptr || read_done_.load(); }) || read_done_) {
        slot->card->faults().set_ring_stalled(false);
        aborter.join();
        FAIL() << "the read was not held in flight for its abort (ended: " << read_done_.load() << ", status "
               << read_.status() << ", host byte " << read_.host_byte() << ")";
    }
    std::atomic<bool> reset_back{false}, read_done_at_reset{false};
    std::atomic<int> reset_rc{0};
    std::thread resetter([&] {
        reset_rc = vmk::scsi::lun_reset({kTid, 0});
        read_done_at_reset = read_done_.load();
        reset_back = true;
    });
    // A reset that does not wait answers within microseconds; give it time
    // to show, then let the card go on.
    for (int i = 0; i < 1000 && !reset_back; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    slot->card->faults().set_ring_stalled(false);
    resetter.join();
    aborter.join();
    EXPECT_TRUE(read_done_at_reset) << "the reset answered while the read was in flight";
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, reset_rc.load());
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, abort_rc.load());
    ASSERT_TRUE(read_done_);
    EXPECT_EQ(2u, read_.status());
    EXPECT_EQ(0x0b, read_.cmd.sense_buffer[2] & 0x0f);
    EXPECT_EQ(3u, read_.host_byte());
}

// An abort waiting for its command's end keeps the unit alive: a detach
// that takes the unit down meanwhile frees it only after the abort is back
// from its wait, whichever of the two the command's end wakes first (which
// one does is the scheduler's choice: several rounds, a fresh unit each).
class ScsiUnitStalledRounds : public ScsiUnitStalled, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Rounds, ScsiUnitStalledRounds, ::testing::Range(0, 8));
TEST_P(ScsiUnitStalledRounds, AnAbortWaitingForItsCommandKeepsTheUnitUntilItIsBack) {
    std::atomic<int> abort_rc{-1};
    std::thread aborter([&] { abort_rc = vmk::scsi::abort(&read_); });
    if (!wait_for([&] { return record_->abort_mark != nullptr || read_done_.load(); }) || read_done_) {
        slot->card->faults().set_ring_stalled(false);
        aborter.join();
        FAIL() << "the read was not held in flight for its abort";
    }
    std::thread destroyer([&] {
        kzmt_scsi_lu_hide(dev);
        kzmt_scsi_lu_destroy(dev);
    });
    // Both now wait for the read; let the card go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    slot->card->faults().set_ring_stalled(false);
    destroyer.join();
    aborter.join();
    submitted_ = false;   // the unit is gone: nothing of it is left to wait on
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, abort_rc.load());
    ASSERT_TRUE(read_done_);
    EXPECT_EQ(2u, read_.status());
}

// An abort or reset whose command does not end within the bound answers
// FAILED (the mid-layer escalates) instead of waiting for ever; the command
// still ends, as ABORTED COMMAND, once the card goes on.
TEST_F(ScsiUnitStalled, AbortsAndResetsAnswerFailedPastTheirBound) {
    zmt_scsi_abort_wait_usecs = 100 * 1000;
    struct eh_case {
        const char *name;
        std::function<int()> fn;
    } cases[] = {
        {"abort", [&] { return vmk::scsi::abort(&read_); }},
        {"LUN reset", [] { return vmk::scsi::lun_reset({kTid, 0}); }},
        {"target reset", [] { return vmk::scsi::target_reset({kTid, 0}); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        std::atomic<bool> back{false};
        std::thread t([&] {
            rc = c.fn();
            back = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!back && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool in_time = back;
        if (!in_time)
            slot->card->faults().set_ring_stalled(false);
        t.join();
        ASSERT_TRUE(in_time) << "the wait has no bound";
        EXPECT_EQ(VMK_SCSI_EH_FAILED, rc);
        EXPECT_FALSE(read_done_);
    }
    slot->card->faults().set_ring_stalled(false);
    ASSERT_TRUE(wait_for([&] { return read_done_.load(); }));
    EXPECT_EQ(2u, read_.status());
    EXPECT_EQ(0x0b, read_.cmd.sense_buffer[2] & 0x0f);
}

// The host reset is the mid-layer's last step: past it, a mid-layer ends
// the commands itself and takes their buffers back. So it answers only once
// its commands have ended, also past the bound after which an abort gives
// up; until then the read stays outstanding with its buffer mapped.
TEST_F(ScsiUnitStalled, AHostResetAnswersOnlyOnceEveryCommandHasEnded) {
    zmt_scsi_abort_wait_usecs = 100 * 1000;
    EXPECT_EQ(VMK_SCSI_EH_FAILED, vmk::scsi::abort(&read_));
    EXPECT_FALSE(read_done_);
    EXPECT_NE(nullptr, read_.host_buf) << "the buffer of a read still at the card went back";
    std::atomic<bool> reset_back{false}, done_at_reset{false};
    std::atomic<int> reset_rc{-1};
    std::thread resetter([&] {
        reset_rc = vmk::scsi::host_reset({kTid, 0});
        done_at_reset = read_done_.load();
        reset_back = true;
    });
    // A reset bounded like the others answers within the bound; give it
    // ten times that to show, then let the card go on.
    for (int i = 0; i < 1000 && !reset_back; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool back_early = reset_back;
    slot->card->faults().set_ring_stalled(false);
    resetter.join();
    EXPECT_FALSE(back_early) << "the host reset answered while the read was at the card";
    EXPECT_TRUE(done_at_reset);
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, reset_rc.load());
    ASSERT_TRUE(wait_for([&] { return read_done_.load(); }));
    EXPECT_EQ(2u, read_.status());
    EXPECT_EQ(0x0b, read_.cmd.sense_buffer[2] & 0x0f);
}

// A detach whose command outstays the abort bound reports that once and
// still waits for it: nothing of the unit goes while its read is at the
// card.
TEST_F(ScsiUnitStalled, ADetachPastTheBoundIsReportedOnceAndStillWaits) {
    zmt_scsi_abort_wait_usecs = 100 * 1000;
    const std::string text = "SCSI unit timed out waiting for 1 command(s) to end";
    auto reports = [&] {
        int n = 0;
        for (const std::string &l : vmk::log_lines())
            if (l.find(text) != std::string::npos)
                n++;
        return n;
    };
    std::atomic<bool> back{false};
    std::thread destroyer([&] {
        kzmt_scsi_lu_hide(dev);
        kzmt_scsi_lu_destroy(dev);
        back = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports() == 0 && !back && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Well past the bound: still one report, and still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int lines = reports();
    const bool back_early = back;
    slot->card->faults().set_ring_stalled(false);
    destroyer.join();
    submitted_ = false;  // the unit is gone: nothing of it is left to wait on
    EXPECT_EQ(1, lines) << "the overdue detach was not reported once";
    EXPECT_FALSE(back_early) << "the detach returned while its read was at the card";
    ASSERT_TRUE(read_done_);
    EXPECT_EQ(2u, read_.status());
    EXPECT_EQ(1, reports());
}

// An abort that names a record whose command has ended, now serving
// another command, leaves that command alone: it answers at once and the
// command ends GOOD with its data.
TEST_F(ScsiUnitStalled, AnAbortOfAnEarlierCommandOfTheRecordLeavesItsNewCommandAlone) {
    zmt_scsi_abort_wait_usecs = 2 * 1000 * 1000;
    int rc = -1;
    EXPECT_TRUE(returns([&] {
        rc = kzmt_scsi_lu_abort_cmd(lu_, record_, record_->seq - 1);
        zamtrel_spin_lock_irqsave(&lu_->submit_lock);
        EXPECT_EQ(nullptr, record_->abort_mark) << "the abort marked the record's new command";
        zamtrel_spin_unlock_irqrestore(&lu_->submit_lock);
    }));
    EXPECT_EQ(0, rc);
    ASSERT_TRUE(wait_for([&] { return read_done_.load(); }));
    EXPECT_EQ(0u, read_.status());
    EXPECT_EQ(0u, read_.host_byte());
    EXPECT_EQ(std::vector<u8>(4096, 0x5a), read_.data);
}

// Holds a command's end inside its done callback, which the driver calls
// before the command leaves its unit, until it is opened.
struct end_gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void attach_to(vmk::scsi::request *r) {
        r->on_done = [this](vmk::scsi::request *) {
            std::unique_lock<std::mutex> g(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(60), [this] { return open; });
        };
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// A command an abort took off the queue and is still ending is waited for
// by a second abort of it, by a reset and by a detach: they answer only
// once its end is done. Before, they found it on no list and answered at
// once, and the detach freed the unit the end was still to lock.
TEST_F(ScsiUnit, AbortsResetsAndDetachWaitForACommandAnotherAbortIsEnding) {
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
    ASSERT_NE(nullptr, lu);
    struct ending_case {
        const char *name;
        std::function<int(kzmt_scsi_cmd *, u32)> fn;   // 0: answered as a success
    } cases[] = {
        {"a second abort", [&](kzmt_scsi_cmd *rec, u32 seq) { return kzmt_scsi_lu_abort_cmd(lu, rec, seq); }},
        {"a LUN reset",
         [](kzmt_scsi_cmd *, u32) { return vmk::scsi::lun_reset({kTid, 0}) == VMK_SCSI_EH_SUCCESS ? 0 : -1; }},
        // Last: the unit is gone after it.
        {"a detach",
         [&](kzmt_scsi_cmd *, u32) {
             kzmt_scsi_lu_hide(dev);
             kzmt_scsi_lu_destroy(dev);
             return 0;
         }},
    };
    auto bounded_join = [&](std::thread &t, std::atomic<bool> &back) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!back && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!back) {
            std::fprintf(stderr, "a thread did not come back\n");
            std::_Exit(1);
        }
        t.join();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A read of no blocks ends on the submit thread itself, whose
        // next command therefore stays queued while that end is held.
        vmk::scsi::request first, queued;
        end_gate held_submit, held_end;
        // Whatever fails, nothing stays held at the end of the row.
        struct opener {
            end_gate &a, &b;
            ~opener() {
                a.release();
                b.release();
            }
        } open_at_exit{held_submit, held_end};
        const u8 empty[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        vmk::scsi::prepare(&first, empty, 10, VMK_SCSI_DIR_FROM_DEVICE, 0);
        held_submit.attach_to(&first);
        ASSERT_EQ(0, vmk::scsi::submit({kTid, 0}, &first));
        ASSERT_TRUE(held_submit.wait_entered()) << "the read of no blocks never ended";
        auto cdb = rw16(0x88, 0, 8);
        vmk::scsi::prepare(&queued, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, 4096);
        held_end.attach_to(&queued);
        ASSERT_EQ(0, vmk::scsi::submit({kTid, 0}, &queued));
        auto *rec = static_cast<kzmt_scsi_cmd *>(queued.cmd.host_scribble);
        ASSERT_NE(nullptr, rec);
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        const u32 seq = rec->seq;
        const bool on_queue = lu->queue.next == &rec->list;
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        ASSERT_TRUE(on_queue);
        // The first abort takes it off the queue and ends it; its end is
        // held at the mid-layer's callback.
        std::atomic<bool> first_back{false};
        std::atomic<int> first_rc{-1};
        std::thread aborter([&] {
            first_rc = kzmt_scsi_lu_abort_cmd(lu, rec, seq);
            first_back = true;
        });
        const bool ending = held_end.wait_entered();
        held_submit.release();
        if (!ending) {
            held_end.release();
            bounded_join(aborter, first_back);
            FAIL() << "the abort did not end the queued read";
        }
        std::atomic<bool> back{false};
        std::atomic<int> rc{-1};
        std::thread other([&] {
            rc = c.fn(rec, seq);
            back = true;
        });
        // One that does not wait answers within microseconds; give it time
        // to show, then let the end go on.
        for (int i = 0; i < 500 && !back; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool answered_early = back;
        held_end.release();
        bounded_join(other, back);
        bounded_join(aborter, first_back);
        EXPECT_FALSE(answered_early) << "it answered while the command was still ending";
        EXPECT_EQ(0, rc.load());
        EXPECT_EQ(0, first_rc.load());
        EXPECT_EQ(3u, queued.host_byte()) << "aborted before the media";
    }
}

// The FUA bit of READ(10), READ(12) and READ(16) reaches the read's bio;
// no WRITE passes it on, and a read without it has none. The commands are
// looked at while they wait on the unit's queue behind a command whose end
// holds the submit thread, before the data path has seen them.
TEST_F(ScsiUnit, FuaOfAReadReachesItsBioAndNoWritesDoes) {
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
    ASSERT_NE(nullptr, lu);
    struct fua_case {
        const char *name;
        std::vector<u8> cdb;
        u32 dir;
        bool fua;
    } cases[] = {
        {"READ(10) with FUA", {0x28, 0x08, 0, 0, 0, 0, 0, 0, 1, 0}, VMK_SCSI_DIR_FROM_DEVICE, true},
        {"READ(12) with FUA", {0xA8, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, VMK_SCSI_DIR_FROM_DEVICE, true},
        {"READ(16) with FUA", {0x88, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, VMK_SCSI_DIR_FROM_DEVICE,
         true},
        {"READ(10) without FUA", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, VMK_SCSI_DIR_FROM_DEVICE, false},
        {"READ(16) without FUA", rw16(0x88, 0, 1), VMK_SCSI_DIR_FROM_DEVICE, false},
        {"WRITE(10) with FUA", {0x2A, 0x08, 0, 0, 0, 1, 0, 0, 1, 0}, VMK_SCSI_DIR_TO_DEVICE, false},
        {"WRITE(12) with FUA", {0xAA, 0x08, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, VMK_SCSI_DIR_TO_DEVICE, false},
        {"WRITE(16) with FUA", {0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}, VMK_SCSI_DIR_TO_DEVICE,
         false},
    };
    constexpr size_t kRows = sizeof cases / sizeof cases[0];
    // A read of no blocks ends on the submit thread itself; its end is held.
    vmk::scsi::request first;
    end_gate held_submit;
    struct opener {
        end_gate &g;
        ~opener() { g.release(); }
    } open_at_exit{held_submit};
    const u8 empty[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vmk::scsi::prepare(&first, empty, 10, VMK_SCSI_DIR_FROM_DEVICE, 0);
    held_submit.attach_to(&first);
    ASSERT_EQ(0, vmk::scsi::submit({kTid, 0}, &first));
    ASSERT_TRUE(held_submit.wait_entered()) << "the read of no blocks never ended";
    std::vector<vmk::scsi::request> requests(kRows);
    std::mutex m;
    std::condition_variable cv;
    size_t ended = 0;
    // Whatever fails, the commands end before their requests go.
    struct waiter {
        std::mutex &m;
        std::condition_variable &cv;
        size_t &ended, submitted = 0;
        end_gate &g;
        ~waiter() {
            g.release();
            std::unique_lock<std::mutex> l(m);
            if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return ended == submitted; })) {
                std::fprintf(stderr, "a command never ended\n");
                std::_Exit(1);
            }
        }
    } wait_at_exit{m, cv, ended, 0, held_submit};
    for (size_t i = 0; i < kRows; i++) {
        vmk::scsi::prepare(&requests[i], cases[i].cdb.data(), static_cast<u32>(cases[i].cdb.size()), cases[i].dir,
                           512);
        requests[i].on_done = [&](vmk::scsi::request *) {
            std::lock_guard<std::mutex> g(m);
            ended++;
            cv.notify_all();
        };
        ASSERT_EQ(0, vmk::scsi::submit({kTid, 0}, &requests[i]));
        wait_at_exit.submitted++;
    }
    for (size_t i = 0; i < kRows; i++) {
        SCOPED_TRACE(cases[i].name);
        auto *rec = static_cast<kzmt_scsi_cmd *>(requests[i].cmd.host_scribble);
        ASSERT_NE(nullptr, rec);
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        bool queued = false;
        for (kzmt_scsi_list *l = lu->queue.next; l != &lu->queue; l = l->next)
            queued = queued || l == &rec->list;
        const bool fua = queued && rec->bio && (rec->bio->flags & KZMT_BIO_FUA);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        ASSERT_TRUE(queued);
        EXPECT_EQ(cases[i].fua, fua);
    }
    held_submit.release();
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return ended == kRows; }))
            << "a command never ended";
    }
    for (size_t i = 0; i < kRows; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(0u, requests[i].status());
        EXPECT_EQ(0u, requests[i].host_byte());
    }
}

// A command still in its handler when its unit is taken down (here a GET
// LBA STATUS waiting for the forward map) ends before the unit goes:
// destroy waits for it. Before, destroy freed the unit and the command's
// end locked it afterwards.
TEST_F(ScsiUnit, DestroyWaitsForACommandStillInItsHandler) {
    enable_unmap = 1;
    zamtrel_shared_rwsem_down_write(&dev->mdtree->sem);
    std::atomic<bool> done{false};
    vmk::scsi::request r;
    const std::vector<u8> cdb = {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
    vmk::scsi::prepare(&r, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, 64);
    r.on_done = [&](vmk::scsi::request *) { done = true; };
    // The command runs its handler on the submitting thread.
    std::thread submitter([&] { EXPECT_EQ(0, vmk::scsi::submit({kTid, 0}, &r)); });
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
    ASSERT_NE(nullptr, lu);
    for (int i = 0; i < 60000; i++) {
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        const u32 commands = lu->commands;
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        if (commands)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        kzmt_scsi_lu_hide(dev);
        kzmt_scsi_lu_destroy(dev);
        destroyed = true;
    });
    // One that does not wait is back within microseconds; give it time to
    // show, then let the command go on.
    for (int i = 0; i < 500 && !destroyed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool destroyed_early = destroyed;
    zamtrel_shared_rwsem_up_write(&dev->mdtree->sem);
    destroyer.join();
    submitter.join();
    EXPECT_FALSE(destroyed_early) << "destroy returned while a command was in its handler";
    EXPECT_TRUE(done) << "the command's end did not reach the mid-layer";
}

// An abort, a LUN reset and a host reset of a command still in its handler
// (a GET LBA STATUS waiting for the forward map) wait for its end: the
// first two answer FAILED past their bound, the host reset only once the
// command has ended, as ABORTED COMMAND. Before, all three answered SUCCESS
// at once and the command then copied its answer into the buffer.
TEST_F(ScsiUnit, AbortsAndResetsWaitForACommandStillInItsHandler) {
    enable_unmap = 1;
    zmt_scsi_abort_wait_usecs = 100 * 1000;
    zamtrel_shared_rwsem_down_write(&dev->mdtree->sem);
    struct unlock_at_exit {
        zmt_device *d;
        bool held = true;
        void up() {
            if (held)
                zamtrel_shared_rwsem_up_write(&d->mdtree->sem);
            held = false;
        }
        ~unlock_at_exit() { up(); }
    } sem{dev};
    std::atomic<bool> done{false};
    vmk::scsi::request r;
    const std::vector<u8> cdb = {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
    vmk::scsi::prepare(&r, cdb.data(), 16, VMK_SCSI_DIR_FROM_DEVICE, 64);
    r.on_done = [&](vmk::scsi::request *) { done = true; };
    // The command runs its handler on the submitting thread.
    std::thread submitter([&] { EXPECT_EQ(0, vmk::scsi::submit({kTid, 0}, &r)); });
    struct join_at_exit {
        std::thread &t;
        unlock_at_exit &s;
        ~join_at_exit() {
            s.up();
            t.join();
        }
    } joiner{submitter, sem};
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
    ASSERT_NE(nullptr, lu);
    bool handling = false;
    for (int i = 0; i < 60000 && !handling; i++) {
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        handling = lu->commands && __atomic_load_n(&r.cmd.host_scribble, __ATOMIC_SEQ_CST);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        if (!handling)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handling) << "the command never reached its handler";
    EXPECT_EQ(VMK_SCSI_EH_FAILED, vmk::scsi::abort(&r));
    EXPECT_FALSE(done);
    EXPECT_EQ(VMK_SCSI_EH_FAILED, vmk::scsi::lun_reset({kTid, 0}));
    EXPECT_FALSE(done);
    std::atomic<bool> reset_back{false}, done_at_reset{false};
    std::atomic<int> reset_rc{-1};
    std::thread resetter([&] {
        reset_rc = vmk::scsi::host_reset({kTid, 0});
        done_at_reset = done.load();
        reset_back = true;
    });
    // A reset that does not wait answers within microseconds; give it time
    // to show, then let the command go on.
    for (int i = 0; i < 1000 && !reset_back; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool back_early = reset_back;
    sem.up();
    resetter.join();
    EXPECT_FALSE(back_early) << "the host reset answered while the command was in its handler";
    EXPECT_TRUE(done_at_reset);
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, reset_rc.load());
    EXPECT_EQ(2u, r.status());
    EXPECT_EQ(0x0b, r.cmd.sense_buffer[2] & 0x0f);
    EXPECT_EQ(3u, r.host_byte());
}

// A command whose unit stopped between its record and its queueing (a
// detach's hide in between) ends with its bio given back to the pool; an
// UNMAP gives back its range's bio as well.
TEST_F(ScsiUnit, ACommandQueuedAfterItsUnitStoppedGivesItsRequestBack) {
    enable_unmap = 1;
    struct queued_case {
        const char *name;
        std::vector<u8> cdb;
        int direction;
        std::vector<u8> params;  // data-out bytes
    } cases[] = {
        {"READ(16)", rw16(0x88, 0, 1), VMK_SCSI_DIR_FROM_DEVICE, {}},
        {"WRITE(16)", rw16(0x8A, 0, 1), VMK_SCSI_DIR_TO_DEVICE, {}},
        // One range of 8 blocks at LBA 0.
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, VMK_SCSI_DIR_TO_DEVICE,
         {0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_tid_lun(kTid, 0);
        ASSERT_NE(nullptr, lu);
        // A command of a host that is not registered: its end stops at the
        // port, only the unit's own part of it runs.
        std::vector<u8> priv(4096, 0);
        vmk_scsi_host host{};
        vmk_scsi_device sdev{};
        vmk_scsi_cmnd cmd{};
        host.hostdata = priv.data();
        sdev.host = &host;
        cmd.device = &sdev;
        memcpy(cmd.cmnd, c.cdb.data(), c.cdb.size());
        cmd.request_bufflen = 512;
        cmd.data_direction = c.direction;
        // The parameter list in host memory mapped for DMA, as the
        // mid-layer hands it over.
        void *host_buf = nullptr;
        dma_addr_t bus = 0;
        vmk_sg_elem elem{};
        vmk_sg_array sg{};
        if (!c.params.empty()) {
            host_buf = vmklnx_kmalloc(VMK_INVALID_HEAP_ID, c.params.size(), 0);
            ASSERT_NE(nullptr, host_buf);
            memcpy(host_buf, c.params.data(), c.params.size());
            bus = dma_map_single(nullptr, host_buf, c.params.size(), DMA_TO_DEVICE);
            elem = {bus, static_cast<u32>(c.params.size())};
            sg = {1, &elem};
            cmd.sg = &sg;
            cmd.request_bufflen = static_cast<u32>(c.params.size());
        }
        const u32 free_before = __atomic_load_n(&ch->req.free_req_count, __ATOMIC_SEQ_CST);
        kzmt_scsi_cmd *rec = nullptr;
        ASSERT_EQ(0, kzmt_scsi_cmd_alloc(&rec, cmd.cmnd, lu, reinterpret_cast<kzmt_port_cmd *>(&cmd)));
        kzmt_scsi_lu_hide(dev);
        EXPECT_EQ(1, kzmt_scsi_cmd_rcvd(rec));
        kzmt_scsi_lu_destroy(dev);
        EXPECT_EQ(free_before, __atomic_load_n(&ch->req.free_req_count, __ATOMIC_SEQ_CST))
            << "a request kept by a command that ended on a stopped unit";
        if (host_buf) {
            dma_unmap_single(nullptr, bus, c.params.size(), DMA_TO_DEVICE);
            vmklnx_kfree(VMK_INVALID_HEAP_ID, host_buf);
        }
        ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 1000, 0, "zmc7", "SER123", kUuid, nullptr));
    }
}

// A media command whose data cannot be mapped for DMA (no scatter list, or
// an element the DMA layer refuses) fails with host byte 1 and gives its
// request back; it never ends GOOD with data that went nowhere.
TEST_F(ScsiUnit, AMediaCommandWhoseDataCannotBeMappedFailsAndGivesItsRequestBack) {
    vmk_scsi_device *sdev = unit_device();
    ASSERT_NE(nullptr, sdev);
    struct map_case {
        const char *name;
        std::vector<u8> cdb;
        int direction;
        bool has_sg;
    } cases[] = {
        {"READ(16) without a list", rw16(0x88, 0, 1), VMK_SCSI_DIR_FROM_DEVICE, false},
        {"WRITE(16) without a list", rw16(0x8A, 0, 1), VMK_SCSI_DIR_TO_DEVICE, false},
        {"READ(16) with an unmappable element", rw16(0x88, 0, 1), VMK_SCSI_DIR_FROM_DEVICE, true},
        {"WRITE(16) with an unmappable element", rw16(0x8A, 0, 1), VMK_SCSI_DIR_TO_DEVICE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vmk_sg_elem elem{0, 512};  // bus address 0 is no mapping
        vmk_sg_array sg{1, &elem};
        vmk_scsi_cmnd cmd{};
        memcpy(cmd.cmnd, c.cdb.data(), c.cdb.size());
        cmd.cmd_len = static_cast<u32>(c.cdb.size());
        cmd.request_bufflen = 512;
        cmd.data_direction = c.direction;
        cmd.sg = c.has_sg ? &sg : nullptr;
        const u32 free_before = __atomic_load_n(&ch->req.free_req_count, __ATOMIC_SEQ_CST);
        ASSERT_TRUE(queue_at_port(sdev, &cmd)) << "the command never ended";
        EXPECT_EQ(1u, (cmd.result >> 16) & 0xff) << "result " << std::hex << cmd.result;
        EXPECT_EQ(0u, cmd.result & 0xff);
        // The end reaches the mid-layer just before the request goes back.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (__atomic_load_n(&ch->req.free_req_count, __ATOMIC_SEQ_CST) != free_before &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(free_before, __atomic_load_n(&ch->req.free_req_count, __ATOMIC_SEQ_CST))
            << "a request kept by a command that could not map its data";
    }
    // The unit still reads and writes.
    EXPECT_EQ(0u, run(rw16(0x8A, 0, 1), VMK_SCSI_DIR_TO_DEVICE, 512, std::vector<u8>(512, 0x3c)).status);
    auto r = run(rw16(0x88, 0, 1), VMK_SCSI_DIR_FROM_DEVICE, 512);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(std::vector<u8>(512, 0x3c), r.data);
}

// An answered command whose data has no scatter list, or a list of no
// elements, is reported with its opcode, word for word. Without a list
// nothing is copied and the command fails (host byte 1); with an empty list
// the copy is still tried, so an answer of no bytes ends GOOD and any longer
// one fails.
TEST_F(ScsiUnit, DataWithoutAScatterListOrItsElementsIsReported) {
    enable_unmap = 1;
    vmk_scsi_device *sdev = unit_device();
    ASSERT_NE(nullptr, sdev);
    struct sg_case {
        const char *name;
        std::vector<u8> cdb;
        int direction;
        u32 length;
        bool has_sg;
        std::string line;
        u32 host_byte;
    } cases[] = {
        {"INQUIRY without a list", {0x12, 0, 0, 0, 36, 0}, VMK_SCSI_DIR_FROM_DEVICE, 36, false,
         "<3>zmterr SCSI opcode 12 has no SG list", 1},
        {"INQUIRY with no elements", {0x12, 0, 0, 0, 36, 0}, VMK_SCSI_DIR_FROM_DEVICE, 36, true,
         "<3>zmterr SCSI opcode 12 has an SG list with no elements", 1},
        {"INQUIRY of no bytes with no elements", {0x12, 0, 0, 0, 0, 0}, VMK_SCSI_DIR_FROM_DEVICE, 0, true,
         "<3>zmterr SCSI opcode 12 has an SG list with no elements", 0},
        {"MODE SENSE without a list", {0x1A, 0, 0x3F, 0, 255, 0}, VMK_SCSI_DIR_FROM_DEVICE, 255, false,
         "<3>zmterr SCSI opcode 1a has no SG list", 1},
        {"MODE SENSE with no elements", {0x1A, 0, 0x3F, 0, 255, 0}, VMK_SCSI_DIR_FROM_DEVICE, 255, true,
         "<3>zmterr SCSI opcode 1a has an SG list with no elements", 1},
        {"UNMAP without a list", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, VMK_SCSI_DIR_TO_DEVICE, 24, false,
         "<3>zmterr SCSI opcode 42 has no SG list", 1},
    };
    auto exact = [](const std::string &text) {
        size_t n = 0;
        for (const std::string &l : vmk::log_lines())
            if (l == text)
                n++;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vmk_sg_array empty{0, nullptr};
        vmk_scsi_cmnd cmd{};
        memcpy(cmd.cmnd, c.cdb.data(), c.cdb.size());
        cmd.cmd_len = static_cast<u32>(c.cdb.size());
        cmd.request_bufflen = c.length;
        cmd.data_direction = c.direction;
        cmd.sg = c.has_sg ? &empty : nullptr;
        const size_t before = exact(c.line);
        ASSERT_TRUE(queue_at_port(sdev, &cmd)) << "the command never ended";
        EXPECT_EQ(before + 1, exact(c.line));
        EXPECT_EQ(c.host_byte, (cmd.result >> 16) & 0xff) << "result " << std::hex << cmd.result;
        EXPECT_EQ(0u, cmd.result & 0xff);
    }
}

// Initiators keep sending answered commands (INQUIRY, GET LBA STATUS) and
// reads while the unit is taken down and made again, round after round:
// nothing touches a freed unit (the address sanitizer watches) and every
// command ends.
TEST_F(ScsiUnit, UnitsGoAndComeWhileInitiatorsSendCommands) {
    enable_unmap = 1;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; t++)
        senders.emplace_back([&, t] {
            running++;
            const std::vector<u8> cdbs[3] = {
                {0x12, 1, 0x80, 0, 255, 0},
                {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0},
                rw16(0x88, 0, 8),
            };
            const u32 lengths[3] = {255, 64, 4096};
            while (!stop) {
                vmk::scsi::request r;
                vmk::scsi::prepare(&r, cdbs[t].data(), static_cast<u32>(cdbs[t].size()), VMK_SCSI_DIR_FROM_DEVICE,
                                   lengths[t]);
                std::mutex m;
                std::condition_variable cv;
                bool ended = false;
                r.on_done = [&](vmk::scsi::request *) {
                    std::lock_guard<std::mutex> g(m);
                    ended = true;
                    cv.notify_all();
                };
                if (vmk::scsi::submit({kTid, 0}, &r) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                std::unique_lock<std::mutex> g(m);
                if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return ended; })) {
                    std::fprintf(stderr, "a command never ended\n");
                    std::_Exit(1);
                }
            }
        });
    while (running < 3)
        std::this_thread::yield();
    int created = 0;
    for (int round = 0; round < 100 && created == 0; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kzmt_scsi_lu_hide(dev);
        kzmt_scsi_lu_destroy(dev);
        created = kzmt_scsi_lu_create(dev, kTid, 0, 512, 1000, 0, "zmc7", "SER123", kUuid, nullptr);
    }
    EXPECT_EQ(0, created);
    stop = true;
    for (auto &t : senders)
        t.join();
}

// The self-test passes on a running channel with its card, and fails
// (HARDWARE ERROR, LOGICAL UNIT FAILED SELF-TEST) when the card is in
// minimal mode, its mode is unknown (no flag word), or the channel has no
// card.
TEST_F(ScsiUnit, SelfTestFollowsTheCardAndItsMinimalMode) {
    struct self_test_case {
        const char *name;
        bool card;
        u32 flags;
        u32 status;
        bool flag_word = true;
    } cases[] = {
        {"a card in service", true, 0, 0},
        {"a card in minimal mode", true, 0x11, 2},
        {"no card", false, 0, 2},
        {"a card whose flag word is unknown", true, 0, 2, false},
    };
    void *was = ch->device;
    const u32 *flags_were = ch->card_flags;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int card = 0;
        u32 flags = c.flags;
        ch->device = c.card ? &card : nullptr;
        ch->card_flags = c.flag_word ? &flags : nullptr;
        auto r = run({0x1D, 0x04, 0, 0, 0, 0}, VMK_SCSI_DIR_NONE, 0);
        ch->device = was;
        ch->card_flags = flags_were;
        EXPECT_EQ(c.status, r.status);
        if (c.status == 2) {
            EXPECT_EQ(0x04, r.key);
            EXPECT_EQ(0x3E, r.asc);
            EXPECT_EQ(0x03, r.ascq);
        }
    }
}

// GET LBA STATUS answers within the command's buffer and what the runs
// need, not the allocation length its CDB names: 4 GiB for a 64-byte
// buffer ends GOOD with the header and the one run.
TEST_F(ScsiUnit, GetLbaStatusTakesNoMoreThanItsAnswerNeeds) {
    enable_unmap = 1;
#if defined(__SANITIZE_ADDRESS__)
    // The largest block the program takes while the command runs (the
    // sanitizer's allocator sees every one).
    static std::atomic<size_t> largest{0};
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void *, size_t size) {
            size_t was = largest.load();
            while (size > was && !largest.compare_exchange_weak(was, size)) {
            }
        },
        [](const volatile void *) {});
    ASSERT_TRUE(hooked);
    largest = 0;
#endif
    auto r = run_bounded("GET LBA STATUS of 4 GiB", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
                         VMK_SCSI_DIR_FROM_DEVICE, 64);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(0u, r.host_byte);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(largest.load(), size_t(1) << 20) << "a block far beyond the answer and the buffer";
#endif
    ASSERT_EQ(24u, r.data.size());
    EXPECT_EQ(std::vector<u8>({0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 2}),
              std::vector<u8>(r.data.begin(), r.data.begin() + 21));
}

// On a unit of 2^48 blocks a run is longer than one descriptor can count:
// it takes several, back to back, and the header counts them all. Before, a
// run's count was cut to 0xFFFFFFFF and the next descriptor started where
// the run really ended, so blocks were described by none.
TEST_F(ScsiUnit, GetLbaStatusDescriptorsLeaveNoBlockOut) {
    enable_unmap = 1;
    kzmt_scsi_lu_hide(dev);
    kzmt_scsi_lu_destroy(dev);
    ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 1ull << 48, 1, "zmc7", "SER123", kUuid, nullptr));
    constexpr u32 kDescriptors = 4;
    auto r = run({0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8 + 16 * kDescriptors, 0, 0},
                 VMK_SCSI_DIR_FROM_DEVICE, 8 + 16 * kDescriptors);
    ASSERT_EQ(0u, r.status);
    ASSERT_EQ(8u + 16 * kDescriptors, r.data.size());
    auto be = [&](u32 at, int n) {
        u64 v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 8) | r.data[at + i];
        return v;
    };
    // No fewer descriptors than 2^48 blocks need at 0xFFFFFFFF each.
    const u64 least = ((1ull << 48) + 0xFFFFFFFEull) / 0xFFFFFFFFull;
    EXPECT_GE(be(0, 4), 4 + 16 * least);
    u64 next = 0;
    for (u32 i = 0; i < kDescriptors; i++) {
        SCOPED_TRACE(i);
        const u32 at = 8 + 16 * i;
        EXPECT_EQ(next, be(at, 8)) << "a gap between descriptors";
        EXPECT_NE(0u, be(at + 8, 4));
        EXPECT_EQ(1, r.data[at + 12]);
        next = be(at, 8) + be(at + 8, 4);
    }
}

// The answers of a unit of 2^48 blocks (a sparse or cache format): READ
// CAPACITY(10) says "too large", READ CAPACITY(16) gives the last block and
// the provisioning bit with enable_unmap, and the provisioning page reports
// thin provisioning.
TEST_F(ScsiUnit, AUnitOf2To48BlocksAnswersItsCapacityAndProvisioning) {
    kzmt_scsi_lu_hide(dev);
    kzmt_scsi_lu_destroy(dev);
    ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 1ull << 48, 1, "zmc7", "SER123", kUuid, nullptr));
    const std::vector<u8> cap16 = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    struct big_case {
        const char *name;
        int unmap;
        std::vector<u8> cdb;
        std::vector<u8> data;
    } cases[] = {
        {"READ CAPACITY(10)", 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}},
        {"READ CAPACITY(16)", 0, cap16, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0, 0}},
        {"READ CAPACITY(16) with unmap", 1, cap16,
         {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0x80, 0}},
        {"VPD provisioning", 1, {0x12, 1, 0xB2, 0, 255, 0}, {0, 0xB2, 0, 4, 0, 0x80, 0x01, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        enable_unmap = c.unmap;
        auto r = run(c.cdb, VMK_SCSI_DIR_FROM_DEVICE, 255);
        EXPECT_EQ(0u, r.status);
        EXPECT_EQ(c.data, r.data);
    }
}

// An UNMAP skips a descriptor of no blocks and discards the ranges around
// it; a range or LBA past the end is refused with its log line, word for
// word.
TEST_F(ScsiUnit, UnmapSkipsAnEmptyRangeAndRefusedRangesAreLogged) {
    enable_unmap = 1;
    ASSERT_EQ(0, run(rw16(0x8A, 10, 8), VMK_SCSI_DIR_TO_DEVICE, 4096, std::vector<u8>(4096, 0x3c)).status);
    std::vector<u8> p(56, 0);
    p[1] = 54;
    p[3] = 48;
    auto put = [&](size_t at, u64 lba, u32 n) {
        auto l = be_bytes(lba, 8), k = be_bytes(n, 4);
        std::copy(l.begin(), l.end(), p.begin() + static_cast<long>(at));
        std::copy(k.begin(), k.end(), p.begin() + static_cast<long>(at + 8));
    };
    put(8, 10, 2);    // blocks 10 and 11
    put(24, 12, 0);   // nothing
    put(40, 14, 4);   // blocks 14 to 17
    auto r = run({0x42, 0, 0, 0, 0, 0, 0, 0, 56, 0}, VMK_SCSI_DIR_TO_DEVICE, 56, p);
    EXPECT_EQ(0u, r.status);
    auto back = run(rw16(0x88, 10, 8), VMK_SCSI_DIR_FROM_DEVICE, 4096);
    ASSERT_EQ(4096u, back.data.size());
    for (u32 b = 0; b < 8; b++) {
        SCOPED_TRACE(10 + b);
        const bool discarded = b < 2 || b >= 4;
        EXPECT_EQ(discarded ? 0 : 0x3c, back.data[b * 512]);
    }

    const std::string pad(15, ' ');
    auto logged = [](const std::string &head, const std::string &tail) {
        for (const std::string &l : vmk::log_lines()) {
            const size_t h = l.find(head), t = l.find(tail);
            if (h != std::string::npos && t != std::string::npos && h < t)
                return true;
        }
        return false;
    };
    put(8, 999, 2);
    p[3] = 16;
    r = run({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, VMK_SCSI_DIR_TO_DEVICE, 24, {p.begin(), p.begin() + 24});
    EXPECT_EQ(2u, r.status);
    EXPECT_EQ(0x21, r.asc);
    EXPECT_TRUE(logged("zmc7:" + pad + "zmt-scsi: SCSI cmd #",
                       " UNMAP [tid 7, lun 0] REJECTED because range [999,1001) is out of bounds."));
    r = run({0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 64, 0, 0}, VMK_SCSI_DIR_FROM_DEVICE, 64);
    EXPECT_EQ(2u, r.status);
    EXPECT_EQ(0x21, r.asc);
    EXPECT_TRUE(logged("zmc7:" + pad + "zmt-scsi: SCSI cmd #",
                       " GET LBA STATUS [tid 7, lun 0] REJECTED because LBA [1000] is out of bounds."));
}

// Only the last range's discard decides an UNMAP's answer: a failed first
// range and a good last one end GOOD, the other way round ILLEGAL REQUEST
// with no further code; the good range is discarded either way. The unit
// here is larger than its device, so a range past the device's end passes
// the unit's check and its discard fails.
TEST_F(ScsiUnit, OnlyTheLastUnmapRangeDecidesTheAnswer) {
    enable_unmap = 1;
    kzmt_scsi_lu_hide(dev);
    kzmt_scsi_lu_destroy(dev);
    ASSERT_EQ(0, kzmt_scsi_lu_create(dev, kTid, 0, 512, 2 * kSectors, 0, "zmc7", "SER123", kUuid, nullptr));
    const u64 past_device = kSectors + 8;
    struct order_case {
        const char *name;
        u64 first, last;   // LBAs of the two 8-block ranges
        u32 status;
    } cases[] = {
        {"first range fails, last is discarded", past_device, 16, 0},
        {"first range is discarded, last fails", 16, past_device, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0u, run(rw16(0x8A, 16, 8), VMK_SCSI_DIR_TO_DEVICE, 4096, std::vector<u8>(4096, 0x3c)).status);
        std::vector<u8> p(40, 0);
        p[1] = 38;
        p[3] = 32;
        auto put = [&](size_t at, u64 lba) {
            auto l = be_bytes(lba, 8), k = be_bytes(8, 4);
            std::copy(l.begin(), l.end(), p.begin() + static_cast<long>(at));
            std::copy(k.begin(), k.end(), p.begin() + static_cast<long>(at + 8));
        };
        put(8, c.first);
        put(24, c.last);
        auto r = run({0x42, 0, 0, 0, 0, 0, 0, 0, 40, 0}, VMK_SCSI_DIR_TO_DEVICE, 40, p);
        EXPECT_EQ(c.status, r.status);
        if (c.status == 2) {
            EXPECT_EQ(0x05, r.key);
            EXPECT_EQ(0x00, r.asc);
            EXPECT_EQ(0x00, r.ascq);
            EXPECT_EQ(3u, r.host_byte);
        }
        auto back = run(rw16(0x88, 16, 8), VMK_SCSI_DIR_FROM_DEVICE, 4096);
        EXPECT_EQ(0u, back.status);
        EXPECT_EQ(std::vector<u8>(4096, 0), back.data) << "the good range was not discarded";
    }
}

TEST_F(ScsiUnit, UnmapRangesAreCheckedBeforeAnyDiscard) {
    enable_unmap = 1;
    ASSERT_EQ(0, run(rw16(0x8A, 10, 1), VMK_SCSI_DIR_TO_DEVICE, 512, std::vector<u8>(512, 0x3c)).status);
    // Parameter list too short for its header.
    auto r = run({0x42, 0, 0, 0, 0, 0, 0, 0, 4, 0}, VMK_SCSI_DIR_TO_DEVICE, 4, {0, 0, 0, 0});
    EXPECT_EQ(2u, r.status);
    EXPECT_EQ(0x1A, r.asc);
    // Two ranges, the second beyond the end: nothing is discarded.
    std::vector<u8> p(40, 0);
    p[1] = 38;
    p[3] = 32;
    auto put = [&](size_t at, u64 lba, u32 n) {
        auto l = be_bytes(lba, 8), k = be_bytes(n, 4);
        std::copy(l.begin(), l.end(), p.begin() + static_cast<long>(at));
        std::copy(k.begin(), k.end(), p.begin() + static_cast<long>(at + 8));
    };
    put(8, 10, 1);
    put(24, 999, 2);
    r = run({0x42, 0, 0, 0, 0, 0, 0, 0, 40, 0}, VMK_SCSI_DIR_TO_DEVICE, 40, p);
    EXPECT_EQ(2u, r.status);
    EXPECT_EQ(5, r.key);
    EXPECT_EQ(0x21, r.asc);
    auto back = run(rw16(0x88, 10, 1), VMK_SCSI_DIR_FROM_DEVICE, 512);
    ASSERT_EQ(512u, back.data.size());
    EXPECT_EQ(0x3c, back.data[0]);
}

// A failed channel gives no request to a new command: every command, the
// emulated ones too, still ends, with an error, instead of coming back busy
// for ever.
TEST_F(ScsiUnit, EveryCommandEndsWithAnErrorOnAFailedChannel) {
    enable_unmap = 1;
    ASSERT_EQ(0, run(rw16(0x8A, 10, 1), VMK_SCSI_DIR_TO_DEVICE, 512, std::vector<u8>(512, 0x3c)).status);
    brevon_fail_channel(ch);
    std::vector<u8> unmap(24, 0);
    unmap[1] = 22;
    unmap[3] = 16;
    unmap[15] = 10;   // LBA 10
    unmap[19] = 1;    // one block
    struct row {
        const char *name;
        std::vector<u8> cdb;
        u32 dir, length;
        std::vector<u8> out;
    };
    const std::vector<row> rows = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, VMK_SCSI_DIR_NONE, 0, {}},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, VMK_SCSI_DIR_FROM_DEVICE, 36, {}},
        {"READ(16)", rw16(0x88, 10, 1), VMK_SCSI_DIR_FROM_DEVICE, 512, {}},
        {"WRITE(16)", rw16(0x8A, 10, 1), VMK_SCSI_DIR_TO_DEVICE, 512, std::vector<u8>(512, 1)},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, VMK_SCSI_DIR_TO_DEVICE, 24, unmap},
        {"GET LBA STATUS", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 64, 0, 0}, VMK_SCSI_DIR_FROM_DEVICE, 64,
         {}},
    };
    // The card is gone for good: no connection (host byte 1), not a time-out
    // that sends the mid-layer's error handler after a card that cannot
    // answer.
    for (const row &c : rows) {
        auto r = run_bounded(c.name, c.cdb, c.dir, c.length, c.out);
        EXPECT_TRUE(r.status == 2 || r.host_byte != 0) << c.name << ": status " << r.status << " host byte "
                                                       << r.host_byte;
        EXPECT_EQ(1u, r.host_byte) << c.name;
    }
}

// A bio the data path fails ends its command with the row of its kind: a
// read as UNRECOVERED READ ERROR and a write as WRITE ERROR (both HARDWARE
// ERROR, host byte 4), an UNMAP whose last range failed as ILLEGAL REQUEST
// with no further code (host byte 3). On a read-only device (the reserve
// used up, or a shut-down) the refused writes and discards change nothing;
// on a failed log every media command fails.
TEST_F(ScsiUnit, FailedBiosEndWithTheSenseOfTheirKind) {
    enable_unmap = 1;
    const std::vector<u8> kept(4096, 0x3c);
    ASSERT_EQ(0u, run(rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE, 4096, kept).status);
    std::vector<u8> one_range(24, 0), two_ranges(40, 0);
    one_range[1] = 22;
    one_range[3] = 16;
    one_range[19] = 8;   // LBA 0, 8 blocks
    two_ranges[1] = 38;
    two_ranges[3] = 32;
    two_ranges[19] = 2;  // LBA 0, 2 blocks
    two_ranges[31] = 4;  // LBA 4, 2 blocks
    two_ranges[35] = 2;
    const std::vector<u8> unmap1 = {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    const std::vector<u8> unmap2 = {0x42, 0, 0, 0, 0, 0, 0, 0, 40, 0};
    auto read_only = [&] { __atomic_or_fetch(&dev->flags, ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST); };
    auto failed_log = [&] { zmt_log_fail(&dev->data_log, 7, 0, 0); };
    struct failed_case {
        const char *name;
        std::function<void()> condition;   // applied before the row; stays
        std::vector<u8> cdb;
        u32 dir;
        std::vector<u8> out;                // data-out, or data-in room
        u8 key, asc, ascq;
        u32 host_byte;
    } cases[] = {
        {"WRITE(16) on a read-only device", read_only, rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE,
         std::vector<u8>(4096, 0xa5), 0x04, 0x0C, 0x02, 4},
        {"WRITE(10) on a read-only device", read_only, {0x2A, 0, 0, 0, 0, 2, 0, 0, 1, 0}, VMK_SCSI_DIR_TO_DEVICE,
         std::vector<u8>(512, 0xa5), 0x04, 0x0C, 0x02, 4},
        {"UNMAP of one range on a read-only device", read_only, unmap1, VMK_SCSI_DIR_TO_DEVICE, one_range, 0x05,
         0x00, 0x00, 3},
        {"UNMAP of two ranges on a read-only device", read_only, unmap2, VMK_SCSI_DIR_TO_DEVICE, two_ranges, 0x05,
         0x00, 0x00, 3},
        {"READ(16) on a failed log", failed_log, rw16(0x88, 0, 8), VMK_SCSI_DIR_FROM_DEVICE,
         std::vector<u8>(4096, 0), 0x04, 0x11, 0x00, 4},
        {"READ(10) on a failed log", failed_log, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, VMK_SCSI_DIR_FROM_DEVICE,
         std::vector<u8>(512, 0), 0x04, 0x11, 0x00, 4},
        {"WRITE(16) on a failed log", failed_log, rw16(0x8A, 0, 8), VMK_SCSI_DIR_TO_DEVICE,
         std::vector<u8>(4096, 0xa5), 0x04, 0x0C, 0x02, 4},
        {"UNMAP on a failed log", failed_log, unmap1, VMK_SCSI_DIR_TO_DEVICE, one_range, 0x05, 0x00, 0x00, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.condition();
        const u32 length = static_cast<u32>(c.out.size());
        result r = run_bounded(c.name, c.cdb, c.dir, length,
                               c.dir == VMK_SCSI_DIR_TO_DEVICE ? c.out : std::vector<u8>());
        EXPECT_EQ(2u, r.status);
        EXPECT_EQ(c.key, r.key);
        EXPECT_EQ(c.asc, r.asc);
        EXPECT_EQ(c.ascq, r.ascq);
        EXPECT_EQ(c.host_byte, r.host_byte);
        ASSERT_EQ(18u, sense_.size());
        EXPECT_EQ(std::vector<u8>({0x70, 0, c.key, 0, 0, 0, 0, 10}),
                  std::vector<u8>(sense_.begin(), sense_.begin() + 8));
        // Until the log fails, the blocks keep what was written first.
        if (dev->data_log.state.state != ZMT_LOG_UNRECOVERABLE_ERROR) {
            result back = run(rw16(0x88, 0, 8), VMK_SCSI_DIR_FROM_DEVICE, 4096);
            EXPECT_EQ(0u, back.status);
            EXPECT_EQ(kept, back.data);
        }
    }
}

TEST_F(ScsiUnit, WritesReadBackThroughEveryCdbSize) {
    struct rw_case {
        const char *name;
        std::vector<u8> write, read;
    } cases[] = {
        {"6 bytes", {0x0A, 0, 0, 20, 2, 0}, {0x08, 0, 0, 20, 2, 0}},
        {"10 bytes", {0x2A, 0, 0, 0, 0, 30, 0, 0, 2, 0}, {0x28, 0, 0, 0, 0, 30, 0, 0, 2, 0}},
        {"12 bytes", {0xAA, 0, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0}, {0xA8, 0, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0}},
        {"16 bytes", rw16(0x8A, 998, 2), rw16(0x88, 998, 2)},
    };
    u8 fill = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> data(1024);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<u8>(i * 7 + fill);
        fill++;
        auto w = run(c.write, VMK_SCSI_DIR_TO_DEVICE, 1024, data);
        EXPECT_EQ(0u, w.status);
        EXPECT_EQ(0u, w.host_byte);
        auto r = run(c.read, VMK_SCSI_DIR_FROM_DEVICE, 1024);
        EXPECT_EQ(0u, r.status);
        EXPECT_EQ(data, r.data);
    }
}

// sg3_utils decodes what the unit answers as a standard disk's: the
// standard data, every VPD page and a sense.
TEST_F(ScsiUnit, Sg3UtilsDecodeTheAnswers) {
    if (!zmt_test::have_tool("sg_inq") || !zmt_test::have_tool("sg_decode_sense"))
        GTEST_SKIP() << "sg3-utils is not installed (scripts/setup-deps.sh)";
    enable_unmap = 1;
    char dir[] = "/tmp/zmt-sg-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    auto save = [&](const std::string &name, const std::vector<u8> &d) {
        std::string path = std::string(dir) + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        for (u8 b : d)
            fprintf(f, "%02x ", b);
        fclose(f);
        return path;
    };
    auto inq = run({0x12, 0, 0, 0, 255, 0}, VMK_SCSI_DIR_FROM_DEVICE, 255);
    auto t = zmt_test::run_tool({"sg_inq", "--inhex=" + save("inq", inq.data)});
    EXPECT_EQ(0, t.status) << t.err;
    EXPECT_NE(std::string::npos, t.out.find("Vendor identification: ZAMTREL")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("Product identification: BREVON")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("Product revision level: v1.0")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("CmdQue=1")) << t.out;
    struct vpd_case {
        u8 page;
        const char *text;
    } pages[] = {
        {0x00, "  Block limits (SBC) [bl]\n  Block device characteristics (SBC) [bdc]\n"
               "  Logical block provisioning (SBC) [lbpv]\n"},
        {0x80, "SER123"},
        {0x83, "EUI-64 based"},
        {0x86, "extended INQUIRY data VPD page:"},
        {0x86, "SIMPSUP=1"},
        {0xB0, "Maximum unmap LBA count: -1"},
        {0xB0, "Maximum transfer length: 2048 blocks"},
        {0xB1, "Non-rotating medium"},
        {0xB2, "Unmap command supported (LBPU): 1"},
    };
    for (const auto &p : pages) {
        SCOPED_TRACE(p.page);
        auto v = run({0x12, 1, p.page, 0, 255, 0}, VMK_SCSI_DIR_FROM_DEVICE, 255);
        auto o = zmt_test::run_tool({"sg_vpd", "--inhex=" + save("vpd", v.data)});
        EXPECT_EQ(0, o.status) << o.err;
        EXPECT_NE(std::string::npos, o.out.find(p.text)) << o.out;
    }
    auto bad = run(rw16(0x88, 1000, 1), VMK_SCSI_DIR_FROM_DEVICE, 512);
    ASSERT_EQ(2u, bad.status);
    auto d = zmt_test::run_tool({"sg_decode_sense", "--file=" + save("sense", sense_)});
    EXPECT_EQ(0, d.status) << d.err;
    EXPECT_NE(std::string::npos, d.out.find("Illegal Request")) << d.out;
    EXPECT_NE(std::string::npos, d.out.find("Logical block address out of range")) << d.out;
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
