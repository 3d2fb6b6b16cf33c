// The main job end to end: zmt-sim brings a blank card up, formats and
// attaches it and serves its disk; programs outside the host write and read
// it back byte for byte over NBD, see it over iSCSI, and find the data
// again after the host restarts on the same card.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/iscsi_conformance.h"
#include "support/served_host.h"
#include "support/tool_process.h"

namespace {

using zmt_test::run_tool;
using zmt_test::served_host;

const std::string k_sim = std::string(ZMT_BINARY_DIR) + "/sim/host/zmt-sim";

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

class ServedDisk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *t : {"nbdinfo", "nbdcopy", "nbdkit", "iscsi-inq"})
            if (!zmt_test::have_tool(t))
                GTEST_SKIP() << t << " is not installed (scripts/setup-deps.sh)";
        char tmpl[] = "/tmp/zmt-served-XXXXXX";
        char *d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> host_args(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> a = {"--root", dir_ + "/root", "--small-card", dir_ + "/card", "--prepare",
                                      "--iscsi-port", "0", "--nbd-port", "0"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // Writes the file into the disk window and reads the window back into
    // another file: the tool's statuses.
    void copy_in(const std::string &uri, uint64_t offset, const std::string &file, uint64_t length) const {
        std::vector<std::string> w = {"nbdcopy", file, "--"};
        auto win = window(uri, offset, length);
        w.insert(w.end(), win.begin(), win.end());
        auto r = run_tool(w);
        ASSERT_EQ(r.status, 0) << "write at " << offset << ": " << r.err;
    }
    std::string copy_out(const std::string &uri, uint64_t offset, uint64_t length, const std::string &name) const {
        const std::string back = dir_ + "/" + name;
        std::vector<std::string> rd = {"nbdcopy", "--"};
        auto win = window(uri, offset, length);
        rd.insert(rd.end(), win.begin(), win.end());
        rd.push_back(back);
        auto r = run_tool(rd);
        EXPECT_EQ(r.status, 0) << "read at " << offset << ": " << r.err;
        return zmt_test::slurp(back);
    }

    // Nothing in the host's log that a sound run never prints.
    static void expect_clean_log(const served_host &h) {
        const std::string log = h.out() + h.err();
        for (const char *bad : {"that is not mapped", "leaked", "AddressSanitizer", "runtime error"})
            EXPECT_FALSE(has(log, bad)) << bad << "\n" << log;
    }

    // The disk's bytes [offset, offset + length) as an NBD source or
    // destination: nbdkit serves that window of the host's export.
    std::vector<std::string> window(const std::string &uri, uint64_t offset, uint64_t length) const {
        return {"[", "nbdkit", "--exit-with-parent", "--filter=offset", "nbd", "uri=" + uri,
                "offset=" + std::to_string(offset), "range=" + std::to_string(length), "]"};
    }

    std::string write_random(const std::string &name, size_t bytes, unsigned seed) const {
        std::vector<char> b(bytes);
        std::mt19937 g(seed);
        for (auto &c : b)
            c = static_cast<char>(g());
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
        return path;
    }

    void trimmed_blocks_read_as_zeros(bool power_cut);

    std::string dir_;
};

struct region {
    uint64_t offset;
    uint64_t length;
};

TEST_F(ServedDisk, BlankCardIsFormattedAttachedAndServedAndKeepsItsDataOverARestart) {
    // The start of the disk, a window that is not 4 KiB aligned, and the
    // last blocks.
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(host.wait_for_disks(true)) << host.err() << host.out();
    EXPECT_TRUE(has(host.err(), "zmt-sim: zmc0: formatting ")) << host.err();
    EXPECT_TRUE(has(host.err(), "zmt-sim: zmc0: attached")) << host.err();

    auto size = run_tool({"nbdinfo", "--size", host.nbd_uri});
    ASSERT_EQ(size.status, 0) << size.err;
    const uint64_t bytes = std::strtoull(size.out.c_str(), nullptr, 10);
    ASSERT_GT(bytes, uint64_t{1} << 24) << size.out;
    auto inq = run_tool({"iscsi-inq", host.iscsi_uri});
    EXPECT_EQ(inq.status, 0) << inq.err;
    EXPECT_TRUE(has(inq.out, "DIRECT_ACCESS")) << inq.out;

    const region regions[] = {{0, 1 << 20}, {(uint64_t{1} << 24) + 3 * 512, 300 * 512}, {bytes - 64 * 1024, 64 * 1024}};
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(regions); i++) {
        const region &r = regions[i];
        files.push_back(write_random("data" + std::to_string(i), r.length, 7 + static_cast<unsigned>(i)));
        std::vector<std::string> w = {"nbdcopy", files.back(), "--"};
        auto win = window(host.nbd_uri, r.offset, r.length);
        w.insert(w.end(), win.begin(), win.end());
        auto wr = run_tool(w);
        ASSERT_EQ(wr.status, 0) << "write at " << r.offset << ": " << wr.err;
    }
    auto read_back = [&](const std::string &uri, const char *when) {
        for (size_t i = 0; i < std::size(regions); i++) {
            const region &r = regions[i];
            const std::string back = dir_ + "/back" + std::to_string(i);
            std::vector<std::string> rd = {"nbdcopy", "--"};
            auto win = window(uri, r.offset, r.length);
            rd.insert(rd.end(), win.begin(), win.end());
            rd.push_back(back);
            auto res = run_tool(rd);
            ASSERT_EQ(res.status, 0) << when << " read at " << r.offset << ": " << res.err;
            EXPECT_EQ(zmt_test::slurp(back), zmt_test::slurp(files[i])) << when << " region at " << r.offset;
        }
    };
    read_back(host.nbd_uri, "served:");
    EXPECT_EQ(host.unload(), 0) << host.err();
    expect_clean_log(host);

    // The same card again: a power cycle; no format this time.
    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    EXPECT_FALSE(has(again.err(), "formatting")) << again.err();
    read_back(again.nbd_uri, "after the restart:");
    EXPECT_EQ(again.unload(), 0) << again.err();
    expect_clean_log(again);
}

