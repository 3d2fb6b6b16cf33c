// The iSCSI target: login, discovery, full-feature phase.
#include <zmt_export/iscsi_target.h>

#include <zmt_export/disk.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zmt_export {

namespace {

// Initiator opcodes.
enum : uint8_t {
    OP_NOP_OUT = 0x00, OP_SCSI_CMD = 0x01, OP_TMF = 0x02, OP_LOGIN = 0x03, OP_TEXT = 0x04,
    OP_DATA_OUT = 0x05, OP_LOGOUT = 0x06,
};
// Target opcodes.
enum : uint8_t {
    OP_NOP_IN = 0x20, OP_SCSI_RSP = 0x21, OP_TMF_RSP = 0x22, OP_LOGIN_RSP = 0x23, OP_TEXT_RSP = 0x24,
    OP_DATA_IN = 0x25, OP_LOGOUT_RSP = 0x26, OP_R2T = 0x31, OP_REJECT = 0x3f,
};
constexpr uint32_t k_our_mrdsl = 262144;      // what we receive in one PDU
constexpr uint32_t k_max_burst = 262144;
constexpr uint32_t k_first_burst = 65536;
constexpr uint32_t k_max_transfer = 32u << 20; // largest data of one command
constexpr uint32_t k_cmd_window = 64;
constexpr uint32_t k_reserved_tag = 0xffffffff;

void put16(uint8_t *p, uint16_t v) { v = htons(v); memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { v = htonl(v); memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return ntohl(v); }
uint32_t get24(const uint8_t *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
void put24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
uint64_t be_n(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}
bool sn_ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

uint32_t lun_of(const uint8_t *p) { return ((p[0] & 0x3fu) << 8) | p[1]; }

struct pdu {
    uint8_t bhs[48];
    std::vector<uint8_t> data;
    uint8_t opcode() const { return bhs[0] & 0x3f; }
    bool immediate() const { return bhs[0] & 0x40; }
    uint32_t itt() const { return get32(bhs + 16); }
};

// Reads one PDU: false on end of stream, an error, or a PDU beyond limit.
bool read_pdu(int fd, pdu *p, uint32_t limit) {
    if (!read_full(fd, p->bhs, 48))
        return false;
    uint32_t ahs = p->bhs[4] * 4u;
    uint32_t dsl = get24(p->bhs + 5);
    if (dsl > limit)
        return false;
    if (ahs) {
        uint8_t skip[1024];
        if (!read_full(fd, skip, ahs))
            return false;
    }
    uint32_t padded = (dsl + 3) & ~3u;
    p->data.resize(padded);
    if (padded && !read_full(fd, p->data.data(), padded))
        return false;
    p->data.resize(dsl);
    return true;
}

using keys = std::vector<std::pair<std::string, std::string>>;

keys parse_keys(const std::vector<uint8_t> &d) {
    keys out;
    size_t i = 0;
    while (i < d.size()) {
        size_t e = i;
        while (e < d.size() && d[e])
            e++;
        std::string kv(reinterpret_cast<const char *>(d.data()) + i, e - i);
        size_t eq = kv.find('=');
        if (eq != std::string::npos)
            out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        i = e + 1;
    }
    return out;
}

void add_key(std::vector<uint8_t> *d, const std::string &k, const std::string &v) {
    std::string kv = k + "=" + v;
    d->insert(d->end(), kv.begin(), kv.end());
    d->push_back(0);
}

uint32_t num_or(const std::string &s, uint32_t dflt) {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 10);
    if (!end || *end || s.empty() || v > 0xffffff)
        return dflt;
    return static_cast<uint32_t>(v);
}

bool list_has(const std::string &list, const std::string &item) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t c = list.find(',', i);
        if (c == std::string::npos)
            c = list.size();
        if (list.compare(i, c - i, item) == 0)
            return true;
        i = c + 1;
    }
    return false;
}

// The CDB's own transfer length in blocks for the media commands, or -1.
int64_t cdb_blocks(const uint8_t *cdb) {
    switch (cdb[0]) {
    case 0x08: case 0x0a: return cdb[4];
    case 0x28: case 0x2a: return static_cast<int64_t>(be_n(cdb + 7, 2));
    case 0xa8: case 0xaa: return static_cast<int64_t>(be_n(cdb + 6, 4));
    case 0x88: case 0x8a: return static_cast<int64_t>(be_n(cdb + 10, 4));
    default: return -1;
    }
}

// A media command's first block, and the last block plus one its LBA field
// can name (0: a 64-bit field, no limit short of wrapping).
uint64_t cdb_lba(const uint8_t *cdb) {
    switch (cdb[0] >> 5) {
    case 0: return be_n(cdb + 1, 3);
    case 4: return be_n(cdb + 2, 8);
    default: return be_n(cdb + 2, 4);
    }
}
uint64_t cdb_lba_limit(const uint8_t *cdb) {
    switch (cdb[0] >> 5) {
    case 0: return 0xffffff;
    case 4: return 0;
    default: return 0xffffffff;
    }
}

