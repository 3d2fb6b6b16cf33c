// The control device's dispatcher: which commands each mode admits, which
// need the caller's privilege, what the reserved and unbuilt numbers
// answer, and the ioctl lock's ownership, first on a device record of its
// own, then end to end on cards the driver brought up, from separate
// processes over the host's device nodes.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vmk/log.h>
#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"

namespace {

// Both markers are positive, so they cannot be mistaken for the negative errno values that share
// the answer column.
constexpr int k_runs = 1000;       // a built handler: not run on a bare record
constexpr int k_unhandled = 1001;  // no handler: the unhandled answer

// One row of the expectation table. The admission test checks each row against the two mode
// predicates, then sends it through the dispatcher wherever the answer can be had from a bare
// record.
struct Word {
    // Laid out as a Linux ioctl number: direction in the top two bits, then 14 bits of size, 8 of
    // type and 8 of number. 0x80046800 is direction 2, size 4, type 0x68, number 0. The whole word
    // has to match, so 0x40046800, which differs only in direction, is expected to be unhandled.
    u32 cmd;
    const char *name;
    // Exactly 0 or 1: the first two are summed for the totals and compared for equality with what
    // the predicates return, so another nonzero value would fail. For QUERY_MID the privileged
    // column describes a zeroed record, since that command's need for privilege depends on the
    // record's op.
    int lock_mode, minimal_mode, privileged;
    // The result once mode and privilege have let the word through: an errno, or one of the two
    // markers above.
    int answer;
};

// Every command word of the set, reserved ones included, and words that
// differ from a listed one in a single field.
const Word k_words[] = {
    {0x00006807u, "RESET_LEB_MAP", 0, 0, 1, k_runs},
    {0x00006808u, "DUMP_REGISTERS", 0, 0, 0, k_unhandled},
    {0x00006809u, "RESERVED_09", 0, 0, 0, -ENOTTY},
    {0x0000680fu, "WRITE_LEB_MAP", 0, 0, 1, k_runs},
    {0x0000682au, "RELOAD_MID", 0, 0, 0, k_runs},
    {0x00006887u, "RESERVED_87", 0, 0, 0, -ENOTTY},
    {0x00006893u, "INVALIDATE_LEB_MAP", 0, 0, 1, k_runs},
    {0x40016860u, "RESERVED_60", 1, 1, 0, -EINVAL},
    {0x4002686bu, "RETIRE_LEB", 0, 0, 0, k_runs},
    {0x40046806u, "SET_LEB_MAP_HOLD", 0, 0, 0, k_runs},
    {0x4004680au, "SET_ECC_MODE", 0, 0, 0, k_unhandled},
    {0x4004680bu, "LL_ACCESS_BEGIN", 0, 0, 0, k_runs},
    {0x4004680cu, "LL_ACCESS_END", 0, 0, 0, k_runs},
    {0x4004680du, "RESET_CHANNEL", 0, 0, 0, k_unhandled},
    {0x40046839u, "SENSOR_COMMAND", 0, 0, 0, k_runs},
    {0x40046890u, "SET_LEB_WHITENING_SEED", 0, 0, 0, k_unhandled},
    {0x40046895u, "ATTACH", 0, 0, 1, k_runs},
    {0x40046896u, "DETACH", 0, 0, 1, k_runs},
    {0x40046897u, "QUERY_ATTACH_STATE", 0, 0, 0, k_runs},
    {0x4008683au, "CONFIG_ENUMERATE", 0, 1, 0, k_runs},
    {0x4008688bu, "LOAD_LEB_MAP", 0, 0, 1, k_unhandled},
    {0x4008688cu, "RESERVED_8C", 0, 0, 0, -EINVAL},
    {0x4008688fu, "RESERVED_8F", 0, 0, 0, -ENOTTY},
    {0x400868e9u, "VSU_DELETE", 0, 0, 1, -ENODEV},
    {0x4010683cu, "SET_THROTTLE_REGS", 0, 0, 1, k_runs},
    {0x4010686eu, "QUERY_RESERVE", 1, 1, 0, k_runs},
    {0x40106885u, "SET_GOVERNOR", 0, 0, 0, k_runs},
    {0x40106889u, "SET_ERASE_COUNT", 0, 0, 1, k_runs},
    {0x4010688eu, "RESERVED_8E", 0, 0, 0, -EINVAL},
    {0x401068e1u, "PPS_FORMAT", 0, 0, 1, k_unhandled},
    {0x401068e2u, "PPS_SET_VALUE", 0, 0, 1, k_unhandled},
    {0x401068e4u, "PPS_DELETE_VALUE", 0, 0, 1, k_unhandled},
    {0x40186865u, "TRIM", 0, 0, 0, k_runs},
    {0x4028683eu, "SET_REDUCED_WRITE", 0, 0, 0, k_runs},
    {0x40706805u, "QUERY_LEB_INFO", 0, 0, 0, k_runs},
    {0x43f86804u, "PLAYBACK_MEL_EVENT", 0, 0, 0, k_runs},
    {0x44206826u, "QUERY_MID", 1, 1, 0, k_runs},
    {0x44206827u, "ERASE_MID", 0, 0, 1, k_runs},
    {0x50e06837u, "CONFIG_SET", 0, 1, 1, k_runs},
    {0x7e9c6899u, "SET_HISTORY_DATA", 0, 0, 0, k_runs},
    {0x8002686au, "RESERVED_6A", 0, 0, 0, -EPERM},
    {0x8002686cu, "RETIRE_APPEND_LEB", 0, 0, 0, k_runs},
    {0x8002686du, "GET_APPEND_LEB", 0, 0, 0, k_runs},
    {0x80046800u, "GET_CHANNEL_COUNT", 1, 1, 0, k_runs},
    {0x80086817u, "GET_API_VERSION", 1, 1, 0, k_runs},
    {0x80086835u, "CONFIG_ENUM_SIZE", 0, 1, 0, k_runs},
    {0x80086873u, "QUERY_NV_FLAGS", 0, 0, 0, k_runs},
    {0x8008688au, "RESERVED_8A", 0, 0, 0, -EINVAL},
    {0x8008689fu, "QUERY_LEB_MAP_COPY", 0, 0, 0, k_unhandled},
    {0x80106810u, "QUERY_PCI_ID", 1, 1, 0, k_runs},
    {0x8010681du, "QUERY_NAND_ID", 0, 1, 0, k_runs},
    {0x8010681eu, "QUERY_BAR", 0, 1, 0, k_runs},
    {0x8010683bu, "QUERY_POWER_DRAW", 0, 0, 0, k_runs},
    {0x8010683du, "QUERY_THROTTLE_REGS", 0, 0, 0, k_runs},
    {0x80106874u, "QUERY_TIMESTAMPS", 0, 0, 0, k_runs},
    {0x80106880u, "GEOM_LEB_INFO", 0, 0, 0, k_runs},
    {0x80106884u, "QUERY_GOVERNOR", 0, 0, 0, k_runs},
    {0x80106888u, "QUERY_ERASE_COUNTS", 0, 0, 0, k_runs},
    {0x8010688du, "QUERY_READ_COUNTS", 0, 0, 0, k_runs},
    {0x8010689du, "QUERY_UNACTIVATED_FIRMWARE", 1, 1, 0, k_runs},
    {0x801068e3u, "PPS_GET_VALUE", 0, 0, 0, k_unhandled},
    {0x80186820u, "QUERY_FIRMWARE_VERSION", 1, 1, 0, k_runs},
    {0x80186892u, "QUERY_SMP_VERSION", 0, 1, 0, k_runs},
    {0x801868e0u, "PPS_QUERY", 0, 0, 0, k_unhandled},
    {0x801868edu, "VSU_QUERY_USAGE", 0, 0, 0, -ENODEV},
    {0x80206821u, "QUERY_FIRMWARE_ARCHIVE", 1, 1, 0, k_runs},
    {0x80206881u, "GEOM_PAGE_INFO", 0, 0, 0, k_runs},
    {0x80206882u, "GEOM_PACKET_INFO", 0, 0, 0, k_runs},
    {0x80206883u, "GEOM_CONVERT_ADDR", 0, 0, 0, k_runs},
    {0x80206894u, "RESERVED_94", 0, 0, 0, -EINVAL},
    {0x80286828u, "QUERY_WRITE_THROTTLING", 0, 0, 0, k_runs},
    {0x80286862u, "QUERY_PCIE_ERRORS", 1, 1, 0, k_runs},
    {0x80306863u, "QUERY_GROOMER", 0, 0, 0, k_runs},
    {0x80306867u, "BANK_TIMING", 0, 0, 0, k_unhandled},
    {0x80386819u, "QUERY_SYSMON", 0, 1, 0, k_runs},
    {0x80386838u, "QUERY_HISTORY", 0, 0, 0, k_runs},
    {0x803c6868u, "QUERY_PAD_MASK", 0, 0, 0, k_unhandled},
    {0x80586861u, "QUERY_PCIE_LINK", 1, 1, 0, k_runs},
    {0x80606886u, "QUERY_WRITE_REGULATION", 0, 0, 0, k_runs},
    {0x8080683fu, "QUERY_MID_LOCATORS", 1, 1, 0, k_runs},
    {0x84006816u, "GET_BUILD_STRING", 1, 1, 0, k_runs},
    {0x84286832u, "GET_DRIVER_VERSION", 1, 1, 0, k_runs},
    {0xbe9c6898u, "GET_HISTORY_DATA", 0, 0, 0, k_runs},
    {0xc0046891u, "QUERY_LEB_WHITENING_SEED", 0, 0, 0, k_unhandled},
    {0xc008680eu, "QUERY_MEL", 0, 0, 0, k_runs},
    {0xc0086811u, "BEACON", 0, 1, 0, k_runs},
    {0xc0086829u, "QUERY_LEB_MAP_PRESENT", 0, 0, 0, k_runs},
    {0xc0086833u, "LOCK", 1, 1, 0, k_runs},
    {0xc00868ecu, "VSU_ERASE", 0, 0, 1, -ENODEV},
    {0xc0106872u, "COUNT_GOOD_LEBS", 0, 0, 0, k_runs},
    {0xc01068ebu, "VSU_ITERATE", 0, 0, 0, -ENODEV},
    {0xc018682cu, "QUERY_LED_STATE", 0, 1, 0, k_runs},
    {0xc01868e7u, "PPS_CLIENT_ID", 0, 0, 0, k_unhandled},
    {0xc0196834u, "SYSMON_SETPOINT", 0, 0, 1, k_runs},
    {0xc0206876u, "ATOMIC_WRITE", 0, 0, 0, k_runs},
    {0xc0286815u, "QUERY_DEVICE_STATE", 1, 1, 0, k_runs},
    {0xc028682du, "PCI_CONFIG_READ", 0, 1, 0, k_runs},
    {0xc028682eu, "PCI_CONFIG_WRITE", 0, 1, 1, k_runs},
    {0xc028682fu, "CSR_READ", 1, 1, 0, k_runs},
    {0xc0286830u, "CSR_WRITE", 1, 1, 1, k_runs},
    {0xc02868e5u, "PPS_FIND_FIRST", 0, 0, 0, k_unhandled},
    {0xc02868e6u, "PPS_FIND_NEXT", 0, 0, 0, k_unhandled},
    {0xc02877fbu, "RESERVED_W_FB", 0, 1, 0, k_unhandled},
    {0xc02877fcu, "RESERVED_W_FC", 0, 1, 0, k_unhandled},
    {0xc030684du, "QUERY_FORMAT_INFO", 0, 0, 0, k_runs},
    {0xc0306875u, "QUERY_MAPPED_RANGES", 0, 0, 0, k_runs},
    {0xc038684au, "FORMAT_DEFAULTS", 0, 0, 0, k_runs},
    {0xc038684bu, "FORMAT", 0, 0, 1, k_runs},
    {0xc03868e8u, "VSU_CREATE", 0, 0, 1, -ENODEV},
    {0xc03c6869u, "SET_PAD_MASK", 0, 0, 0, k_unhandled},
    {0xc050681cu, "QUERY_LEB_LAYOUT", 1, 0, 0, k_runs},
    {0xc058681fu, "IDENTIFY", 1, 1, 0, k_runs},
    {0xc058682bu, "QUERY_STATISTICS", 0, 0, 0, k_runs},
    {0xc0d06813u, "RESERVED_13", 0, 0, 0, -ENOTTY},
    {0xc0f06801u, "QUERY_GEOMETRY", 0, 1, 0, k_runs},
    {0xc1186866u, "KINFO", 1, 1, 0, k_runs},
    {0xc14868eau, "VSU_QUERY", 0, 0, 0, -ENODEV},
    {0xc2086812u, "QUERY_SENSORS", 0, 1, 0, k_runs},
    {0xc388681bu, "QUERY_DEVICE_INFO", 1, 1, 0, k_runs},
    {0xcf786802u, "LL_REQUEST", 0, 0, 1, k_unhandled},
    {0xe2c06836u, "CONFIG_GET", 0, 1, 0, k_runs},
    {0x40046800u, "unknown: GET_CHANNEL_COUNT with in direction", 0, 0, 0, k_unhandled},
    {0x80046801u, "unknown: QUERY_GEOMETRY size 4", 0, 0, 0, k_unhandled},
    {0x00006803u, "unknown: nr 0x03", 0, 0, 0, k_unhandled},
    {0x00006814u, "unknown: nr 0x14", 0, 0, 0, k_unhandled},
    {0x00006818u, "unknown: nr 0x18", 0, 0, 0, k_unhandled},
    {0x0000681au, "unknown: nr 0x1a", 0, 0, 0, k_unhandled},
    {0xc0106870u, "unknown: nr 0x70", 0, 0, 0, k_unhandled},
    {0x80086917u, "unknown: GET_API_VERSION type i", 0, 0, 0, k_unhandled},
};

// A device record with no card behind it, value-initialised so that fields not set here start at
// zero. That is enough for admission, refusals and the lock, but not for handlers that need state
// from bring-up.
struct bare_device {
    std::unique_ptr<zamtrel_nand_device> dev{new zamtrel_nand_device{}};
    bare_device()
    {
        // The unhandled-ioctl message is expected to start with this name, so the string matched
        // in the admission test must change along with it.
        std::strcpy(dev->bus_name, "zmt-test-bus");
        std::strcpy(dev->name, "zmc9");
        // No owner is -1, not the zero that value-initialisation leaves. A lock query hands it
        // back as the unsigned 0xFFFFFFFF.
        dev->ctl_lock_owner = -1;
    }
};

class ControlDispatch : public ::testing::Test {
protected:
    // The log is cleared first so that a message left by an earlier test cannot satisfy a later
    // match. If the init assertion fails, the test body is skipped but TearDown still runs.
    void SetUp() override
    {
        vmk::log_clear();
        ASSERT_EQ(zmt_control_init(), 0);
    }
    void TearDown() override { zmt_control_cleanup(); }
};

// Models the dispatcher's order of checks, which decides the errno when several refusals apply.
// ATTACH from an unprivileged caller on a locked device gives -EINVAL, not -EPERM, because the
// mode is judged before the privilege.
int expected(const Word &w, bool lock, bool minimal, bool privileged)
{
    // Lock mode comes first, so with both modes on, a word barred from both is reported as a lock
    // refusal. QUERY_LEB_LAYOUT passes here and is stopped by the minimal check below.
    if (lock && !w.lock_mode)
        return -EINVAL;
    if (minimal && !w.minimal_mode)
        return -EINVAL;
    // CSR_WRITE is admitted in both modes, so an unprivileged caller reaches this check in all
    // four mode combinations.
    if (w.privileged && !privileged)
        return -EPERM;
    return w.answer;
}

// Checks the predicates on their own first, then the dispatcher over four mode combinations and
// two privilege levels for each word.
TEST_F(ControlDispatch, AdmissionOfEveryCommandWord)
{
    // 121 words of the set plus the 8 unknown ones at the end of the table. A row added or dropped
    // must be matched here.
    EXPECT_EQ(sizeof k_words / sizeof k_words[0], 121u + 8u);
    int in_lock = 0, in_minimal = 0;
    for (const Word &w : k_words) {
        in_lock += w.lock_mode;
        in_minimal += w.minimal_mode;
        EXPECT_EQ(zmt_ctl_lock_mode_admits(w.cmd), w.lock_mode) << w.name;
        EXPECT_EQ(zmt_ctl_minimal_mode_admits(w.cmd), w.minimal_mode) << w.name;
    }
    // The totals catch a row and a predicate that were changed together. 21 words are admitted in
    // both modes; QUERY_LEB_LAYOUT is the one admitted in lock mode alone, and 16 are admitted in
    // minimal mode alone, which gives 22 and 37.
    EXPECT_EQ(in_lock, 22);
    EXPECT_EQ(in_minimal, 37);

    // 16384 bytes hold any record a command word can describe, since the 14-bit size field ends at
    // 16383. The largest here, the history data records, encode 0x3e9c, or 16028 bytes.
    std::vector<u8> record(1 << 14);
    bare_device b;
    // Bit 0 of mode is the lock and bit 1 is minimal mode, so 0 to 3 cover neither, lock, minimal
    // and both.
    for (int mode = 0; mode < 4; ++mode) {
        const bool lock = mode & 1, minimal = mode & 2;
        // A nonzero count alone is expected to put the device in lock mode; the owner stays -1
        // throughout this test. Both fields are assigned afresh for each mode because one device
        // serves all the passes.
        b.dev->ctl_lock_count = lock ? 1 : 0;
        b.dev->flags = minimal ? ZMT_MINIMAL : 0;
        for (int priv = 0; priv < 2; ++priv) {
            const zmt_ctl_caller caller{4242, static_cast<u8>(priv)};
            for (const Word &w : k_words) {
                int want = expected(w, lock, minimal, priv);
                // Skips only the cases that would reach a built handler. The same word is still
                // sent where it is refused: RESET_LEB_MAP is tried without privilege, or in either
                // mode, and skipped only for a privileged caller in normal mode. LOCK is admitted
                // in both modes and needs no privilege, so it is always skipped and cannot disturb
                // the count set above.
                if (want == k_runs)
                    continue;
                SCOPED_TRACE(std::string(w.name) + (lock ? " lock" : "") + (minimal ? " minimal" : "") +
                             (priv ? " privileged" : ""));
                // Record and log are both reset for each word, so a stray byte or a matching
                // message can only come from the call that follows.
                std::fill(record.begin(), record.end(), 0);
                vmk::log_clear();
                int rc = zamtrel_control_ioctl(b.dev.get(), w.cmd, record.data(), &caller);
                char hex[16];
                // Leading zeros are dropped, as the expected log text has them: 0x00006808 is
                // searched for as 0x6808. The longest result is ten characters and a NUL.
                std::snprintf(hex, sizeof hex, "0x%x", w.cmd);
                // Reserved words may answer -ENOTTY as well, so the return code alone does not
                // show that a word had no handler; the log line does.
                if (want == k_unhandled) {
                    EXPECT_EQ(rc, -ENOTTY);
                    EXPECT_TRUE(vmk::log_contains(std::string("zmt-test-bus: Unhandled ioctl: ") + hex));
                } else {
                    EXPECT_EQ(rc, want);
                }
                // -EINVAL can also be a reserved word's own answer, as for RESERVED_60, which both
                // modes admit. The message is therefore demanded only when the mode really is the
                // reason, and the lock is tested first to match the order in expected().
                if (want == -EINVAL && lock && !w.lock_mode) {
                    EXPECT_TRUE(vmk::log_contains(std::string("IOCTL ") + hex + " unsupported in lock mode"));
                } else if (want == -EINVAL && minimal && !w.minimal_mode) {
                    EXPECT_TRUE(vmk::log_contains(std::string("IOCTL ") + hex + " unsupported in minimal mode"));
                }
                // No command answered here writes to the caller's record.
                EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](u8 x) { return x == 0; }));
            }
        }
    }
    // The caller is null too, and the command is one that both modes admit, so the missing device
    // alone has to produce the refusal.
    EXPECT_EQ(zamtrel_control_ioctl(nullptr, ZAMTREL_IOCTL_GET_API_VERSION, record.data(), nullptr), -EINVAL);
    EXPECT_TRUE(vmk::log_contains("control_ioctl() nand_dev is NULL"));
}