// Writes the NBD client saw acknowledged survive the host's sudden death:
// the unit refuses SYNCHRONIZE CACHE and reports no write cache, so a write
// is durable when its completion reaches the initiator.
TEST_F(ServedDisk, AcknowledgedWritesSurviveAPowerCut) {
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(host.wait_for_disks(false)) << host.err() << host.out();
    const region regions[] = {{0, 256 * 1024}, {(uint64_t{1} << 26) + 512, 33 * 512}, {uint64_t{1} << 28, 1 << 20}};
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(regions); i++) {
        files.push_back(write_random("cut" + std::to_string(i), regions[i].length, 100 + static_cast<unsigned>(i)));
        copy_in(host.nbd_uri, regions[i].offset, files.back(), regions[i].length);
    }
    // The last region written twice: the newer bytes are the ones to find.
    files.back() = write_random("cut-newer", regions[2].length, 999);
    copy_in(host.nbd_uri, regions[2].offset, files.back(), regions[2].length);
    host.kill_now();

    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    EXPECT_FALSE(has(again.err(), "formatting")) << again.err();
    for (size_t i = 0; i < std::size(regions); i++)
        EXPECT_EQ(copy_out(again.nbd_uri, regions[i].offset, regions[i].length, "cut-back" + std::to_string(i)),
                  zmt_test::slurp(files[i]))
            << "region at " << regions[i].offset;
    EXPECT_EQ(again.unload(), 0) << again.err();
    expect_clean_log(again);
}