// Rewrites a media command's first block.
void set_cdb_lba(uint8_t *cdb, uint64_t lba) {
    switch (cdb[0] >> 5) {
    case 0: put24(cdb + 1, static_cast<uint32_t>(lba)); break;
    case 4: put32(cdb + 2, static_cast<uint32_t>(lba >> 32)); put32(cdb + 6, static_cast<uint32_t>(lba)); break;
    default: put32(cdb + 2, static_cast<uint32_t>(lba)); break;
    }
}

// Rewrites a media command's transfer length.
void set_cdb_blocks(uint8_t *cdb, uint32_t n) {
    switch (cdb[0]) {
    case 0x08: case 0x0a: cdb[4] = static_cast<uint8_t>(n); break;
    case 0x28: case 0x2a: cdb[7] = uint8_t(n >> 8); cdb[8] = uint8_t(n); break;
    case 0xa8: case 0xaa: put32(cdb + 6, n); break;
    case 0x88: case 0x8a: put32(cdb + 10, n); break;
    default: break;
    }
}

// The target's own answer to a command that does not reach the unit:
// CHECK CONDITION with fixed-format sense (ASCQ 0).
void set_check(vmk::scsi::request *r, uint8_t key, uint8_t asc) {
    r->cmd.result = 2;
    uint8_t *sb = r->cmd.sense_buffer;
    memset(sb, 0, 18);
    sb[0] = 0x70;
    sb[2] = key;
    sb[7] = 10;
    sb[12] = asc;
}

struct session;

struct task {
    uint32_t itt = 0;
    uint8_t lun_raw[8] = {};
    uint32_t lun = 0;
    uint32_t edtl = 0;
    bool read = false;
    bool write = false;
    // Write data still to come.
    uint32_t received = 0;
    uint32_t ttt = k_reserved_tag;
    uint32_t r2tsn = 0;
    uint32_t burst_offset = 0;
    uint32_t burst_length = 0;
    uint32_t burst_got = 0;
    uint32_t data_sn = 0;
    bool submitted = false;
    bool aborted = false;  // ended by task management: no response
    uint64_t cdb_bytes = 0;  // a media command's own transfer; 0 otherwise
    bool write_cut = false;  // a write cut to the whole blocks of its expected length
    vmk::scsi::request req;
    // A media command that moves more than the host takes in one command
    // runs as pieces of at most the host's limit, all sent at once; req then
    // only holds the whole transfer and, once the last piece has ended, the
    // answer (the first failing piece's, else GOOD).
    uint32_t split_bytes = 0;  // the host's limit when split, else 0
    uint32_t block_size = 0;
    std::vector<std::unique_ptr<vmk::scsi::request>> pieces;
    size_t pieces_left = 0;    // under the session's tlock
    size_t first_failed = 0;   // pieces.size() while none failed (under tlock)
};

// Runs the driver's abort handler on what of the task is at the driver.
int abort_task(task &t) {
    if (t.pieces.empty())
        return vmk::scsi::abort(&t.req);
    int rc = VMK_SCSI_EH_SUCCESS;
    for (auto &p : t.pieces)
        if (vmk::scsi::abort(p.get()) != VMK_SCSI_EH_SUCCESS)
            rc = VMK_SCSI_EH_FAILED;
    return rc;
}

struct session : std::enable_shared_from_this<session> {
    int fd = -1;
    // Negotiated.
    uint32_t peer_mrdsl = 8192;
    uint32_t first_burst = k_first_burst;
    uint32_t max_burst = k_max_burst;
    bool immediate_data = true;
    bool discovery = false;
    uint32_t target_id = 0;
    // Sequence numbers (under wlock).
    std::mutex wlock;
    uint32_t stat_sn = 0;
    std::atomic<uint32_t> exp_cmd_sn{0};
    // Tasks (under tlock).
    std::mutex tlock;
    std::condition_variable tcv;
    std::map<uint32_t, std::shared_ptr<task>> tasks;
    // Writes ended by task management while their data was still to come
    // (ITT to the R2T's transfer tag): Data-Out already on the wire for them
    // is dropped, not taken for a protocol error. Forgotten when the tag is
    // used again.
    std::map<uint32_t, uint32_t> aborted_writes;
    uint32_t next_ttt = 1;
    bool broken = false;