// A read of the board identity is free; any other operation of the same
// command rewrites it and needs privilege, as does a record that cannot be
// read.
TEST_F(ControlDispatch, IdentityRecordOperationDecidesPrivilege)
{
    bare_device b;
    const zmt_ctl_caller user{4242, 0};
    // Zeroed, so op is 0, the read that needs no privilege.
    zamtrel_ioctl_mid mid{};
    // -EFAULT rather than -EPERM shows that the unprivileged read got past the privilege check and
    // failed later, in the handler.
    EXPECT_EQ(zamtrel_control_ioctl(b.dev.get(), ZAMTREL_IOCTL_QUERY_MID, &mid, &user), -EFAULT)
        << "no image cache on a bare device";
    for (u8 op : {1, 2, 0xFF}) {
        mid.op = op;
        EXPECT_EQ(zamtrel_control_ioctl(b.dev.get(), ZAMTREL_IOCTL_QUERY_MID, &mid, &user), -EPERM) << int(op);
    }
    // Address 16 stands for memory that cannot be read. The op is then unknown, so an unprivileged
    // caller gets -EPERM and not -EFAULT.
    EXPECT_EQ(zamtrel_control_ioctl(b.dev.get(), ZAMTREL_IOCTL_QUERY_MID, reinterpret_cast<void *>(16), &user),
              -EPERM);
    const zmt_ctl_caller root{4242, 1};
    // The record still holds op 0xFF from the last turn of the loop, so this is a rewrite. With
    // privilege it reaches the handler, whose failure comes back as a positive 1, not a negative
    // errno.
    EXPECT_EQ(zamtrel_control_ioctl(b.dev.get(), ZAMTREL_IOCTL_QUERY_MID, &mid, &root), 1)
        << "a rewrite without a management link fails";
}