// Blocks an outside initiator trimmed, and blocks never written, read as
// zeros while the disk is served and after the host goes away and comes
// back on the same card (an unload, that is a detach and attach, or a
// power cut right after acknowledged writes and trims); the blocks around
// them keep their bytes and a write after a trim is the newest data. Reads
// go to the disk for every block (no block-status shortcut in the copy).
void ServedDisk::trimmed_blocks_read_as_zeros(bool power_cut) {
    if (!zmt_test::have_tool("fio"))
        GTEST_SKIP() << "fio is not installed (scripts/setup-deps.sh)";
    constexpr uint64_t k_base = uint64_t{1} << 24, k_len = 4 << 20;
    std::string image(k_len, '\0');  // what [k_base, k_base + k_len) must hold
    auto write_at = [&](const std::string &uri, uint64_t at, uint64_t length, unsigned seed) {
        const std::string f = write_random("w" + std::to_string(seed), length, seed);
        copy_in(uri, k_base + at, f, length);
        image.replace(at, length, zmt_test::slurp(f));
    };
    auto trim_at = [&](const std::string &uri, uint64_t at, uint64_t length) {
        auto r = run_tool({"fio", "--aux-path=" + dir_, "--name=trim", "--ioengine=nbd", "--uri=" + uri,
                           "--rw=trim", "--bs=64k", "--iodepth=8", "--offset=" + std::to_string(k_base + at),
                           "--size=" + std::to_string(length), "--minimal"});
        ASSERT_EQ(r.status, 0) << "trim at " << at << ": " << r.out << r.err;
        image.replace(at, length, std::string(length, '\0'));
    };
    auto check = [&](const std::string &uri, const char *when) {
        const std::string back = dir_ + "/zeros-back";
        std::vector<std::string> rd = {"nbdcopy", "--no-extents", "--"};
        auto win = window(uri, k_base, k_len);
        rd.insert(rd.end(), win.begin(), win.end());
        rd.push_back(back);
        auto r = run_tool(rd);
        ASSERT_EQ(r.status, 0) << when << ": " << r.err;
        const std::string got = zmt_test::slurp(back);
        ASSERT_EQ(got.size(), image.size()) << when;
        for (uint64_t at = 0; at < k_len; at += 512) {
            if (got.compare(at, 512, image, at, 512) != 0) {
                ADD_FAILURE() << when << ": block at byte " << at << " of the window holds the wrong bytes ("
                              << (image.compare(at, 512, std::string(512, '\0')) == 0 ? "zeros" : "data")
                              << " expected)";
                break;
            }
        }
    };

    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args({"enable_unmap=1"})));
    ASSERT_TRUE(host.wait_for_disks(false)) << host.err() << host.out();
    write_at(host.nbd_uri, 0, 1 << 20, 11);          // its middle trimmed below
    write_at(host.nbd_uri, 2 << 20, 512 << 10, 12);  // trimmed whole, then partly written again
    write_at(host.nbd_uri, 3 << 20, 512 << 10, 13);  // trimmed after the restart
    // [1 MiB, 2 MiB) and the last half MiB are never written.
    trim_at(host.nbd_uri, 256 << 10, 256 << 10);
    trim_at(host.nbd_uri, 2 << 20, 512 << 10);
    write_at(host.nbd_uri, (2 << 20) + (128 << 10), 64 << 10, 14);
    check(host.nbd_uri, "served");
    ASSERT_FALSE(HasFatalFailure());
    if (power_cut) {
        host.kill_now();
    } else {
        EXPECT_EQ(host.unload(), 0) << host.err();
        expect_clean_log(host);
    }
    const char *when = power_cut ? "after the power cut" : "after the detach and attach";

    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args({"enable_unmap=1"})));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    check(again.nbd_uri, when);
    trim_at(again.nbd_uri, (3 << 20) + (64 << 10), 320 << 10);
    check(again.nbd_uri, "after a trim on the restarted host");
    EXPECT_EQ(again.unload(), 0) << again.err();
    expect_clean_log(again);
}

TEST_F(ServedDisk, TrimmedAndUnwrittenBlocksReadAsZerosAcrossADetachAndAttach) {
    trimmed_blocks_read_as_zeros(false);
}

// A trim acknowledged to the initiator is as durable as a write: the
// rescan after a power cut keeps the trimmed blocks zero.
TEST_F(ServedDisk, TrimmedAndUnwrittenBlocksReadAsZerosAcrossAPowerCut) {
    trimmed_blocks_read_as_zeros(true);
}