    void fill_sn(uint8_t *bhs, bool advance) {
        put32(bhs + 24, stat_sn);
        if (advance)
            stat_sn++;
        uint32_t e = exp_cmd_sn.load();
        put32(bhs + 28, e);
        put32(bhs + 32, e + k_cmd_window - 1);
    }
    // wlock held.
    bool send_locked(uint8_t *bhs, const uint8_t *data, uint32_t len) {
        put24(bhs + 5, len);
        static const uint8_t pad[4] = {};
        if (broken)
            return false;
        if (!write_full(fd, bhs, 48) || (len && !write_full(fd, data, len)) ||
            ((len & 3) && !write_full(fd, pad, 4 - (len & 3)))) {
            broken = true;
            shutdown(fd, SHUT_RDWR);
            return false;
        }
        return true;
    }
    bool send(uint8_t *bhs, const uint8_t *data, uint32_t len, bool advance_stat) {
        std::lock_guard<std::mutex> g(wlock);
        fill_sn(bhs, advance_stat);
        return send_locked(bhs, data, len);
    }
    void respond(task &t);
    void submit(const std::shared_ptr<task> &t);
    void submit_pieces(const std::shared_ptr<task> &t);
    void piece_done(const std::shared_ptr<task> &t, size_t i);
    // The task's end at the driver: it leaves the task list, and its answer
    // goes out unless task management ended it.
    void task_done(const std::shared_ptr<task> &t);
    // Waits until every task of list has ended at the driver.
    void wait_ended(const std::vector<std::shared_ptr<task>> &list) {
        std::unique_lock<std::mutex> g(tlock);
        tcv.wait(g, [&] {
            for (auto &t : list) {
                auto it = tasks.find(t->itt);
                if (it != tasks.end() && it->second == t)
                    return false;
            }
            return true;
        });
    }
};

void session::respond(task &t) {
    const vmk::scsi::request &r = t.req;
    scsi_outcome o = outcome_of(r);
    std::lock_guard<std::mutex> g(wlock);
    uint32_t data_sn = 0;
    uint8_t rsp[48] = {};
    rsp[0] = OP_SCSI_RSP;
    rsp[1] = 0x80;
    uint32_t moved = 0;
    std::vector<uint8_t> sense;
    if (o.status != 0 && o.has_sense) {
        // The unit's own answer: its status and sense go to the initiator.
        rsp[3] = static_cast<uint8_t>(o.status);
        sense.resize(2 + 18);
        put16(sense.data(), 18);
        memcpy(sense.data() + 2, r.cmd.sense_buffer, 18);
    } else if (o.host_byte != 0 || o.status == 2) {
        // The command did not reach an answer of the unit.
        rsp[2] = 0x01;  // target failure
    } else {
        rsp[3] = static_cast<uint8_t>(o.status);
        uint32_t got = 0;
        if (o.status == 0 && t.read) {
            got = r.transferred();
            moved = got < t.edtl ? got : t.edtl;
            for (uint32_t off = 0; off < moved;) {
                uint32_t n = moved - off < peer_mrdsl ? moved - off : peer_mrdsl;
                uint8_t din[48] = {};
                din[0] = OP_DATA_IN;
                din[1] = off + n == moved ? 0x80 : 0;
                memcpy(din + 8, t.lun_raw, 8);
                put32(din + 16, t.itt);
                put32(din + 20, k_reserved_tag);
                put32(din + 36, data_sn++);
                put32(din + 40, off);
                fill_sn(din, false);
                put32(din + 24, 0);
                if (!send_locked(din, r.data.data() + off, n))
                    return;
                off += n;
            }
        }
        if (o.status == 0) {
            // Residuals against the length the initiator expected.
            if (t.read && got > t.edtl) {
                rsp[1] |= 0x04;
                put32(rsp + 44, got - t.edtl);
            } else if (t.read && got < t.edtl) {
                rsp[1] |= 0x02;
                put32(rsp + 44, t.edtl - got);
            } else if (t.write && t.write_cut) {
                rsp[1] |= 0x04;
                put32(rsp + 44, static_cast<uint32_t>(t.cdb_bytes - t.edtl));
            } else if (t.write && t.cdb_bytes && t.cdb_bytes < t.edtl) {
                rsp[1] |= 0x02;
                put32(rsp + 44, static_cast<uint32_t>(t.edtl - t.cdb_bytes));
            } else if (!t.read && !t.write && t.cdb_bytes) {
                rsp[1] |= 0x04;
                put32(rsp + 44, static_cast<uint32_t>(t.cdb_bytes));
            }
        }
    }
    put32(rsp + 16, t.itt);
    put32(rsp + 36, data_sn);
    fill_sn(rsp, true);
    send_locked(rsp, sense.data(), static_cast<uint32_t>(sense.size()));
}

void session::submit(const std::shared_ptr<task> &t) {
    std::shared_ptr<session> self = shared_from_this();
    {
        std::lock_guard<std::mutex> g(tlock);
        t->submitted = true;
    }
    if (t->split_bytes) {
        submit_pieces(t);
        return;
    }
    t->req.on_done = [self, t](vmk::scsi::request *) {
        self->task_done(t);
        // The mid-layer runs a copy of this function: dropping the stored one
        // breaks the task's reference to itself.
        t->req.on_done = nullptr;
    };
    int rc = vmk::scsi::submit({target_id, t->lun}, &t->req);
    if (rc != 0) {
        // More data than the host takes in one command: the CDB asks too
        // much (never a medium error). Otherwise no such logical unit.
        set_check(&t->req, 0x05, rc == -EINVAL ? 0x24 : 0x25);
        auto fn = t->req.on_done;
        fn(&t->req);
    }
}

