// A log over a channel brought up on the card model, for tests: the per-LEB
// records and zmt_log_init with a format geometry of 512-byte sectors that
// notes every packet in the index lists, and a stand-in for the format that
// erases LEBs and gives them to the log's free pool. Tear it down while the
// channel still runs (teardown sends the channel a request).
#ifndef TESTS_SRC_KERNEL_STORE_ERASED_LOG_H
#define TESTS_SRC_KERNEL_STORE_ERASED_LOG_H

#include <gtest/gtest.h>

#include <vector>

#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "src/kernel/store/log_format_info.h"

namespace zmt_test {

struct ErasedLog {
    zmt_log log{};
    zmt_log_info info{};
    bool up = false;

    ErasedLog() : info(log_format_info(1000)) { log.dev_name = "zmc5"; }
    ~ErasedLog() { down(); }

    // Records for the channel's LEBs, then the log over them.
    int init(zamtrel_channel *ch) {
        int rc = zmt_log_lebs_create(&log, ch->geom.num_erase_blocks);
        if (rc)
            return rc;
        rc = zmt_log_init(&log, "data", ch, log.lebs, &info);
        up = rc == 0;
        return rc;
    }
    void down() {
        if (up) {
            EXPECT_EQ(0, zmt_log_teardown(&log));
        }
        up = false;
        zmt_log_lebs_destroy(&log);
    }

    // Erases the LEBs from `first` on, gives them the erase counts, marks
    // them ERASED and links them into the free pool (which runs the reserve
    // check).
    void give_erased(zamtrel_channel *ch, u16 first, const std::vector<u32> &counts) {
        for (size_t i = 0; i < counts.size(); i++) {
            u16 l = (u16)(first + i);
            ASSERT_EQ(0, zmt_erase_sync(ch, l, nullptr, 0)) << l;
            ch->leb_info[l].erase_count = counts[i];
            ASSERT_EQ(1, zmt_leb_func_transition(l, &log, ZMT_LEB_FUNC_ERASED, 0));
        }
        ASSERT_EQ(0, zmt_log_attach_erased_lebs(&log));
    }
};

}  // namespace zmt_test

#endif
