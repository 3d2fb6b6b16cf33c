// The main job end to end: zmt-sim brings a blank card up, formats and
// attaches it and serves its disk; programs outside the host write and read
// it back byte for byte over NBD, see it over iSCSI, and find the data
// again after the host restarts on the same card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

    std::vector<std::string> host_args() const {
        return {"--root", dir_ + "/root", "--small-card", dir_ + "/card", "--prepare",
                "--iscsi-port", "0", "--nbd-port", "0"};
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
    EXPECT_FALSE(has(host.err(), "leaked")) << host.err();

    // The same card again: a power cycle; no format this time.
    served_host again;
    ASSERT_TRUE(again.start(k_sim, dir_, host_args()));
    ASSERT_TRUE(again.wait_for_disks(false)) << again.err() << again.out();
    EXPECT_FALSE(has(again.err(), "formatting")) << again.err();
    read_back(again.nbd_uri, "after the restart:");
    EXPECT_EQ(again.unload(), 0) << again.err();
}

}  // namespace
