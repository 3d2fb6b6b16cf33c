// The iSCSI target over a memory-backed unit, driven by libiscsi's tools and
// conformance tests and by hand-made PDUs that break the protocol.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include <zmt_export/iscsi_target.h>

#include "support/mem_scsi_unit.h"
#include "support/iscsi_conformance.h"
#include "support/tool_process.h"

namespace {

using zmt_test::run_tool;

class IscsiExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zmt_test::have_tool("iscsi-inq") || !zmt_test::have_tool("iscsi-test-cu"))
            GTEST_SKIP() << "libiscsi-bin is not installed (scripts/setup-deps.sh)";
        unit_ = std::make_unique<zmt_test::mem_scsi_unit>(3, 16384);
        ASSERT_EQ(0, target_.start(0));
        portal_ = "127.0.0.1:" + std::to_string(target_.port());
        url_ = "iscsi://" + portal_ + "/" + zmt_export::iscsi_target_iqn(3) + "/0";
    }
    void TearDown() override {
        target_.stop();
        unit_.reset();
    }
    int connect_raw() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target_.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    static bool closed_by_server(int fd) {
        char b[512];
        for (;;) {
            ssize_t r = recv(fd, b, sizeof b, 0);
            if (r == 0)
                return true;
            if (r < 0)
                return errno == ECONNRESET;
        }
    }
    std::unique_ptr<zmt_test::mem_scsi_unit> unit_;
    zmt_export::iscsi_target target_;
    std::string portal_, url_;
};

TEST_F(IscsiExport, DiscoveryInquiryAndCapacity) {
    auto ls = run_tool({"iscsi-ls", "iscsi://" + portal_});
    ASSERT_EQ(0, ls.status) << ls.err;
    EXPECT_NE(std::string::npos, ls.out.find(zmt_export::iscsi_target_iqn(3))) << ls.out;
    auto inq = run_tool({"iscsi-inq", url_});
    ASSERT_EQ(0, inq.status) << inq.err;
    EXPECT_NE(std::string::npos, inq.out.find("MEMORY")) << inq.out;
    auto cap = run_tool({"iscsi-readcapacity16", url_});
    ASSERT_EQ(0, cap.status) << cap.err;
    EXPECT_NE(std::string::npos, cap.out.find("LOGICAL BLOCK LENGTH IN BYTES:512")) << cap.out;
    EXPECT_NE(std::string::npos, cap.out.find("Total size:8388608")) << cap.out;
    // A target that does not exist is refused at login.
    auto bad = run_tool({"iscsi-inq", "iscsi://" + portal_ + "/" + zmt_export::iscsi_target_iqn(9) + "/0"});
    EXPECT_NE(0, bad.status);
}