void session::task_done(const std::shared_ptr<task> &t) {
    bool aborted;
    {
        std::lock_guard<std::mutex> g(tlock);
        aborted = t->aborted;
        auto it = tasks.find(t->itt);
        if (it != tasks.end() && it->second == t)
            tasks.erase(it);
        tcv.notify_all();
    }
    if (!aborted)
        respond(*t);
}

void session::submit_pieces(const std::shared_ptr<task> &t) {
    std::shared_ptr<session> self = shared_from_this();
    const uint8_t *cdb = t->req.cmd.cmnd;
    const uint32_t bs = t->block_size;
    const uint64_t lba = cdb_lba(cdb);
    const uint32_t blocks = static_cast<uint32_t>(cdb_blocks(cdb));
    const uint32_t per = t->split_bytes / bs;
    const uint32_t dir = t->req.cmd.data_direction;
    for (uint32_t at = 0; at < blocks;) {
        const uint32_t n = blocks - at < per ? blocks - at : per;
        auto r = std::make_unique<vmk::scsi::request>();
        uint8_t piece_cdb[VMK_SCSI_CDB_SIZE];
        memcpy(piece_cdb, cdb, sizeof piece_cdb);
        set_cdb_lba(piece_cdb, lba + at);
        set_cdb_blocks(piece_cdb, n);
        vmk::scsi::prepare(r.get(), piece_cdb, t->req.cmd.cmd_len, dir, n * bs);
        if (dir == VMK_SCSI_DIR_TO_DEVICE)
            memcpy(r->data.data(), t->req.data.data() + static_cast<size_t>(at) * bs, static_cast<size_t>(n) * bs);
        t->pieces.push_back(std::move(r));
        at += n;
    }
    // The list is complete before any piece can end.
    {
        std::lock_guard<std::mutex> g(tlock);
        t->pieces_left = t->pieces.size();
        t->first_failed = t->pieces.size();
    }
    for (size_t i = 0; i < t->pieces.size(); i++)
        t->pieces[i]->on_done = [self, t, i](vmk::scsi::request *) { self->piece_done(t, i); };
    for (size_t i = 0; i < t->pieces.size(); i++) {
        vmk::scsi::request *r = t->pieces[i].get();
        int rc = vmk::scsi::submit({target_id, t->lun}, r);
        if (rc != 0) {
            set_check(r, 0x05, rc == -EINVAL ? 0x24 : 0x25);
            piece_done(t, i);
        }
    }
}

void session::piece_done(const std::shared_ptr<task> &t, size_t i) {
    vmk::scsi::request &r = *t->pieces[i];
    const bool good = outcome_of(r).good && r.transferred() == r.cmd.request_bufflen;
    const size_t at = static_cast<size_t>(cdb_lba(r.cmd.cmnd) - cdb_lba(t->req.cmd.cmnd)) * t->block_size;
    if (good && r.cmd.data_direction == VMK_SCSI_DIR_FROM_DEVICE)
        memcpy(t->req.data.data() + at, r.data.data(), r.cmd.request_bufflen);
    bool last;
    {
        std::lock_guard<std::mutex> g(tlock);
        if (!good && i < t->first_failed)
            t->first_failed = i;
        last = --t->pieces_left == 0;
    }
    if (!last)
        return;
    // Every piece has ended: the task's answer is the first failing piece's,
    // with nothing moved, or GOOD with every block.
    vmk::scsi::request &whole = t->req;
    if (t->first_failed < t->pieces.size()) {
        const vmk::scsi::request &bad = *t->pieces[t->first_failed];
        whole.cmd.result = bad.cmd.result;
        memcpy(whole.cmd.sense_buffer, bad.cmd.sense_buffer, sizeof whole.cmd.sense_buffer);
        whole.cmd.resid = whole.cmd.request_bufflen;
    } else {
        const uint64_t moved = static_cast<uint64_t>(cdb_blocks(whole.cmd.cmnd)) * t->block_size;
        whole.cmd.result = 0;
        whole.cmd.resid = static_cast<uint32_t>(whole.cmd.request_bufflen - moved);
    }
    task_done(t);
    // The pieces' callbacks hold the task: dropping them breaks the cycle
    // (the mid-layer runs copies of them).
    for (auto &p : t->pieces)
        p->on_done = nullptr;
}

