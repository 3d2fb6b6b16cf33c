// The NBD server over a memory-backed unit, driven by the real NBD tools
// (nbdinfo, nbdcopy) and by hand-made frames that break the protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <zmt_export/nbd_server.h>

#include "support/mem_scsi_unit.h"
#include "support/tool_process.h"

namespace {

using zmt_test::run_tool;

class NbdExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zmt_test::have_tool("nbdinfo") || !zmt_test::have_tool("nbdcopy"))
            GTEST_SKIP() << "libnbd-bin is not installed (scripts/setup-deps.sh)";
        unit_ = std::make_unique<zmt_test::mem_scsi_unit>(5, 16384);
        ASSERT_EQ(0, server_.start(0));
        uri_ = "nbd://127.0.0.1:" + std::to_string(server_.port()) + "/zmt5";
    }
    void TearDown() override {
        server_.stop();
        unit_.reset();
    }
    int connect_raw() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server_.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // True when the server closes the connection (reads end of stream).
    static bool closed_by_server(int fd) {
        char b[256];
        for (;;) {
            ssize_t r = recv(fd, b, sizeof b, 0);
            if (r == 0)
                return true;
            if (r < 0)
                return errno == ECONNRESET;
        }
    }
    std::unique_ptr<zmt_test::mem_scsi_unit> unit_;
    zmt_export::nbd_server server_;
    std::string uri_;
};

TEST_F(NbdExport, InfoReportsSizeBlockSizesAndExportList) {
    auto r = run_tool({"nbdinfo", uri_});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("export-size: 8388608")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("block_size_minimum: 512")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("can_trim: true")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("base:allocation")) << r.out;
    auto l = run_tool({"nbdinfo", "--list", "nbd://127.0.0.1:" + std::to_string(server_.port())});
    ASSERT_EQ(0, l.status) << l.err;
    EXPECT_NE(std::string::npos, l.out.find("zmt5")) << l.out;
    auto bad = run_tool({"nbdinfo", "nbd://127.0.0.1:" + std::to_string(server_.port()) + "/zmt9"});
    EXPECT_NE(0, bad.status);
}