// libiscsi's conformance tests of the transport (command window, data
// sequence, residuals, task management) and of the command families the test
// unit serves. Every test passes but those listed, which must fail.
TEST_F(IscsiExport, ConformanceFamiliesPass) {
    const char *families[] = {
        "iSCSI.iSCSIcmdsn", "iSCSI.iSCSIdatasn", "iSCSI.iSCSIResiduals",
        "SCSI.TestUnitReady", "SCSI.ReadCapacity16",
        "SCSI.Read10", "SCSI.Read16", "SCSI.Write10", "SCSI.Write16",
    };
    const std::map<std::string, std::string> expected_failures = {
        {"iSCSIdatasn.iSCSIDataSnInvalid",
         "a Data-Out out of sequence ends its connection; libiscsi then logs in again and sends "
         "the next writes as immediate data, so no Data-Out carries the bad DataSN (the check "
         "is tested with R2T-solicited Data-Out below)"},
        {"Read10.ReadProtect", "the memory test unit does not check RDPROTECT"},
        {"Read16.ReadProtect", "the memory test unit does not check RDPROTECT"},
        {"Write10.WriteProtect", "the memory test unit does not check WRPROTECT"},
        {"Write16.WriteProtect", "the memory test unit does not check WRPROTECT"},
    };
    for (const char *f : families) {
        SCOPED_TRACE(f);
        auto run = zmt_test::run_conformance(url_, f);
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
}

std::vector<uint8_t> bhs(uint8_t op, uint8_t flags, uint32_t dsl) {
    std::vector<uint8_t> b(48, 0);
    b[0] = op;
    b[1] = flags;
    b[5] = uint8_t(dsl >> 16);
    b[6] = uint8_t(dsl >> 8);
    b[7] = uint8_t(dsl);
    return b;
}

// Hostile PDUs end their own connection; the target goes on serving.
TEST_F(IscsiExport, HostilePdusEndOnlyTheirConnection) {
    struct hostile_case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<hostile_case> cases = {
        {"login with a data segment of 16 MiB", bhs(0x43, 0x87, 0xffffff)},
        {"truncated header", std::vector<uint8_t>(20, 0x43)},
        {"a SCSI command before login", bhs(0x01, 0x80, 0)},
        {"an opcode that does not exist", bhs(0x1f, 0x80, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw();
        zmt_export::write_full(fd, c.bytes.data(), c.bytes.size());
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_server(fd));
        close(fd);
    }
    auto inq = run_tool({"iscsi-inq", url_});
    EXPECT_EQ(0, inq.status) << inq.err;
}

}  // namespace

namespace {

// A bare initiator for the cases libiscsi cannot make: one normal session
// with immediate data off, commands and Data-Out built by hand.
class raw_session {
public:
    raw_session(int fd, const std::string &iqn) : fd_(fd) {
        std::string keys;
        for (const std::string &kv : std::vector<std::string>{"InitiatorName=iqn.2026-12.test:raw", "SessionType=Normal",
                               "TargetName=" + iqn, std::string("ImmediateData=No"),
                               std::string("InitialR2T=Yes"), std::string("MaxRecvDataSegmentLength=65536")}) {
            keys += kv;
            keys.push_back('\0');
        }
        std::vector<uint8_t> b = bhs(0x43, 0x87, static_cast<uint32_t>(keys.size()));
        b[8] = 0x80;  // ISID
        send(b, std::vector<uint8_t>(keys.begin(), keys.end()));
        uint8_t rsp[48];
        ok_ = read_pdu(rsp) && rsp[0] == 0x23 && rsp[36] == 0 && (rsp[1] & 0x80);
        stat_sn_ = be32(rsp + 24) + 1;
    }
    bool ok() const { return ok_; }
    static uint32_t be32(const uint8_t *p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    static void put32(uint8_t *p, uint32_t v) {
        p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
    }
    void send(std::vector<uint8_t> b, const std::vector<uint8_t> &data) {
        b.insert(b.end(), data.begin(), data.end());
        while (b.size() % 4)
            b.push_back(0);
        zmt_export::write_full(fd_, b.data(), b.size());
    }
    // A SCSI command with the given CDB and direction flags (0x40 read, 0x20 write).
    void command(uint32_t itt, const std::vector<uint8_t> &cdb, uint8_t dir, uint32_t edtl) {
        std::vector<uint8_t> b = bhs(0x01, static_cast<uint8_t>(0x80 | dir), 0);
        put32(&b[16], itt);
        put32(&b[20], edtl);
        put32(&b[24], cmd_sn_++);
        put32(&b[28], stat_sn_);
        memcpy(&b[32], cdb.data(), cdb.size());
        send(b, {});
    }
    void data_out(uint32_t itt, uint32_t ttt, uint32_t data_sn, uint32_t offset,
                  const std::vector<uint8_t> &data) {
        std::vector<uint8_t> b = bhs(0x05, 0x80, static_cast<uint32_t>(data.size()));
        put32(&b[16], itt);
        put32(&b[20], ttt);
        put32(&b[36], data_sn);
        put32(&b[40], offset);
        send(b, data);
    }
    void task_management(uint32_t itt, uint8_t function, uint32_t ref_itt) {
        std::vector<uint8_t> b = bhs(0x42, static_cast<uint8_t>(0x80 | function), 0);
        put32(&b[16], itt);
        put32(&b[20], ref_itt);
        put32(&b[24], cmd_sn_);
        put32(&b[28], stat_sn_);
        send(b, {});
    }
    // Reads one PDU's header, and its data into data when given: false at
    // end of stream.
    bool read_pdu(uint8_t bhs_out[48], std::vector<uint8_t> *data = nullptr) {
        if (!zmt_export::read_full(fd_, bhs_out, 48))
            return false;
        uint32_t dsl = (uint32_t(bhs_out[5]) << 16) | (uint32_t(bhs_out[6]) << 8) | bhs_out[7];
        std::vector<uint8_t> d((dsl + 3) & ~3u);
        if (!d.empty() && !zmt_export::read_full(fd_, d.data(), d.size()))
            return false;
        if (data)
            data->assign(d.begin(), d.begin() + dsl);
        return true;
    }

private:
    int fd_;
    bool ok_ = false;
    uint32_t cmd_sn_ = 0;
    uint32_t stat_sn_ = 0;
};

std::vector<uint8_t> write10(uint32_t lba, uint16_t blocks) {
    return {0x2a, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}
std::vector<uint8_t> read10(uint32_t lba, uint16_t blocks) {
    auto c = write10(lba, blocks);
    c[0] = 0x28;
    return c;
}

// R2T-solicited Data-Out: the right DataSN writes the block, a wrong one ends
// the connection with nothing written.
TEST_F(IscsiExport, DataOutOutOfSequenceEndsTheConnection) {
    struct data_sn_case {
        uint32_t data_sn;
        uint32_t offset;
        bool written;
    } cases[] = {{0, 0, true}, {1, 0, false}, {0, 8, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "DataSN " << c.data_sn << " offset " << c.offset);
        memset(unit_->image(), 0, 512);
        int fd = connect_raw();
        raw_session s(fd, zmt_export::iscsi_target_iqn(3));
        ASSERT_TRUE(s.ok());
        s.command(7, write10(0, 1), 0x20, 512);
        uint8_t r2t[48];
        ASSERT_TRUE(s.read_pdu(r2t));
        ASSERT_EQ(0x31, r2t[0]);
        EXPECT_EQ(512u, raw_session::be32(r2t + 44));
        s.data_out(7, raw_session::be32(r2t + 20), c.data_sn, c.offset, std::vector<uint8_t>(512, 0x5a));
        uint8_t rsp[48];
        if (c.written) {
            ASSERT_TRUE(s.read_pdu(rsp));
            EXPECT_EQ(0x21, rsp[0]);
            EXPECT_EQ(0, rsp[2] | rsp[3]);
            EXPECT_EQ(0x5a, unit_->image()[511]);
        } else {
            EXPECT_TRUE(closed_by_server(fd));
            EXPECT_EQ(0, unit_->image()[0]);
        }
        close(fd);
    }
}

// A media command whose transfer the PDU cannot carry is answered CHECK
// CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB, and the blocks keep
// their bytes: a WRITE without the write flag (before, it took the target's
// zeroed room as its data and ended GOOD). A READ flagged as a write is read
// and answered without data (the conformance suite's residual family checks
// that). A transfer longer than the host takes in one command goes to the
// unit in pieces (the next test).
TEST_F(IscsiExport, MediaCommandsWhoseTransferThePduCannotCarryAreRefused) {
    unit_->set_max_sectors(8);
    struct refused_case {
        const char *name;
        std::vector<uint8_t> cdb;
        uint8_t dir;
        uint32_t edtl;
        uint8_t status;
    } cases[] = {
        {"WRITE(10) with the read flag", write10(0, 1), 0x40, 512, 2},
        {"WRITE(10) with no flag", write10(0, 1), 0, 0, 2},
        {"READ(10) at the host's limit", read10(0, 8), 0x40, 8 * 512, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memset(unit_->image(), 0x5a, 9 * 512);
        int fd = connect_raw();
        raw_session s(fd, zmt_export::iscsi_target_iqn(3));
        ASSERT_TRUE(s.ok());
        s.command(7, c.cdb, c.dir, c.edtl);
        uint8_t rsp[48];
        std::vector<uint8_t> sense;
        bool answered = false;
        for (int i = 0; i < 4 && !answered; i++) {
            ASSERT_TRUE(s.read_pdu(rsp, &sense));
            ASSERT_NE(0x31, rsp[0]) << "an R2T for a command that moves no data out";
            answered = rsp[0] == 0x21;
        }
        ASSERT_TRUE(answered);
        EXPECT_EQ(0, rsp[2]);
        EXPECT_EQ(c.status, rsp[3]);
        if (c.status == 2) {
            ASSERT_GE(sense.size(), 2u + 14u);
            EXPECT_EQ(0x05, sense[2 + 2] & 0x0f);
            EXPECT_EQ(0x24, sense[2 + 12]);
        }
        EXPECT_EQ(std::vector<uint8_t>(9 * 512, 0x5a), std::vector<uint8_t>(unit_->image(), unit_->image() + 9 * 512));
        close(fd);
    }
}

// A media command longer than the host takes in one command reaches the
// unit as pieces within the host's limit (before, it was refused): every
// block of a 20-block write and read moves, with 10- and 16-byte CDBs; a range past
// the unit's end is refused before any piece and writes nothing; an ABORT
// TASK aborts every piece at the unit.
TEST_F(IscsiExport, TransfersPastTheHostsLimitReachTheUnitInPieces) {
    unit_->set_max_sectors(8);
    const uint64_t last = unit_->blocks();
    auto cdb_of = [](uint8_t op, uint64_t lba, uint32_t n) {
        std::vector<uint8_t> c;
        switch (op >> 5) {
        case 4:
            c = {op, 0};
            for (int i = 7; i >= 0; i--)
                c.push_back(uint8_t(lba >> (8 * i)));
            for (int i = 3; i >= 0; i--)
                c.push_back(uint8_t(n >> (8 * i)));
            c.push_back(0);
            c.push_back(0);
            return c;
        default:
            return std::vector<uint8_t>{op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                                        uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
        }
    };
    struct split_case {
        const char *name;
        uint8_t write_op, read_op;
        uint64_t lba;
        uint32_t blocks;
        uint8_t status;  // of the write, and of the read when GOOD
    } cases[] = {
        {"10-byte", 0x2a, 0x28, 100, 20, 0},
        {"16-byte", 0x8a, 0x88, 300, 20, 0},
        {"10-byte past the end", 0x2a, 0x28, last - 10, 20, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t len = size_t{c.blocks} * 512;
        const size_t at = static_cast<size_t>(c.lba) * 512;
        const size_t keep = std::min(len, unit_->blocks() * 512 - at);
        memset(unit_->image() + at, 0x11, keep);
        std::vector<uint8_t> pattern(len);
        for (size_t i = 0; i < len; i++)
            pattern[i] = uint8_t(i * 7 + i / 512);
        int fd = connect_raw();
        raw_session s(fd, zmt_export::iscsi_target_iqn(3));
        ASSERT_TRUE(s.ok());
        s.command(7, cdb_of(c.write_op, c.lba, c.blocks), 0x20, static_cast<uint32_t>(len));
        uint8_t rsp[48];
        std::vector<uint8_t> sense;
        ASSERT_TRUE(s.read_pdu(rsp, &sense));
        if (c.status == 0) {
            ASSERT_EQ(0x31, rsp[0]) << "no R2T for the write";
            uint32_t ttt = raw_session::be32(rsp + 20);
            ASSERT_EQ(len, raw_session::be32(rsp + 44));
            s.data_out(7, ttt, 0, 0, pattern);
            ASSERT_TRUE(s.read_pdu(rsp, &sense));
        }
        ASSERT_EQ(0x21, rsp[0]);
        EXPECT_EQ(0, rsp[2]);
        EXPECT_EQ(c.status, rsp[3]);
        if (c.status == 2) {
            ASSERT_GE(sense.size(), 2u + 14u);
            EXPECT_EQ(0x05, sense[2 + 2] & 0x0f);
            EXPECT_EQ(0x21, sense[2 + 12]);
            EXPECT_EQ(std::vector<uint8_t>(keep, 0x11),
                      std::vector<uint8_t>(unit_->image() + at, unit_->image() + at + keep))
                << "a refused write wrote blocks";
            close(fd);
            continue;
        }
        EXPECT_EQ(pattern, std::vector<uint8_t>(unit_->image() + at, unit_->image() + at + len));
        s.command(8, cdb_of(c.read_op, c.lba, c.blocks), 0x40, static_cast<uint32_t>(len));
        std::vector<uint8_t> got;
        for (;;) {
            std::vector<uint8_t> d;
            ASSERT_TRUE(s.read_pdu(rsp, &d));
            if (rsp[0] != 0x25)
                break;
            ASSERT_EQ(got.size(), raw_session::be32(rsp + 40));
            got.insert(got.end(), d.begin(), d.end());
        }
        ASSERT_EQ(0x21, rsp[0]);
        EXPECT_EQ(0, rsp[2] | rsp[3]);
        EXPECT_EQ(pattern, got);
        close(fd);
    }

    // An ABORT TASK of a split read reaches every piece.
    unit_->aborts = 0;
    unit_->hold(true);
    int fd = connect_raw();
    raw_session s(fd, zmt_export::iscsi_target_iqn(3));
    ASSERT_TRUE(s.ok());
    s.command(11, read10(0, 20), 0x40, 20 * 512);
    for (int i = 0; i < 3000 && unit_->held() < 3; i++)
        usleep(10000);
    ASSERT_EQ(3u, unit_->held()) << "the read did not reach the unit as three pieces";
    s.task_management(12, 1, 11);
    uint8_t rsp[48];
    const bool answered = s.read_pdu(rsp);
    const int aborts = unit_->aborts.load();
    const size_t left = unit_->held();
    unit_->release();  // a piece the abort missed ends here, not at the teardown
    ASSERT_TRUE(answered) << "no answer to the ABORT TASK";
    EXPECT_EQ(0x22, rsp[0]);
    EXPECT_EQ(0, rsp[2]);
    EXPECT_EQ(3, aborts);
    EXPECT_EQ(0u, left) << "a piece was left at the unit";
    close(fd);
}

// Task management reaches the unit's abort and reset entries; a client that
// vanishes has its commands aborted; nothing answers for an ended task.
TEST_F(IscsiExport, TaskManagementReachesTheUnit) {
    struct tmf_case {
        const char *name;
        uint8_t function;  // 0: the client vanishes instead
        int aborts;
        int resets;
    } cases[] = {
        {"ABORT TASK", 1, 1, 0},
        {"LUN RESET", 5, 0, 1},
        {"TARGET WARM RESET", 6, 0, 1},
        {"client vanishes", 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unit_->aborts = 0;
        unit_->resets = 0;
        unit_->hold(true);
        int fd = connect_raw();
        raw_session s(fd, zmt_export::iscsi_target_iqn(3));
        ASSERT_TRUE(s.ok());
        s.command(11, read10(0, 8), 0x40, 4096);
        for (int i = 0; i < 3000 && unit_->held() == 0; i++)
            usleep(10000);
        ASSERT_EQ(1u, unit_->held());
        if (c.function == 0) {
            close(fd);
            for (int i = 0; i < 3000 && unit_->aborts.load() == 0; i++)
                usleep(10000);
        } else {
            s.task_management(12, c.function, 11);
            uint8_t rsp[48];
            ASSERT_TRUE(s.read_pdu(rsp));
            // The TMF response comes alone: the ended read has no answer.
            EXPECT_EQ(0x22, rsp[0]);
            EXPECT_EQ(0, rsp[2]);
            EXPECT_EQ(12u, raw_session::be32(rsp + 16));
            close(fd);
        }
        EXPECT_EQ(c.aborts, unit_->aborts.load());
        EXPECT_EQ(c.resets, unit_->resets.load());
        EXPECT_EQ(0u, unit_->held());
        unit_->hold(false);
    }
    auto inq = run_tool({"iscsi-inq", url_});
    EXPECT_EQ(0, inq.status) << inq.err;
}

// A Data-Out the initiator sent before it saw the abort of its write
// answered is dropped, and the session goes on; before, the target took it
// for unknown data and ended the connection.
TEST_F(IscsiExport, DataOutOfAWriteJustAbortedKeepsTheSession) {
    memset(unit_->image(), 0, 512);
    int fd = connect_raw();
    raw_session s(fd, zmt_export::iscsi_target_iqn(3));
    ASSERT_TRUE(s.ok());
    s.command(7, write10(0, 1), 0x20, 512);
    uint8_t r2t[48];
    ASSERT_TRUE(s.read_pdu(r2t));
    ASSERT_EQ(0x31, r2t[0]);
    s.task_management(8, 1, 7);
    s.data_out(7, raw_session::be32(r2t + 20), 0, 0, std::vector<uint8_t>(512, 0x5a));
    uint8_t rsp[48];
    ASSERT_TRUE(s.read_pdu(rsp));
    EXPECT_EQ(0x22, rsp[0]);
    EXPECT_EQ(0, rsp[2]);
    s.command(9, read10(0, 1), 0x40, 512);
    bool answered = false;
    for (int i = 0; i < 4 && !answered; i++) {
        ASSERT_TRUE(s.read_pdu(rsp)) << "the connection ended on the aborted write's Data-Out";
        answered = rsp[0] == 0x21;
    }
    EXPECT_EQ(9u, raw_session::be32(rsp + 16));
    EXPECT_EQ(0, rsp[3]);
    EXPECT_EQ(0, unit_->image()[0]) << "the aborted write's data was written";
    close(fd);
}

// An abort or reset the unit refuses is answered "function rejected" at
// once, and the task is still answered when it ends; before, the target
// answered an ABORT TASK "function complete" whatever the unit said, and
// both waited for the task's end, holding the connection.
TEST_F(IscsiExport, ARefusedAbortOrResetIsRejectedAndTheTaskStillAnswered) {
    struct refused_case {
        const char *name;
        uint8_t function;
    } cases[] = {{"ABORT TASK", 1}, {"LUN RESET", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unit_->hold(true);
        unit_->refuse_eh = true;
        int fd = connect_raw();
        raw_session s(fd, zmt_export::iscsi_target_iqn(3));
        ASSERT_TRUE(s.ok());
        s.command(11, read10(0, 8), 0x40, 4096);
        for (int i = 0; i < 3000 && unit_->held() == 0; i++)
            usleep(10000);
        ASSERT_EQ(1u, unit_->held());
        s.task_management(12, c.function, 11);
        uint8_t rsp[48];
        ASSERT_TRUE(s.read_pdu(rsp)) << "no answer while the task runs";
        EXPECT_EQ(0x22, rsp[0]);
        EXPECT_EQ(255, rsp[2]);
        EXPECT_EQ(12u, raw_session::be32(rsp + 16));
        unit_->refuse_eh = false;
        unit_->release();
        bool answered = false;
        for (int i = 0; i < 4 && !answered; i++) {
            ASSERT_TRUE(s.read_pdu(rsp));
            answered = rsp[0] == 0x21;
        }
        EXPECT_EQ(11u, raw_session::be32(rsp + 16));
        EXPECT_EQ(0, rsp[2] | rsp[3]);
        close(fd);
    }
}

}  // namespace

namespace {
// For a person at the keyboard: serves the test unit for a minute.
TEST_F(IscsiExport, DISABLED_ServeForAMinute) {
    printf("%s\n", url_.c_str());
    fflush(stdout);
    sleep(60);
}
}  // namespace