// A reboot of the host: the reboot notifier makes the device read-only and
// detaches it with its checkpoint before the module goes; the data written
// before is there after the restart.
TEST_F(ServedDisk, RebootShutsTheDeviceDownAndKeepsItsData) {
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(host.wait_for_disks(false)) << host.err() << host.out();
    const region r = {uint64_t{1} << 24, 1 << 20};
    const std::string file = write_random("before-reboot", r.length, 7);
    copy_in(host.nbd_uri, r.offset, file, r.length);
    ASSERT_EQ(host.unload(std::chrono::seconds(240), "reboot"), 0) << host.err();
    const std::string log = host.out() + host.err();
    EXPECT_TRUE(has(log, "reboot: 1 notifier(s) run")) << log;
    EXPECT_TRUE(has(log, "setting device zmtvxm0 to read-only")) << log;
    EXPECT_TRUE(has(log, "detached zmtvxm0")) << log;
    EXPECT_FALSE(has(log, "failed to shutdown")) << log;
    EXPECT_FALSE(has(log, "checkpoint write failed")) << log;
    expect_clean_log(host);

    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    EXPECT_EQ(copy_out(again.nbd_uri, r.offset, r.length, "after-reboot"), zmt_test::slurp(file));
    EXPECT_EQ(again.unload(), 0) << again.err();
    expect_clean_log(again);
}

// The verify state files fio saved or refreshed in the current directory
// since `since`.
std::vector<std::string> fresh_state_files(std::filesystem::file_time_type since) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(".", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 13 && name.ends_with("-verify.state") && e.last_write_time(ec) >= since)
            found.push_back(name);
    }
    return found;
}

// fio's NBD engine from several jobs at queue depth 32, every block
// checked against its crc32c when read back. fio's own files (the verify
// state it saves per job) go to the scratch directory, never to the
// directory the suite runs in.
TEST_F(ServedDisk, FioVerifiesEveryBlockOverNbd) {
    if (!zmt_test::have_tool("fio"))
        GTEST_SKIP() << "fio is not installed (scripts/setup-deps.sh)";
    const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(host.wait_for_disks(false)) << host.err() << host.out();
    struct job {
        const char *rw;
        const char *bs;
    };
    const job jobs[] = {{"randwrite", "4k-4k"}, {"write", "128k-128k"}, {"randrw", "16k-16k"}};
    for (const job &j : jobs) {
        SCOPED_TRACE(j.rw);
        auto r = run_tool({"fio", "--aux-path=" + dir_, "--name=verify", "--ioengine=nbd",
                           "--uri=" + host.nbd_uri, std::string("--rw=") + j.rw,
                           std::string("--bsrange=") + j.bs, "--size=8M",
                           "--numjobs=4", "--offset_increment=8M", "--iodepth=32", "--verify=crc32c",
                           "--do_verify=1", "--verify_fatal=1", "--group_reporting", "--minimal"},
                          std::chrono::seconds(240));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(has(r.err, "verify")) << r.err;
    }
    EXPECT_EQ(fresh_state_files(started), std::vector<std::string>{})
        << "fio wrote into the current directory";
    EXPECT_EQ(host.unload(), 0) << host.err();
    expect_clean_log(host);
}