class connection {
public:
    explicit connection(int fd) : s_(std::make_shared<session>()) { s_->fd = fd; }
    void run();

private:
    bool login();
    bool full_feature();
    bool on_scsi_cmd(const pdu &p);
    bool on_data_out(const pdu &p);
    bool on_tmf(const pdu &p);
    bool on_text(const pdu &p);
    bool send_r2t(task &t);
    // A non-immediate command outside the window [ExpCmdSN, MaxCmdSN] is
    // dropped without an answer: false. Otherwise the window moves on.
    bool note_cmd_sn(const pdu &p) {
        if (p.immediate())
            return true;
        uint32_t sn = get32(p.bhs + 24), exp = s_->exp_cmd_sn.load();
        if (!sn_ge(sn, exp) || !sn_ge(exp + k_cmd_window - 1, sn))
            return false;
        s_->exp_cmd_sn.store(sn + 1);
        return true;
    }
    void abort_all_at_driver();
    uint16_t local_port() const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(s_->fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    // Geometry of a LUN of the session's target (block size 0 when
    // unknown).
    disk_geometry geometry(uint32_t lun) {
        auto it = geometries_.find(lun);
        if (it != geometries_.end())
            return it->second;
        disk_geometry g;
        if (read_geometry({s_->target_id, lun}, &g) != 0)
            return disk_geometry{};
        geometries_[lun] = g;
        return g;
    }
    uint32_t block_size(uint32_t lun) { return geometry(lun).block_size; }
    std::map<uint32_t, disk_geometry> geometries_;
    std::shared_ptr<session> s_;
    uint16_t tsih_ = 0;
};

std::atomic<uint16_t> g_tsih{0};

bool connection::login() {
    session &s = *s_;
    bool first = true;
    bool have_target = false;
    for (;;) {
        pdu p;
        if (!read_pdu(s.fd, &p, 8192) || p.opcode() != OP_LOGIN)
            return false;
        uint8_t flags = p.bhs[1];
        bool transit = flags & 0x80;
        uint8_t csg = (flags >> 2) & 3, nsg = flags & 3;
        if (first) {
            s.stat_sn = get32(p.bhs + 28);
            s.exp_cmd_sn.store(get32(p.bhs + 24));
        }
        keys in = parse_keys(p.data);
        std::vector<uint8_t> out;
        uint16_t status = 0;
        for (const auto &[k, v] : in) {
            if (k == "InitiatorName" || k == "InitiatorAlias") {
                continue;
            } else if (k == "SessionType") {
                s.discovery = v == "Discovery";
            } else if (k == "TargetName") {
                bool found = false;
                for (const auto &d : vmk::scsi::devices())
                    if (iscsi_target_iqn(d.key.id) == v) {
                        s.target_id = d.key.id;
                        found = true;
                    }
                if (!found)
                    status = 0x0203;
                have_target = found;
            } else if (k == "AuthMethod") {
                if (list_has(v, "None"))
                    add_key(&out, k, "None");
                else
                    status = 0x0201;
            } else if (k == "HeaderDigest" || k == "DataDigest") {
                if (list_has(v, "None"))
                    add_key(&out, k, "None");
                else
                    status = 0x0200;
            } else if (k == "MaxRecvDataSegmentLength") {
                uint32_t n = num_or(v, 8192);
                s.peer_mrdsl = n < 512 ? 512 : n;
            } else if (k == "InitialR2T") {
                add_key(&out, k, "Yes");
            } else if (k == "ImmediateData") {
                s.immediate_data = v == "Yes";
                add_key(&out, k, s.immediate_data ? "Yes" : "No");
            } else if (k == "MaxBurstLength") {
                uint32_t n = num_or(v, k_max_burst);
                s.max_burst = n < k_max_burst ? n : k_max_burst;
                if (s.max_burst < 512)
                    s.max_burst = 512;
                add_key(&out, k, std::to_string(s.max_burst));
            } else if (k == "FirstBurstLength") {
                uint32_t n = num_or(v, k_first_burst);
                s.first_burst = n < k_first_burst ? n : k_first_burst;
                if (s.first_burst < 512)
                    s.first_burst = 512;
                add_key(&out, k, std::to_string(s.first_burst));
            } else if (k == "MaxOutstandingR2T" || k == "MaxConnections") {
                add_key(&out, k, "1");
            } else if (k == "ErrorRecoveryLevel") {
                add_key(&out, k, "0");
            } else if (k == "DataPDUInOrder" || k == "DataSequenceInOrder") {
                add_key(&out, k, "Yes");
            } else if (k == "DefaultTime2Wait" || k == "DefaultTime2Retain") {
                add_key(&out, k, std::to_string(num_or(v, 2)));
            } else if (k == "IFMarker" || k == "OFMarker") {
                add_key(&out, k, "No");
            } else {
                add_key(&out, k, "NotUnderstood");
            }
        }
        if (s.first_burst > s.max_burst)
            s.first_burst = s.max_burst;
        if (first && !s.discovery)
            add_key(&out, "TargetPortalGroupTag", "1");
        if (transit && nsg == 3 && !s.discovery && !have_target && status == 0)
            status = 0x0207;  // a normal session names its target
        if (transit && nsg == 3)
            add_key(&out, "MaxRecvDataSegmentLength", std::to_string(k_our_mrdsl));
        uint8_t rsp[48] = {};
        rsp[0] = OP_LOGIN_RSP;
        memcpy(rsp + 8, p.bhs + 8, 6);  // ISID
        put32(rsp + 16, p.itt());
        if (status) {
            rsp[36] = static_cast<uint8_t>(status >> 8);
            rsp[37] = static_cast<uint8_t>(status);
            s.send(rsp, nullptr, 0, false);
            return false;
        }
        rsp[1] = static_cast<uint8_t>((transit ? 0x80 : 0) | (csg << 2) | (transit ? nsg : 0));
        bool done = transit && nsg == 3;
        if (done) {
            tsih_ = ++g_tsih;
            if (!tsih_)
                tsih_ = ++g_tsih;
            put16(rsp + 14, tsih_);
        }
        if (!s.send(rsp, out.data(), static_cast<uint32_t>(out.size()), true))
            return false;
        first = false;
        if (done)
            return true;
    }
}

bool connection::send_r2t(task &t) {
    uint32_t want = t.edtl - t.received;
    if (want > s_->max_burst)
        want = s_->max_burst;
    t.burst_offset = t.received;
    t.burst_length = want;
    t.burst_got = 0;
    t.data_sn = 0;
    uint8_t r[48] = {};
    r[0] = OP_R2T;
    r[1] = 0x80;
    memcpy(r + 8, t.lun_raw, 8);
    put32(r + 16, t.itt);
    put32(r + 20, t.ttt);
    put32(r + 36, t.r2tsn++);
    put32(r + 40, t.burst_offset);
    put32(r + 44, want);
    return s_->send(r, nullptr, 0, false);
}

bool connection::on_scsi_cmd(const pdu &p) {
    session &s = *s_;
    if (s.discovery)
        return false;
    if (!note_cmd_sn(p)) {
        // Dropped; its immediate data goes with it.
        return true;
    }
    auto t = std::make_shared<task>();
    t->itt = p.itt();
    memcpy(t->lun_raw, p.bhs + 8, 8);
    t->lun = lun_of(p.bhs + 8);
    t->edtl = get32(p.bhs + 20);
    t->read = p.bhs[1] & 0x40;
    t->write = p.bhs[1] & 0x20;
    if (t->edtl > k_max_transfer || (t->read && t->write))
        return false;
    const uint8_t *cdb = p.bhs + 32;
    uint32_t cdb_len = (cdb[0] >> 5) == 0 ? 6 : (cdb[0] >> 5) == 4 ? 16 : (cdb[0] >> 5) == 5 ? 12 : 10;
    if ((cdb[0] >> 5) == 3 || (cdb[0] >> 5) >= 6)
        cdb_len = 16;
    // Room for what the CDB itself asks of a media command, so the unit never
    // meets a data buffer shorter than its transfer.
    uint32_t room = t->edtl;
    bool refuse = false;
    uint32_t dir = t->read ? VMK_SCSI_DIR_FROM_DEVICE : t->write ? VMK_SCSI_DIR_TO_DEVICE : VMK_SCSI_DIR_NONE;
    const bool read_op = (cdb[0] & 0x0f) == 8;
    int64_t blocks = cdb_blocks(cdb);
    if (blocks > 0) {
        uint32_t bs = block_size(t->lun);
        t->cdb_bytes = static_cast<uint64_t>(blocks) * bs;
        // A media command's data goes the way its opcode says, whatever the
        // PDU's flags: the unit reads into the target's room and only a
        // READ with the read flag sends it on. A WRITE without the write
        // flag has no data (it would write the target's zeroed room).
        if (read_op)
            dir = VMK_SCSI_DIR_FROM_DEVICE;
        if (!read_op && !t->write) {
            refuse = true;
        } else if (t->cdb_bytes > t->edtl) {
            if (t->read && t->cdb_bytes <= k_max_transfer)
                room = static_cast<uint32_t>(t->cdb_bytes);
            else if (t->write && bs)
                // Only the blocks the initiator sends in full are written; the
                // rest is reported as an overflow.
                t->write_cut = true;
            else
                refuse = true;  // too much, or a block size unknown
        }
    }
    vmk::scsi::prepare(&t->req, cdb, cdb_len, dir, room);
    if (t->write_cut)
        set_cdb_blocks(t->req.cmd.cmnd, t->edtl / block_size(t->lun));
    // More than the host takes in one command is sent as pieces, once the
    // range is known to lie on the unit: a range past its end is refused
    // before any piece, as the unit would refuse the whole command.
    uint8_t refuse_asc = 0x24;
    const uint64_t host_limit = vmk::scsi::max_transfer_bytes({s.target_id, t->lun});
    if (!refuse && blocks > 0 && host_limit && room > host_limit) {
        const disk_geometry g = geometry(t->lun);
        const uint8_t *c = t->req.cmd.cmnd;
        const uint64_t first = cdb_lba(c), n = static_cast<uint64_t>(cdb_blocks(c)), end = first + n;
        const uint64_t field = cdb_lba_limit(c);
        if (g.block_size && g.block_size <= host_limit) {
            if (end < first || (field && end > field) || end > g.blocks) {
                refuse = true;
                refuse_asc = 0x21;
            } else {
                t->split_bytes = static_cast<uint32_t>(host_limit);
                t->block_size = g.block_size;
            }
        }
    }
    if (!p.data.empty()) {
        if (!t->write || !s.immediate_data || p.data.size() > s.first_burst || p.data.size() > t->edtl)
            return false;
        memcpy(t->req.data.data(), p.data.data(), p.data.size());
        t->received = static_cast<uint32_t>(p.data.size());
    }
    {
        std::lock_guard<std::mutex> g(s.tlock);
        if (s.tasks.count(t->itt))
            return false;  // a tag in use
        s.tasks[t->itt] = t;
        s.aborted_writes.erase(t->itt);
    }
    if (refuse) {
        // The CDB's transfer does not fit what the initiator sends or
        // expects, or its range lies past the unit: refused before the unit.
        set_check(&t->req, 0x05, refuse_asc);
        {
            std::lock_guard<std::mutex> g(s.tlock);
            s.tasks.erase(t->itt);
        }
        s.respond(*t);
        return true;
    }
    if (t->write && t->received < t->edtl) {
        {
            std::lock_guard<std::mutex> g(s.tlock);
            t->ttt = s.next_ttt++;
            if (s.next_ttt == k_reserved_tag)
                s.next_ttt = 1;
        }
        return send_r2t(*t);
    }
    s.submit(t);
    return true;
}

bool connection::on_data_out(const pdu &p) {
    session &s = *s_;
    std::shared_ptr<task> t;
    uint32_t ttt = get32(p.bhs + 20), data_sn = get32(p.bhs + 36), off = get32(p.bhs + 40);
    {
        std::lock_guard<std::mutex> g(s.tlock);
        auto it = s.tasks.find(p.itt());
        if (it != s.tasks.end()) {
            t = it->second;
        } else {
            // Data the initiator sent before it saw its abort answered.
            auto a = s.aborted_writes.find(p.itt());
            if (a != s.aborted_writes.end() && a->second == ttt && ttt != k_reserved_tag)
                return true;
        }
    }
    if (!t || t->submitted || !t->write || ttt != t->ttt || ttt == k_reserved_tag)
        return false;  // unsolicited or unknown data
    uint32_t n = static_cast<uint32_t>(p.data.size());
    if (data_sn != t->data_sn || off != t->burst_offset + t->burst_got ||
        n > t->burst_length - t->burst_got)
        return false;
    memcpy(t->req.data.data() + off, p.data.data(), n);
    t->data_sn++;
    t->burst_got += n;
    t->received += n;
    bool final = p.bhs[1] & 0x80;
    if (t->burst_got == t->burst_length) {
        if (!final)
            return false;
        if (t->aborted)
            return true;
        if (t->received < t->edtl)
            return send_r2t(*t);
        s.submit(t);
    } else if (final) {
        return false;
    }
    return true;
}

bool connection::on_tmf(const pdu &p) {
    session &s = *s_;
    note_cmd_sn(p);
    uint8_t fn = p.bhs[1] & 0x7f;
    uint32_t lun = lun_of(p.bhs + 8);
    uint32_t rtt = get32(p.bhs + 20);
    uint8_t response = 0;
    // Tasks at the driver that the function ended there: their ends come
    // before the answer. A task whose abort or reset the driver refused is
    // still running: the function is rejected and the task answered when it
    // ends, as if no function had touched it.
    std::vector<std::shared_ptr<task>> ended, refused;
    std::vector<std::shared_ptr<task>> hit;
    auto take = [&](auto pred) {
        std::lock_guard<std::mutex> g(s.tlock);
        for (auto it = s.tasks.begin(); it != s.tasks.end();) {
            if (pred(*it->second)) {
                it->second->aborted = true;
                if (!it->second->submitted) {
                    if (it->second->write) {
                        if (s.aborted_writes.size() >= k_cmd_window)
                            s.aborted_writes.erase(s.aborted_writes.begin());
                        s.aborted_writes[it->first] = it->second->ttt;
                    }
                    it = s.tasks.erase(it);
                    continue;
                }
                hit.push_back(it->second);
            }
            ++it;
        }
    };
    auto abort_each = [&] {
        for (auto &t : hit)
            (abort_task(*t) == VMK_SCSI_EH_SUCCESS ? ended : refused).push_back(t);
    };
    auto reset = [&](int rc) {
        if (rc == VMK_SCSI_EH_SUCCESS) {
            ended = hit;
        } else {
            refused = hit;
            response = 255;
        }
    };
    switch (fn) {
    case 1:  // ABORT TASK
        take([&](const task &t) { return t.itt == rtt && t.lun == lun; });
        abort_each();
        break;
    case 2:  // ABORT TASK SET
    case 4:  // CLEAR TASK SET
        take([&](const task &t) { return t.lun == lun; });
        abort_each();
        break;
    case 5:  // LUN RESET
        take([&](const task &t) { return t.lun == lun; });
        reset(vmk::scsi::lun_reset({s.target_id, lun}));
        break;
    case 6:  // TARGET WARM RESET
    case 7:  // TARGET COLD RESET
        take([](const task &) { return true; });
        reset(vmk::scsi::target_reset({s.target_id, 0}));
        break;
    default:
        response = 5;  // not supported
        break;
    }
    {
        std::lock_guard<std::mutex> g(s.tlock);
        for (auto &t : refused) {
            auto it = s.tasks.find(t->itt);
            if (it != s.tasks.end() && it->second == t) {
                t->aborted = false;
                response = 255;
            }
        }
    }
    s.wait_ended(ended);
    uint8_t r[48] = {};
    r[0] = OP_TMF_RSP;
    r[1] = 0x80;
    r[2] = response;
    put32(r + 16, p.itt());
    if (!s.send(r, nullptr, 0, true))
        return false;
    return fn != 7;
}

bool connection::on_text(const pdu &p) {
    session &s = *s_;
    note_cmd_sn(p);
    keys in = parse_keys(p.data);
    std::vector<uint8_t> out;
    for (const auto &[k, v] : in) {
        if (k != "SendTargets") {
            add_key(&out, k, "NotUnderstood");
            continue;
        }
        uint32_t last = 0xffffffff;
        for (const auto &d : vmk::scsi::devices()) {
            if (d.key.id == last)
                continue;
            std::string iqn = iscsi_target_iqn(d.key.id);
            if (v == "All" || v == iqn || (v.empty() && !s.discovery && d.key.id == s.target_id)) {
                add_key(&out, "TargetName", iqn);
                add_key(&out, "TargetAddress", "127.0.0.1:" + std::to_string(local_port()) + ",1");
            }
            last = d.key.id;
        }
    }
    if (out.size() > s.peer_mrdsl)
        out.resize(s.peer_mrdsl);
    uint8_t r[48] = {};
    r[0] = OP_TEXT_RSP;
    r[1] = 0x80;
    put32(r + 16, p.itt());
    put32(r + 20, k_reserved_tag);
    return s.send(r, out.data(), static_cast<uint32_t>(out.size()), true);
}

bool connection::full_feature() {
    session &s = *s_;
    for (;;) {
        pdu p;
        if (!read_pdu(s.fd, &p, k_our_mrdsl))
            return false;
        switch (p.opcode()) {
        case OP_NOP_OUT: {
            if (p.itt() == k_reserved_tag)
                break;  // an answer to a ping of ours
            note_cmd_sn(p);
            uint8_t r[48] = {};
            r[0] = OP_NOP_IN;
            r[1] = 0x80;
            memcpy(r + 8, p.bhs + 8, 8);
            put32(r + 16, p.itt());
            put32(r + 20, k_reserved_tag);
            if (!s.send(r, p.data.data(), static_cast<uint32_t>(p.data.size()), true))
                return false;
            break;
        }
        case OP_SCSI_CMD:
            if (!on_scsi_cmd(p))
                return false;
            break;
        case OP_DATA_OUT:
            if (!on_data_out(p))
                return false;
            break;
        case OP_TMF:
            if (s.discovery || !on_tmf(p))
                return false;
            break;
        case OP_TEXT:
            if (!on_text(p))
                return false;
            break;
        case OP_LOGOUT: {
            note_cmd_sn(p);
            abort_all_at_driver();
            uint8_t r[48] = {};
            r[0] = OP_LOGOUT_RSP;
            r[1] = 0x80;
            put32(r + 16, p.itt());
            s.send(r, nullptr, 0, true);
            return false;
        }
        default: {
            uint8_t r[48] = {};
            r[0] = OP_REJECT;
            r[1] = 0x80;
            r[2] = 0x04;  // command not supported
            put32(r + 16, k_reserved_tag);
            s.send(r, p.bhs, 48, false);
            return false;
        }
        }
    }
}

void connection::abort_all_at_driver() {
    session &s = *s_;
    std::vector<std::shared_ptr<task>> list;
    {
        std::lock_guard<std::mutex> g(s.tlock);
        for (auto &[itt, t] : s.tasks) {
            t->aborted = true;
            if (t->submitted)
                list.push_back(t);
        }
    }
    // Only the commands the driver has ended are waited for: one whose abort
    // it refused ends in its own time, with no one to answer (its end keeps
    // the session and the task).
    std::vector<std::shared_ptr<task>> ended;
    for (auto &t : list)
        if (abort_task(*t) == VMK_SCSI_EH_SUCCESS)
            ended.push_back(t);
    s.wait_ended(ended);
    std::lock_guard<std::mutex> g(s.tlock);
    s.tasks.clear();
}

void connection::run() {
    if (login())
        full_feature();
    abort_all_at_driver();
}

}  // namespace

std::string iscsi_target_iqn(uint32_t target_id) {
    return "iqn.2026-12.sim.zmt:zmtvxm" + std::to_string(target_id);
}

int iscsi_target::start(uint16_t port) {
    return tcp_.start(port, [](int fd) {
        connection c(fd);
        c.run();
    });
}

}  // namespace zmt_export