TEST_F(NbdExport, CopyInAndOutIsByteExact) {
    char dir[] = "/tmp/zmt-nbd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    std::vector<char> data(8388608);
    std::mt19937 rng(7);
    for (auto &c : data)
        c = static_cast<char>(rng());
    std::ofstream(in, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    auto w = run_tool({"nbdcopy", in, uri_});
    ASSERT_EQ(0, w.status) << w.err;
    EXPECT_EQ(0, memcmp(unit_->image(), data.data(), data.size()));
    auto rd = run_tool({"nbdcopy", "--request-size=1048576", uri_, out});
    ASSERT_EQ(0, rd.status) << rd.err;
    EXPECT_EQ(data.size(), zmt_test::slurp(out).size());
    EXPECT_TRUE(zmt_test::slurp(out) == std::string(data.data(), data.size()));
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

// Requests larger than the host takes in one command go to the unit in
// pieces within its limit (before, pieces of 1 MiB, which such a host
// refuses).
TEST_F(NbdExport, RequestsPastTheHostsLimitAreSplitWithinIt) {
    unit_->set_max_sectors(8);
    char dir[] = "/tmp/zmt-nbd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    std::vector<char> data(1048576);
    std::mt19937 rng(11);
    for (auto &c : data)
        c = static_cast<char>(rng());
    std::ofstream(in, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    auto w = run_tool({"nbdcopy", "--request-size=262144", in, uri_});
    EXPECT_EQ(0, w.status) << w.err;
    EXPECT_EQ(0, memcmp(unit_->image(), data.data(), data.size()));
    auto rd = run_tool({"nbdcopy", "--request-size=262144", uri_, out});
    EXPECT_EQ(0, rd.status) << rd.err;
    EXPECT_TRUE(zmt_test::slurp(out).substr(0, data.size()) == std::string(data.data(), data.size()));
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

// Hostile frames end their own connection; the server goes on serving.
struct hostile_case {
    const char *name;
    std::vector<uint8_t> after_flags;  // bytes sent after the client flags
};

std::vector<uint8_t> be64(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 7; i >= 0; i--, v >>= 8)
        b[i] = static_cast<uint8_t>(v);
    return b;
}
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(NbdExport, HostileFramesEndOnlyTheirConnection) {
    const uint64_t ihaveopt = 0x49484156454f5054ull;
    // GO on the default export, no info requests.
    auto go = cat({be64(ihaveopt), be32(7), be32(6), be32(0), {0, 0}});
    auto req = [](uint16_t type, uint64_t off, uint32_t len) {
        return cat({be32(0x25609513), {0, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)},
                    be64(1), be64(off), be32(len)});
    };
    std::vector<hostile_case> cases = {
        {"option with a bad magic", cat({be64(0x1122334455667788ull), be32(7), be32(0)})},
        {"option longer than any option", cat({be64(ihaveopt), be32(7), be32(0x7fffffff)})},
        {"truncated option", cat({be64(ihaveopt), be32(7), be32(100), {1, 2, 3}})},
        {"request with a bad magic", cat({go, be32(0xdeadbeef), std::vector<uint8_t>(24, 0)})},
        {"write of a gigabyte", cat({go, req(1, 0, 1u << 30)})},
        {"write cut short", cat({go, req(1, 0, 4096), std::vector<uint8_t>(100, 0)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw();
        uint8_t hello[18];
        ASSERT_TRUE(zmt_export::read_full(fd, hello, 18));
        auto flags = be32(3);
        ASSERT_TRUE(zmt_export::write_full(fd, flags.data(), 4));
        zmt_export::write_full(fd, c.after_flags.data(), c.after_flags.size());
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_server(fd));
        close(fd);
    }
    // An unknown command is answered with an error and the connection stays.
    int fd = connect_raw();
    uint8_t hello[18];
    ASSERT_TRUE(zmt_export::read_full(fd, hello, 18));
    auto start = cat({be32(3), go, req(99, 0, 0), req(0, 8388608 - 512, 1024)});
    ASSERT_TRUE(zmt_export::write_full(fd, start.data(), start.size()));
    // Skip the GO replies: three option replies (info, block size, ack).
    for (int i = 0; i < 3; i++) {
        uint8_t h[20];
        ASSERT_TRUE(zmt_export::read_full(fd, h, 20));
        uint32_t len = (uint32_t(h[16]) << 24) | (uint32_t(h[17]) << 16) | (uint32_t(h[18]) << 8) | h[19];
        std::vector<uint8_t> d(len);
        ASSERT_TRUE(zmt_export::read_full(fd, d.data(), len));
    }
    for (uint32_t want : {22u, 22u}) {
        uint8_t r[16];
        ASSERT_TRUE(zmt_export::read_full(fd, r, 16));
        EXPECT_EQ(want, (uint32_t(r[4]) << 24) | (uint32_t(r[5]) << 16) | (uint32_t(r[6]) << 8) | r[7]);
    }
    close(fd);
    auto r = run_tool({"nbdinfo", uri_});
    EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(NbdExport, WritesAreMappedAndTrimMakesAHole) {
    char dir[] = "/tmp/zmt-nbd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string in = std::string(dir) + "/in";
    std::ofstream(in, std::ios::binary).write(std::string(1048576, 'x').data(), 1048576);
    auto w = run_tool({"nbdcopy", in, uri_});
    unlink(in.c_str());
    rmdir(dir);
    ASSERT_EQ(0, w.status) << w.err;
    auto m = run_tool({"nbdinfo", "--map", uri_});
    ASSERT_EQ(0, m.status) << m.err;
    EXPECT_NE(std::string::npos, m.out.find("0     1048576    0  data")) << m.out;
    EXPECT_NE(std::string::npos, m.out.find("1048576     7340032    1  hole")) << m.out;

    // A trim of the first half MiB through the protocol.
    const uint64_t ihaveopt = 0x49484156454f5054ull;
    int fd = connect_raw();
    uint8_t hello[18];
    ASSERT_TRUE(zmt_export::read_full(fd, hello, 18));
    auto start = cat({be32(3), be64(ihaveopt), be32(7), be32(6), be32(0), {0, 0},
                      be32(0x25609513), {0, 0, 0, 4}, be64(9), be64(0), be32(524288)});
    ASSERT_TRUE(zmt_export::write_full(fd, start.data(), start.size()));
    for (int i = 0; i < 3; i++) {
        uint8_t h[20];
        ASSERT_TRUE(zmt_export::read_full(fd, h, 20));
        uint32_t len = (uint32_t(h[16]) << 24) | (uint32_t(h[17]) << 16) | (uint32_t(h[18]) << 8) | h[19];
        std::vector<uint8_t> d(len);
        ASSERT_TRUE(zmt_export::read_full(fd, d.data(), len));
    }
    uint8_t r[16];
    ASSERT_TRUE(zmt_export::read_full(fd, r, 16));
    EXPECT_EQ(0, r[4] | r[5] | r[6] | r[7]);
    close(fd);
    m = run_tool({"nbdinfo", "--map", uri_});
    ASSERT_EQ(0, m.status) << m.err;
    EXPECT_NE(std::string::npos, m.out.find("0      524288    1  hole")) << m.out;
    EXPECT_NE(std::string::npos, m.out.find("524288      524288    0  data")) << m.out;
}

}  // namespace