// Task management from an outside initiator while other initiators keep
// many commands in flight on the same unit: libiscsi's ABORT TASK and LUN
// RESET tests run round after round while fio reads and checks blocks over
// NBD at queue depth 32 from four jobs and nbdcopy overwrites another
// region. Every command ends (the tools exit), a read that succeeded has
// the right bytes, the overwritten region holds in every block the old or
// the new bytes (only the new when the copy succeeded), and the disk serves
// as before afterwards.
TEST_F(ServedDisk, TaskManagementUnderLoadEndsEveryCommandAndKeepsTheData) {
    for (const char *t : {"fio", "iscsi-test-cu"})
        if (!zmt_test::have_tool(t))
            GTEST_SKIP() << t << " is not installed (scripts/setup-deps.sh)";
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(host.wait_for_disks(true)) << host.err() << host.out();
    // Blocks with fio's checked headers in [64 MiB, 96 MiB); the
    // overwritten region at 128 MiB.
    auto fio_blocks = [&](const char *name, const std::vector<std::string> &more) {
        std::vector<std::string> a = {"fio", "--aux-path=" + dir_, std::string("--name=") + name, "--ioengine=nbd",
                                      "--uri=" + host.nbd_uri, "--bs=16k", "--size=8M", "--numjobs=4",
                                      "--offset=64M", "--offset_increment=8M", "--iodepth=32", "--verify=crc32c",
                                      "--verify_fatal=1", "--group_reporting", "--minimal"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    auto fill = run_tool(fio_blocks("blocks", {"--rw=write", "--do_verify=1"}), std::chrono::seconds(240));
    ASSERT_EQ(fill.status, 0) << fill.out << fill.err;
    constexpr uint64_t k_over = uint64_t{128} << 20, k_over_len = 8 << 20;
    const std::string old_bytes = zmt_test::slurp(write_random("old", k_over_len, 41));
    copy_in(host.nbd_uri, k_over, dir_ + "/old", k_over_len);
    const std::string new_file = write_random("new", k_over_len, 42);
    ASSERT_FALSE(HasFatalFailure());

    // The load: reads that a reset may fail (fio goes on), and a copy that
    // a reset may end with an error.
    pid_t reader = -1, writer = -1;
    zmt_test::spawn_tool(fio_blocks("blocks", {"--rw=write", "--verify_only=1", "--loops=6",
                                               "--continue_on_error=read"}),
                         dir_ + "/reader.out", dir_ + "/reader.err", &reader);
    ASSERT_GT(reader, 0);
    std::vector<std::string> w = {"nbdcopy", new_file, "--"};
    auto win = window(host.nbd_uri, k_over, k_over_len);
    w.insert(w.end(), win.begin(), win.end());
    zmt_test::spawn_tool(w, dir_ + "/writer.out", dir_ + "/writer.err", &writer);
    ASSERT_GT(writer, 0);
    auto running = [](pid_t p) {  // without reaping it
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    // libiscsi's ABORT TASK and LUN RESET tests, one at a time (in one run
    // the first logs out at its end and the second then skips itself). They
    // serve here as initiators of task management: their verdicts depend on
    // answers within their own five seconds and are not looked at (the LUN
    // reset test also checks a reconnect flag before the reset's answer can
    // have come). Each LUN reset reaches the driver, as its log shows.
    int rounds = 0;
    while (rounds < 2 || (rounds < 30 && running(reader))) {
        for (const char *t : {"iSCSI.iSCSITMF.AbortTaskSimpleAsync", "iSCSI.iSCSITMF.LUNResetSimpleAsync"}) {
            auto r = run_tool({"iscsi-test-cu", "--dataloss", "-V", std::string("--test=") + t, host.iscsi_uri},
                              std::chrono::seconds(180));
            EXPECT_FALSE(r.timed_out) << t;
        }
        rounds++;
    }
    bool reader_late = false, writer_late = false;
    const int read_status = zmt_test::wait_tool(reader, std::chrono::seconds(300), &reader_late);
    const int write_status = zmt_test::wait_tool(writer, std::chrono::seconds(300), &writer_late);
    ASSERT_FALSE(reader_late) << "the reads never all ended";
    ASSERT_FALSE(writer_late) << "the copy never ended";
    const std::string reader_err = zmt_test::slurp(dir_ + "/reader.err");
    EXPECT_EQ(read_status, 0) << zmt_test::slurp(dir_ + "/reader.out") << reader_err;
    EXPECT_FALSE(has(reader_err, "verify")) << reader_err;

    const std::string got = copy_out(host.nbd_uri, k_over, k_over_len, "over-back");
    const std::string new_bytes = zmt_test::slurp(new_file);
    ASSERT_EQ(got.size(), k_over_len);
    if (write_status == 0) {
        EXPECT_TRUE(got == new_bytes) << "the copy succeeded but its bytes are not all there";
    }
    for (uint64_t at = 0; at < k_over_len; at += 512) {
        if (got.compare(at, 512, old_bytes, at, 512) != 0 && got.compare(at, 512, new_bytes, at, 512) != 0) {
            ADD_FAILURE() << "block at byte " << at << " of the overwritten region holds neither the old nor "
                          << "the new bytes";
            break;
        }
    }

    // Afterwards every checked block reads right, and new writes land.
    auto after = run_tool(fio_blocks("blocks", {"--rw=write", "--verify_only=1"}), std::chrono::seconds(240));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    copy_in(host.nbd_uri, k_over, new_file, k_over_len);
    EXPECT_TRUE(copy_out(host.nbd_uri, k_over, k_over_len, "over-again") == new_bytes);
    EXPECT_EQ(host.unload(), 0) << host.err();
    expect_clean_log(host);
    const std::string log = host.out();
    size_t resets = 0;
    for (size_t at = log.find("SCSI LUN Reset"); at != std::string::npos; at = log.find("SCSI LUN Reset", at + 1))
        resets++;
    EXPECT_EQ(resets, static_cast<size_t>(rounds)) << "LUN resets that reached the driver";
}

// libiscsi's conformance suite against the driver's unit. Every test of
// the families run passes but those listed, each with the reason it must
// fail; a listed test that passes fails the run too.
TEST_F(ServedDisk, IscsiConformanceAgainstTheDriver) {
    if (!zmt_test::have_tool("iscsi-test-cu"))
        GTEST_SKIP() << "iscsi-test-cu is not installed (scripts/setup-deps.sh)";
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args({"enable_unmap=1"})));
    ASSERT_TRUE(host.wait_for_disks(true)) << host.err() << host.out();
    const char *families[] = {
        "SCSI.TestUnitReady", "SCSI.Inquiry", "SCSI.ReadCapacity10", "SCSI.ReadCapacity16",
        "SCSI.Read6", "SCSI.Read10", "SCSI.Read12", "SCSI.Read16",
        "SCSI.Write10", "SCSI.Write12", "SCSI.Write16", "SCSI.ModeSense6",
        "SCSI.Unmap", "SCSI.GetLBAStatus",
        "iSCSI.iSCSIcmdsn", "iSCSI.iSCSIResiduals", "iSCSI.iSCSITMF", "iSCSI.iSCSIdatasn",
        // Commands the unit answers GOOD doing nothing, and commands it
        // refuses (the tests skip themselves on INVALID COMMAND OPERATION
        // CODE, so these check that every refusal is clean).
        "SCSI.Mandatory", "SCSI.StartStopUnit", "SCSI.PreventAllow", "SCSI.NoMedia", "SCSI.ReadOnly",
        "SCSI.Reserve6", "SCSI.ReportSupportedOpcodes", "SCSI.Verify10", "SCSI.Verify12", "SCSI.Verify16",
        "SCSI.WriteSame10", "SCSI.WriteSame16", "SCSI.WriteVerify10", "SCSI.WriteVerify12", "SCSI.WriteVerify16",
        "SCSI.Prefetch10", "SCSI.Prefetch16", "SCSI.ReadDefectData10", "SCSI.ReadDefectData12",
        "SCSI.CompareAndWrite", "SCSI.OrWrite", "SCSI.WriteAtomic16", "SCSI.Sanitize", "SCSI.ExtendedCopy",
        "SCSI.ReceiveCopyResults", "SCSI.PrinReadKeys", "SCSI.PrinServiceactionRange",
        "SCSI.PrinReportCapabilities", "SCSI.ProutRegister", "SCSI.ProutReserve", "SCSI.ProutClear",
        "SCSI.ProutPreempt", "SCSI.MultipathIO",
    };
    const std::string dpofua = "the caching page does not report DPOFUA, yet the unit takes DPO and FUA "
                               "(FUA on a read is honoured; a write is durable when it completes)";
    const std::string protect = "the unit keeps no protection information and does not look at the "
                                "protect field";
    const std::string reserve = "RESERVE(6) and RELEASE(6) answer GOOD and do nothing: the unit keeps no "
                                "reservation, so no other initiator is ever refused";
    const std::map<std::string, std::string> expected_failures = {
        {"Inquiry.Standard", "byte 3 of the unit's standard data (response data format) is 0"},
        {"Inquiry.EVPD", "with EVPD clear the unit does not look at the page code and answers the standard data"},
        {"Inquiry.BlockLimits", "the block limits page has its full length while the standard data claims "
                                "no block command set version (the suite fails on that warning)"},
        {"Read10.DpoFua", dpofua}, {"Read12.DpoFua", dpofua}, {"Read16.DpoFua", dpofua},
        {"Write10.DpoFua", dpofua}, {"Write12.DpoFua", dpofua}, {"Write16.DpoFua", dpofua},
        {"Read10.ReadProtect", protect}, {"Read12.ReadProtect", protect}, {"Read16.ReadProtect", protect},
        {"Write10.WriteProtect", protect}, {"Write12.WriteProtect", protect}, {"Write16.WriteProtect", protect},
        {"Reserve6.2Initiators", reserve}, {"Reserve6.Logout", reserve}, {"Reserve6.ITNexusLoss", reserve},
        {"iSCSIdatasn.iSCSIDataSnInvalid",
         "the target ends the connection on a Data-Out with the wrong DataSN, writing nothing; libiscsi "
         "logs in again while the next case (DataSN 27) is queued, and the new session sends that "
         "one-block write as immediate data with no Data-Out to alter, so it succeeds where the test "
         "wants a failure"},
        {"Unmap.ZeroBlocks", "the block limits page sets no limit on UNMAP descriptors, so the test sends "
                             "4095 descriptors from a list of 257, the rest whatever its stack held; the "
                             "unit rejects the out-of-range ones before discarding anything"},
    };
    for (const char *f : families) {
        SCOPED_TRACE(f);
        auto run = zmt_test::run_conformance(host.iscsi_uri, f);
        EXPECT_FALSE(run.timed_out);
        EXPECT_FALSE(run.passed.empty()) << run.output;
        for (const auto &[test, passed] : run.passed) {
            auto it = expected_failures.find(test);
            if (it == expected_failures.end())
                EXPECT_TRUE(passed) << test << "\n" << run.output;
            else
                EXPECT_FALSE(passed) << test << " passed but is listed as failing: " << it->second;
        }
    }
    EXPECT_EQ(host.unload(), 0) << host.err();
    expect_clean_log(host);
}

}  // namespace

