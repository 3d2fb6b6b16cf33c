// The main job end to end: zmt-sim brings a blank card up, formats and
// attaches it and serves its disk; programs outside the host write and read
// it back byte for byte over NBD, see it over iSCSI, and find the data
// again after the host restarts on the same card.
#include <gtest/gtest.h>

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
    const region regions[] = {{0, 256 * 1024}, {(uint64_t{1} << 26) + 512, 33 * 512}, {uint64_t{1} << 30, 1 << 20}};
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
    EXPECT_FALSE(has(log, "metadata checkpoint failed")) << log;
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
                           "--uri=" + host.nbd_uri, std::string("--rw=") + j.rw, std::string("--bsrange=") + j.bs, "--size=8M",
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
        "iSCSI.iSCSIcmdsn", "iSCSI.iSCSIResiduals", "iSCSI.iSCSITMF",
    };
    const std::string dpofua = "the caching page does not report DPOFUA, yet the unit takes DPO and FUA "
                               "(FUA on a read is honoured; a write is durable when it completes)";
    const std::string protect = "the unit keeps no protection information and does not look at the "
                                "protect field";
    const std::map<std::string, std::string> expected_failures = {
        {"Inquiry.Standard", "byte 3 of the unit's standard data (response data format) is 0"},
        {"Inquiry.EVPD", "with EVPD clear the unit does not look at the page code and answers the standard data"},
        {"Inquiry.BlockLimits", "the block limits page has its full length while the standard data claims "
                                "no block command set version (the suite fails on that warning)"},
        {"Read10.DpoFua", dpofua}, {"Read12.DpoFua", dpofua}, {"Read16.DpoFua", dpofua},
        {"Write10.DpoFua", dpofua}, {"Write12.DpoFua", dpofua}, {"Write16.DpoFua", dpofua},
        {"Read10.ReadProtect", protect}, {"Read12.ReadProtect", protect}, {"Read16.ReadProtect", protect},
        {"Write10.WriteProtect", protect}, {"Write12.WriteProtect", protect}, {"Write16.WriteProtect", protect},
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
