// A card-model log ready for scan passes: the metadata block store, the
// validity bitmap, an empty forward map of kScanLbas sectors, the reader
// and a scan context with the rebuild's second-pass table, the log in its
// scanning state.
#ifndef TESTS_SRC_KERNEL_STORE_SCAN_LOG_H
#define TESTS_SRC_KERNEL_STORE_SCAN_LOG_H

#include "src/kernel/store/card_log.h"

#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "store/scan/zmt_scan.h"

namespace zmt_test {

constexpr u64 kScanLbas = 6000;

class ScanLog : public CardLog {
protected:
    zmt_logf f{};
    zmt_scan_ctx sc{};

    void SetUp() override {
        CardLog::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, zmt_mblk_cache_init());
        zmt_log_state_init(&log);
        log.state.state = ZMT_LOG_SCANNING;
        log.ops = &zmt_log_own_store_ops;
        log.alloc_flag = 1;
        zamtrel_init_spin(&log.cachebits_lock, "cachebits");
        ASSERT_EQ(0, zmt_mblk_log_init(&log));
        ASSERT_EQ(0, zmt_log_md_layout_init(&log.md_layout, &log, 0, (u16)log.chan_lebs));
        ASSERT_EQ(0, zmt_vbm_create(&log));
        zmt_vbm_init(&log);
        ASSERT_EQ(0, zmt_mdtree_create(&log.mdtree, &log, kScanLbas, kScanLbas));
        ASSERT_EQ(0, zmt_mdtree_format(log.mdtree));
        ASSERT_EQ(0, zmt_logf_init(&f, &log));
        ASSERT_EQ(0, zmt_scan_ctx_init(&sc, &f, &zmt_scan_pass2_ops));
    }
    void TearDown() override {
        zmt_scan_ctx_destroy(&sc);
        zmt_logf_destroy(&f);
        zmt_rmap_destroy(&log.scan_rmap);
        zmt_rsort_destroy(&log.scan_rsort);
        if (log.mdtree)
            zmt_mdtree_destroy(log.mdtree);
        zmt_vbm_destroy(&log);
        zmt_log_state_destroy(&log);
        zmt_mblk_log_teardown(&log);
        zmt_mblk_cache_cleanup();
        CardLog::TearDown();
    }
};

}  // namespace zmt_test

#endif