// The block build serves its disk over NBD the same way: named after the
// disk, the size of the device, every byte written read back, also after
// the host restarts on the same card.
TEST_F(ServedDisk, BlockBuildDiskIsServedOverNbdAndKeepsItsData) {
    const std::vector<std::string> block = {"--module", "block"};
    served_host host;
    ASSERT_TRUE(host.start(k_sim, dir_, host_args(block)));
    ASSERT_TRUE(host.wait_for_disks(false)) << host.err() << host.out();
    EXPECT_TRUE(has(host.nbd_uri, "/zmta")) << host.nbd_uri;
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/root/dev/zmta"));
    auto size = run_tool({"nbdinfo", "--size", host.nbd_uri});
    ASSERT_EQ(size.status, 0) << size.err;
    const uint64_t bytes = std::strtoull(size.out.c_str(), nullptr, 10);
    ASSERT_GT(bytes, uint64_t{1} << 24) << size.out;

    const region regions[] = {{0, 3 << 20}, {(uint64_t{1} << 24) + 3 * 512, 300 * 512}, {bytes - 64 * 1024, 64 * 1024}};
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(regions); i++) {
        files.push_back(write_random("bdata" + std::to_string(i), regions[i].length, 21 + static_cast<unsigned>(i)));
        copy_in(host.nbd_uri, regions[i].offset, files.back(), regions[i].length);
    }
    auto read_back = [&](const std::string &uri, const char *when) {
        for (size_t i = 0; i < std::size(regions); i++)
            EXPECT_EQ(copy_out(uri, regions[i].offset, regions[i].length, "bback" + std::to_string(i)),
                      zmt_test::slurp(files[i]))
                << when << " region at " << regions[i].offset;
    };
    read_back(host.nbd_uri, "served:");
    EXPECT_EQ(host.unload(), 0) << host.err();
    expect_clean_log(host);

    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args(block)));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    read_back(again.nbd_uri, "after the restart:");
    EXPECT_EQ(again.unload(), 0) << again.err();
    expect_clean_log(again);
}
