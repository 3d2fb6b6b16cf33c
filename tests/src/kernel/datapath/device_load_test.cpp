// Many bios in flight at once on a card with its NAND times on: large
// sequential writes and reads at a deep queue, every byte of every read
// checked against what was acknowledged.
#include "src/kernel/datapath/device_fixture.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zmt_test {
namespace {

class DeviceLoad : public DeviceCard {
protected:
    void SetUp() override {
        settings.exec = card::ExecMode::thread;
        settings.nand_latency = true;
        max_requests = 1024;
        DeviceCard::SetUp();
    }

    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        u32 in_flight = 0;
        u32 failed = 0;
        s32 first_error = 0;
    };
    static void done(kzmt_bio *bio, u64, s32 status) {
        Queue *q = static_cast<Queue *>(bio->callback_arg);
        std::lock_guard<std::mutex> g(q->m);
        if (status) {
            q->failed++;
            if (!q->first_error)
                q->first_error = status;
        }
        q->in_flight--;
        q->cv.notify_all();
    }
    // `count` bios of `sectors` each over consecutive LBAs from 0, `depth`
    // in flight; each bio has its own part of `buf`. Returns the number that
    // failed.
    u32 run(u8 cmd, u32 sectors, u32 count, u32 depth, std::vector<u8> &buf, s32 *first_error) {
        Queue q;
        for (u32 i = 0; i < count; i++) {
            {
                std::unique_lock<std::mutex> g(q.m);
                q.cv.wait(g, [&] { return q.in_flight < depth; });
                q.in_flight++;
            }
            kzmt_bio *bio = kzmt_bio_alloc(dev);
            EXPECT_NE(nullptr, bio);
            if (!bio) {
                std::lock_guard<std::mutex> g(q.m);
                q.in_flight--;
                q.failed++;
                continue;
            }
            bio->cmd = cmd;
            bio->sector = (u64)i * sectors;
            bio->size = (u64)sectors * 512;
            bio->callback = done;
            bio->callback_arg = &q;
            EXPECT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, &buf[(size_t)i * sectors * 512], (u32)bio->size));
            kzmt_bio_submit(bio);
        }
        std::unique_lock<std::mutex> g(q.m);
        q.cv.wait(g, [&] { return q.in_flight == 0; });
        *first_error = q.first_error;
        return q.failed;
    }
};

TEST_F(DeviceLoad, DeepQueueLargeSequentialReadsReturnEveryByte) {
    attach();
    const u32 sectors = 256, count = 48, depth = 32;
    std::vector<u8> want((size_t)count * sectors * 512), got(want.size(), 0xEE);
    for (u32 i = 0; i < count * sectors; i++)
        fill(&want[(size_t)i * 512], i, 1);
    s32 err = 0;
    ASSERT_EQ(0u, run(KZMT_BIO_WRITE, sectors, count, depth, want, &err)) << err << host_log();
    ASSERT_EQ(0u, run(KZMT_BIO_READ, sectors, count, depth, got, &err)) << err << host_log();
    u32 bad = 0;
    for (u32 i = 0; i < count * sectors; i++)
        if (std::memcmp(&want[(size_t)i * 512], &got[(size_t)i * 512], 512) && bad++ < 5)
            ADD_FAILURE() << "sector " << i << " differs";
    EXPECT_EQ(0u, bad);
}

}  // namespace
}  // namespace zmt_test
