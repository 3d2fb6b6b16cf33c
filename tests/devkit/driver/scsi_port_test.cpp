// The SCSI host port over the host's mid-layer with a stand-in front end:
// hosts per target id, lazy binding of units, the host byte and residual of
// every completion, host-busy on a missing record, aborts and resets reaching
// the front end.
#include <gtest/gtest.h>

#include <vmk/scsi.h>
#include <vmk/scsi_initiator.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "kzmt_config.h"
#include "kzmt_scsi_port.h"
#include "kzmt_storage_if.h"

namespace {

struct fake_lu {
    bool running = true;
    void *sdev = nullptr;
    int holds = 0;       // a detach frees the unit only without any
};

struct fake_record {
    kzmt_port_cmd *cmd;
    fake_lu *lu;
    u32 seq;
};

// What the front end does with the next command.
struct answer {
    u64 bytes;
    u32 status;
    s32 error;
    u8 sense0;   // first sense byte (0x70 fixed format)
    u8 key;      // sense key
};

struct fake_front_end {
    fake_lu units[2];
    int alloc_nomem = 0;     // answers -ENOMEM this many times
    int allocs = 0;
    bool hold = false;       // keep the command outstanding
    answer next = {0, 0, 0, 0, 0};
    std::deque<fake_record> held;
    fake_record records[64];
    int used = 0;
    int aborts = 0;
    u32 abort_seq = 0;       // the identity the last abort named
    int holds_at_abort = 0;  // the holds of its unit the last abort found
    int holds_at_alloc = 0;  // the holds of its unit the last record's allocation found
    int resets = 0;
    u32 reset_tid = 0;
    int last_resorts = 0;
};
fake_front_end *g_fe;

void *fe_lookup(u32 tid, u32 lun) {
    if (lun != 0 || tid > 8)
        return nullptr;
    fake_lu *u = &g_fe->units[tid == 7 ? 0 : 1];
    return u->running ? u : nullptr;
}
void fe_set_port_lu(void *lu, void *sdev) { static_cast<fake_lu *>(lu)->sdev = sdev; }
int fe_cmd_alloc(void **out, const u8 *, void *lu, kzmt_port_cmd *cmd) {
    g_fe->allocs++;
    g_fe->holds_at_alloc = static_cast<fake_lu *>(lu)->holds;
    if (g_fe->alloc_nomem > 0) {
        g_fe->alloc_nomem--;
        return -ENOMEM;
    }
    fake_record *r = &g_fe->records[g_fe->used++ % 64];
    r->cmd = cmd;
    r->lu = static_cast<fake_lu *>(lu);
    r->seq = 100u + static_cast<u32>(g_fe->used);
    *out = r;
    return 0;
}
void finish(fake_record *r, const answer &a) {
    u8 *sense;
    u32 len;
    kzmt_port_scsi_cmd_get_sense_buffer(r->cmd, &sense, &len);
    if (a.status == 2) {
        memset(sense, 0, 18);
        sense[0] = a.sense0;
        sense[2] = a.key;
    }
    kzmt_port_scsi_cmd_completor(r->cmd, a.bytes, a.status, a.error);
}
int fe_cmd_rcvd(void *rec) {
    auto *r = static_cast<fake_record *>(rec);
    if (g_fe->hold) {
        g_fe->held.push_back(*r);
        return 1;
    }
    finish(r, g_fe->next);
    return 0;
}
void *fe_cmd_get_lu(void *rec) { return static_cast<fake_record *>(rec)->lu; }
u32 fe_cmd_get_seq(void *rec) { return static_cast<fake_record *>(rec)->seq; }
int fe_abort(void *lu, void *rec, u32 seq) {
    g_fe->aborts++;
    g_fe->abort_seq = seq;
    g_fe->holds_at_abort = static_cast<fake_lu *>(lu)->holds;
    auto *r = static_cast<fake_record *>(rec);
    finish(r, {0, 0, -EAGAIN, 0, 0});
    return 0;
}
int fe_reset(u32 tid, int last_resort) {
    g_fe->resets++;
    g_fe->reset_tid = tid;
    g_fe->last_resorts += last_resort;
    return 0;
}
void fe_hold(void *lu) { static_cast<fake_lu *>(lu)->holds++; }
void fe_release(void *lu) { static_cast<fake_lu *>(lu)->holds--; }

const kzmt_storage_frontend_ops k_ops = {nullptr, nullptr, fe_lookup, fe_set_port_lu, fe_cmd_alloc,
                                         fe_cmd_rcvd, fe_cmd_get_lu, fe_cmd_get_seq, fe_abort,
                                         fe_reset, fe_hold, fe_release};

class ScsiPort : public ::testing::Test {
protected:
    void SetUp() override {
        g_fe = &fe_;
        kzmt_storage_set_frontend(&k_ops);
        ASSERT_EQ(0, kzmt_init_storage_interface());
        ASSERT_EQ(0, kzmt_port_scsi_new_lu(&fe_.units[0], 7, 0, nullptr));
    }
    void TearDown() override {
        kzmt_port_scsi_lu_gone(&fe_.units[0], 7, 0);
        kzmt_teardown_storage_interface();
        kzmt_storage_set_frontend(nullptr);
        EXPECT_TRUE(vmk::scsi::devices().empty());
    }
    // A read of 8 blocks of 512 bytes through the mid-layer.
    void read8(vmk::scsi::request *r) {
        u8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        vmk::scsi::prepare(r, cdb, 10, VMK_SCSI_DIR_FROM_DEVICE, 4096);
        ASSERT_EQ(0, vmk::scsi::execute({7, 0}, r));
    }
    fake_front_end fe_;
};

TEST_F(ScsiPort, CompletionsCarryTheirHostByteAndResidual) {
    struct completion_case {
        const char *name;
        answer a;
        u32 host_byte;
        u32 resid;
    } cases[] = {
        {"GOOD with every byte", {4096, 0, 0, 0, 0}, 0, 0},
        {"GOOD with half the bytes", {2048, 0, 0, 0, 0}, 0, 2048},
        {"no bytes leave the residual alone", {0, 0, 0, 0, 0}, 0, 0},
        {"ILLEGAL REQUEST", {0, 2, 0, 0x70, 0x05}, 3, 0},
        {"HARDWARE ERROR", {0, 2, 0, 0x70, 0x04}, 4, 0},
        {"sense not in fixed format", {0, 2, 0, 0x72, 0x05}, 1, 0},
        {"aborted before the media", {0, 0, -EAGAIN, 0, 0}, 3, 0},
        {"an I/O error", {0, 0, -EIO, 0, 0}, 1, 0},
        {"a unit that stopped", {0, 0, -ENOENT, 0, 0}, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fe_.next = c.a;
        vmk::scsi::request r;
        read8(&r);
        EXPECT_EQ(c.a.status, r.status());
        EXPECT_EQ(c.host_byte, r.host_byte());
        EXPECT_EQ(c.resid, r.cmd.resid);
        if (c.a.status == 2) {
            EXPECT_EQ(c.a.sense0, r.cmd.sense_buffer[0]);
        }
    }
}

TEST_F(ScsiPort, ASecondCompletionDoesNothing) {
    fe_.hold = true;
    vmk::scsi::request r;
    u8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    vmk::scsi::prepare(&r, cdb, 10, VMK_SCSI_DIR_FROM_DEVICE, 4096);
    int ends = 0;
    r.on_done = [&](vmk::scsi::request *) { ends++; };
    ASSERT_EQ(0, vmk::scsi::submit({7, 0}, &r));
    ASSERT_EQ(1u, fe_.held.size());
    unsigned before = vmk::scsi::double_ends();
    fake_record rec = fe_.held.front();
    finish(&rec, {4096, 0, 0, 0, 0});
    finish(&rec, {0, 2, 0, 0x70, 0x04});
    EXPECT_EQ(1, ends);
    EXPECT_EQ(before, vmk::scsi::double_ends());
    EXPECT_EQ(0u, r.cmd.result);
}

TEST_F(ScsiPort, AUnitNotRunningEndsAtOnceWithHostByte3) {
    fe_.units[0].running = false;
    vmk::scsi::request r;
    read8(&r);
    EXPECT_EQ(3u, r.host_byte());
    EXPECT_EQ(0u, r.status());
    EXPECT_EQ(0, fe_.allocs);
}

TEST_F(ScsiPort, NoRecordMeansHostBusyAndTheCommandComesAgain) {
    fe_.alloc_nomem = 2;
    fe_.next = {4096, 0, 0, 0, 0};
    vmk::scsi::request r;
    read8(&r);
    EXPECT_EQ(3, fe_.allocs);
    EXPECT_EQ(0u, r.cmd.result);
}

TEST_F(ScsiPort, HostsFollowTheirUnitsAndBindLazily) {
    auto list = vmk::scsi::devices();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("zmtvxm7", list[0].adapter);
    EXPECT_EQ(nullptr, fe_.units[0].sdev);
    vmk::scsi::request r;
    read8(&r);
    ASSERT_NE(nullptr, fe_.units[0].sdev);
    EXPECT_EQ(static_cast<u32>(max_requests),
              static_cast<vmk_scsi_device *>(fe_.units[0].sdev)->queue_depth);
    // The unit found by its binding, or bound now, is held until the front
    // end has the command's record: a detach frees it once it is unbound.
    EXPECT_EQ(1, fe_.holds_at_alloc) << "a unit bound now was not held for its command";
    fe_.holds_at_alloc = 0;
    read8(&r);
    EXPECT_EQ(1, fe_.holds_at_alloc) << "a bound unit was not held for its command";
    EXPECT_EQ(0, fe_.units[0].holds) << "a command kept its unit's hold";
    // Hiding unbinds; the next command binds again.
    kzmt_port_scsi_lu_hidden(&fe_.units[0], 7, 0);
    EXPECT_EQ(nullptr, fe_.units[0].sdev);
    read8(&r);
    EXPECT_NE(nullptr, fe_.units[0].sdev);
    // A unit of another target gets its own host, gone with it.
    ASSERT_EQ(0, kzmt_port_scsi_new_lu(&fe_.units[1], 3, 0, nullptr));
    EXPECT_EQ(2u, vmk::scsi::devices().size());
    kzmt_port_scsi_lu_gone(&fe_.units[1], 3, 0);
    EXPECT_EQ(1u, vmk::scsi::devices().size());
}

TEST_F(ScsiPort, AbortAndResetsReachTheFrontEnd) {
    fe_.hold = true;
    vmk::scsi::request r;
    u8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    vmk::scsi::prepare(&r, cdb, 10, VMK_SCSI_DIR_FROM_DEVICE, 4096);
    r.on_done = [](vmk::scsi::request *) {};
    ASSERT_EQ(0, vmk::scsi::submit({7, 0}, &r));
    EXPECT_EQ(VMK_SCSI_EH_SUCCESS, vmk::scsi::abort(&r));
    EXPECT_EQ(1, fe_.aborts);
    EXPECT_EQ(fe_.held.back().seq, fe_.abort_seq) << "the abort names the command the record serves";
    // A detach may free the unit as soon as its binding is gone: the abort
    // holds it from the lookup until it is back.
    EXPECT_EQ(1, fe_.holds_at_abort) << "the unit was not held during its abort";
    EXPECT_EQ(0, fe_.units[0].holds) << "the abort kept its hold";
    EXPECT_EQ(3u, r.host_byte());
    for (auto fn : {vmk::scsi::lun_reset, vmk::scsi::target_reset, vmk::scsi::host_reset})
        EXPECT_EQ(VMK_SCSI_EH_SUCCESS, fn({7, 0}));
    EXPECT_EQ(3, fe_.resets);
    EXPECT_EQ(7u, fe_.reset_tid);
    EXPECT_EQ(1, fe_.last_resorts) << "only the host reset waits for every command";
}

}  // namespace