// Takes the real caller's pid and the pid written in the record separately, so that a test can
// make them disagree. The caller is unprivileged: no lock operation here relies on privilege.
int lock_op(zamtrel_nand_device *dev, u32 op, s32 pid, u32 written_pid, u32 *owner_out = nullptr)
{
    zamtrel_ioctl_lock rec{op, written_pid};
    const zmt_ctl_caller caller{pid, 0};
    int rc = zamtrel_control_ioctl(dev, ZAMTREL_IOCTL_LOCK, &rec, &caller);
    // The pid field is both input and output. If the dispatcher left the record alone, this hands
    // back written_pid, so a test should write a value that differs from the owner it expects.
    if (owner_out)
        *owner_out = rec.pid;
    return rc;
}

// The owner is the process the host names, whatever pid the record
// carries; only the owner releases; clear is anyone's override.
TEST_F(ControlDispatch, LockIsOwnedByTheCallingProcess)
{
    bare_device b;
    zamtrel_nand_device *d = b.dev.get();
    u32 owner = 0;
    const s32 a = 1111, c = 2222;

    EXPECT_EQ(lock_op(d, ZMT_LOCK_QUERY, c, 0, &owner), 0);
    EXPECT_EQ(owner, 0xFFFFFFFFu);
    // The record claims 2222 while the caller is 1111; the owner reported and stored must be 1111.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_ACQUIRE, a, /*claims*/ (u32)c, &owner), 0);
    EXPECT_EQ(owner, (u32)a);
    EXPECT_EQ(d->ctl_lock_owner, a);
    EXPECT_EQ(d->ctl_lock_count, 1u);

    // A query of a held lock returns -EBUSY but still fills in the owner, so a caller has to read
    // the record even on this error.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_QUERY, c, 0, &owner), -EBUSY);
    EXPECT_EQ(owner, (u32)a);
    EXPECT_EQ(lock_op(d, ZMT_LOCK_ACQUIRE, c, (u32)c, &owner), -EBUSY);
    EXPECT_EQ(owner, (u32)a);
    // A refused acquire must leave the count at 1, or the owner's single release below would not
    // bring it back to 0.
    EXPECT_EQ(d->ctl_lock_count, 1u);
    // Writing the owner's pid does not make a release the owner's.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_RELEASE, c, (u32)a, &owner), -EPERM);
    EXPECT_EQ(owner, (u32)a);
    EXPECT_EQ(d->ctl_lock_count, 1u);
    // Lock mode holds for the owner too.
    zamtrel_ioctl_statistics st{};
    const zmt_ctl_caller ac{a, 0};
    EXPECT_EQ(zamtrel_control_ioctl(d, ZAMTREL_IOCTL_QUERY_STATISTICS, &st, &ac), -EINVAL);

    EXPECT_EQ(lock_op(d, ZMT_LOCK_RELEASE, a, 0, &owner), 0);
    EXPECT_EQ(owner, 0xFFFFFFFFu);
    EXPECT_EQ(d->ctl_lock_count, 0u);
    // Releasing a lock that nobody holds is -EINVAL, distinct from the -EPERM given to a caller
    // who is not the holder. The count is unsigned, so the next check would also show a decrement
    // below zero.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_RELEASE, a, 0, &owner), -EINVAL);
    EXPECT_EQ(d->ctl_lock_count, 0u);

    EXPECT_EQ(lock_op(d, ZMT_LOCK_ACQUIRE, a, 0), 0);
    // Process c clears the lock that a holds, and can then take it itself.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_CLEAR, c, 0, &owner), 0);
    EXPECT_EQ(owner, 0xFFFFFFFFu);
    EXPECT_EQ(d->ctl_lock_count, 0u);
    EXPECT_EQ(lock_op(d, ZMT_LOCK_ACQUIRE, c, 0, &owner), 0);
    EXPECT_EQ(owner, (u32)c);

    // A caller the host could not name never takes the lock.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_CLEAR, c, 0), 0);
    // The lock was cleared just before, so -EPERM here is about pid 0 and not about a lock already
    // held. The 77 in the record does not stand in for the missing pid.
    EXPECT_EQ(lock_op(d, ZMT_LOCK_ACQUIRE, 0, 77, &owner), -EPERM);
    EXPECT_EQ(d->ctl_lock_count, 0u);
    // Unknown operations and unreadable records change nothing.
    zamtrel_ioctl_lock bad{4, 0};
    const zmt_ctl_caller cc{c, 0};
    EXPECT_EQ(zamtrel_control_ioctl(d, ZAMTREL_IOCTL_LOCK, &bad, &cc), -EINVAL);
    // The pid is still the 0 it was given. Had the free lock's owner been written back, it would
    // read 0xFFFFFFFF.
    EXPECT_EQ(bad.pid, 0u);
    // Unlike QUERY_MID, LOCK needs no privilege whatever its operation, so an unreadable record is
    // reported as -EFAULT.
    EXPECT_EQ(zamtrel_control_ioctl(d, ZAMTREL_IOCTL_LOCK, reinterpret_cast<void *>(16), &cc), -EFAULT);
}

}  // namespace
