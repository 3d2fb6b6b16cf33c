// The NBD server: handshake, options and transmission.
#include <zmt_export/nbd_server.h>

#include <zmt_export/disk.h>

#include <vmk/blk_initiator.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zmt_export {

namespace {

// These values go on the wire as written, so changing one breaks every client. k_ihaveopt serves
// twice: it ends the server's greeting and it starts each option header the client sends, where
// serve() checks it.
constexpr uint64_t k_nbdmagic = 0x4e42444d41474943ull;
constexpr uint64_t k_ihaveopt = 0x49484156454f5054ull;
constexpr uint64_t k_rep_magic = 0x3e889045565a9ull;
constexpr uint32_t k_req_magic = 0x25609513;
constexpr uint32_t k_simple_magic = 0x67446698;
constexpr uint32_t k_structured_magic = 0x668e33ef;

enum : uint32_t {
    OPT_EXPORT_NAME = 1, OPT_ABORT = 2, OPT_LIST = 3, OPT_STARTTLS = 5, OPT_INFO = 6, OPT_GO = 7,
    OPT_STRUCTURED_REPLY = 8, OPT_LIST_META_CONTEXT = 9, OPT_SET_META_CONTEXT = 10,
};
enum : uint32_t {
    REP_ACK = 1, REP_SERVER = 2, REP_INFO = 3, REP_META_CONTEXT = 4,
    REP_ERR_UNSUP = 0x80000001, REP_ERR_POLICY = 0x80000002, REP_ERR_INVALID = 0x80000003,
    REP_ERR_UNKNOWN = 0x80000006, REP_ERR_TOO_BIG = 0x80000009,
};
enum : uint16_t {
    FLAG_HAS_FLAGS = 1, FLAG_SEND_FLUSH = 4, FLAG_SEND_FUA = 8, FLAG_SEND_TRIM = 32,
    FLAG_CAN_MULTI_CONN = 256,
};
enum : uint16_t {
    CMD_READ = 0, CMD_WRITE = 1, CMD_DISC = 2, CMD_FLUSH = 3, CMD_TRIM = 4, CMD_CACHE = 5,
    CMD_WRITE_ZEROES = 6, CMD_BLOCK_STATUS = 7,
};
// Per-request flag bits from the client. FUA is passed down to the device commands of a write;
// REQ_ONE limits a block status answer to one extent.
enum : uint16_t { CMDF_FUA = 1, CMDF_REQ_ONE = 8 };
// Types of structured reply chunks. Error types have bit 15 set, which is why REPLY_ERROR is 32769
// (0x8001).
enum : uint16_t {
    REPLY_NONE = 0, REPLY_OFFSET_DATA = 1, REPLY_BLOCK_STATUS = 5, REPLY_ERROR = 32769,
};
// Marks the last chunk of a reply. The code here answers each request with a single chunk, so
// every chunk carries it.
constexpr uint16_t REPLY_FLAG_DONE = 1;
constexpr uint32_t E_PERM = 1, E_IO = 5, E_NOMEM = 12, E_INVAL = 22, E_NOTSUP = 95,
                   E_SHUTDOWN = 108;
// Also advertised to clients as the maximum block size in the OPT_INFO and OPT_GO answer, so the
// limit enforced in transmission() and the one announced change together.
constexpr uint32_t k_max_payload = 32u << 20;     // largest read or write
constexpr uint32_t k_max_option = 64u << 10;      // largest option data
constexpr uint32_t k_chunk = 1u << 20;            // most bytes per SCSI command
// The id is handed out when the context is negotiated and repeated at the head of each block
// status answer. The client matches the two, so both places must use this constant.
constexpr uint32_t k_meta_id = 1;                 // "base:allocation"

// All protocol integers are big-endian. The helpers go through memcpy because fields sit at
// unaligned offsets, such as the 64-bit size at byte 2 of an info reply.
void put16(uint8_t *p, uint16_t v) { v = htons(v); memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { v = htonl(v); memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { put32(p, static_cast<uint32_t>(v >> 32)); put32(p + 4, static_cast<uint32_t>(v)); }
uint16_t get16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return ntohs(v); }
uint32_t get32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return ntohl(v); }
uint64_t get64(const uint8_t *p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }

// Turns a SCSI result into the error number sent to the client, 0 for success. Sense key 5 is
// ILLEGAL REQUEST, so the command itself was at fault and the client gets E_INVAL; other failures
// become E_IO.
uint32_t errno_of(const scsi_outcome &o) {
    if (o.good)
        return 0;
    if (o.has_sense && o.sense_key == 0x05)
        return E_INVAL;
    return E_IO;
}

// One connection in transmission.
struct conn : std::enable_shared_from_this<conn> {
    int fd;
    vmk::scsi::device_key key;
    // Selects the I/O path: start_io() and export_geometry() take the SCSI route exactly when this
    // is empty, and key is then the device used.
    std::string blk;  // a block-build disk by name; empty for a SCSI device
    disk_geometry geo;
    // Set during option negotiation and only read once transmission starts, so completions read it
    // without further locking.
    bool structured = false;
    bool meta = false;
    // Held for a whole reply, not for a single send. A reply is written in up to three parts, and
    // completions may run while the request loop is answering too; interleaved parts would make
    // the stream unreadable.
    std::mutex wlock;
    // Guards outstanding, and is separate from wlock so that counting operations does not wait for
    // a slow socket.
    std::mutex mlock;
    std::condition_variable cv;
    // Reads and writes started but not yet answered: split_io() raises it once per operation,
    // whatever the number of pieces, and io_op::finish() lowers it.
    int outstanding = 0;
    bool broken = false;

    // After a failed write the stream may end in the middle of a reply, so the connection cannot
    // be used again. Shutting the socket down also wakes the request loop if it is blocked
    // reading, and it then leaves through drain().
    bool send(const void *p, size_t n) {
        if (!write_full(fd, p, n)) {
            broken = true;
            shutdown(fd, SHUT_RDWR);
            return false;
        }
        return true;
    }
    // wlock held.
    void simple_reply(uint64_t cookie, uint32_t err, const uint8_t *data, uint32_t len) {
        uint8_t h[16];
        put32(h, k_simple_magic);
        put32(h + 4, err);
        put64(h + 8, cookie);
        if (send(h, 16) && data && len)
            send(data, len);
    }
    // wlock held.
    void chunk(uint64_t cookie, uint16_t flags, uint16_t type, const uint8_t *pre, uint32_t pre_len,
               const uint8_t *data, uint32_t len) {
        uint8_t h[20];
        put32(h, k_structured_magic);
        put16(h + 4, flags);
        put16(h + 6, type);
        put64(h + 8, cookie);
        // The length covers both parts of the payload. A 4096-byte read has an 8-byte offset in
        // front of its data, so the field is 8 + 4096 = 4104.
        put32(h + 16, pre_len + len);
        if (send(h, 20) && (!pre_len || send(pre, pre_len)) && len)
            send(data, len);
    }
    // Answers a request that returns no data, in the form negotiated. It takes wlock itself and
    // the mutex is not recursive, so it must not be called with wlock held.
    void reply(uint64_t cookie, uint32_t err) {
        std::lock_guard<std::mutex> g(wlock);
        if (!structured) {
            simple_reply(cookie, err, nullptr, 0);
        } else if (err) {
            uint8_t e[6];
            put32(e, err);
            // Length of the optional error message: zero, so the payload is just the 4-byte error
            // and this 2-byte field.
            put16(e + 4, 0);
            chunk(cookie, REPLY_FLAG_DONE, REPLY_ERROR, e, 6, nullptr, 0);
        } else {
            chunk(cookie, REPLY_FLAG_DONE, REPLY_NONE, nullptr, 0, nullptr, 0);
        }
    }
    void begin() {
        std::lock_guard<std::mutex> g(mlock);
        outstanding++;
    }
    void end() {
        std::lock_guard<std::mutex> g(mlock);
        if (--outstanding == 0)
            cv.notify_all();
    }
    // Blocks until each started read and write has sent its reply. Only the request loop starts
    // operations and it is also the caller, so the count cannot rise during the wait.
    void drain() {
        std::unique_lock<std::mutex> g(mlock);
        cv.wait(g, [&] { return outstanding == 0; });
    }
};

// One read or write request split into SCSI commands within the host's limit.
struct io_op {
    std::shared_ptr<conn> c;
    uint64_t cookie;
    bool write;
    uint64_t offset;
    // For a write, the client's payload; for a read, sized to the full length before any piece is
    // submitted, so pieces fill their own separate ranges without a lock and the buffer never
    // moves.
    std::vector<uint8_t> buf;
    // Pieces not yet ended. The one that brings it from 1 to 0 finishes the operation, so exactly
    // one thread does.
    std::atomic<int> left{0};
    std::atomic<uint32_t> err{0};
    std::vector<std::unique_ptr<vmk::scsi::request>> reqs;

    std::vector<std::unique_ptr<vmk::blk::request>> blk_reqs;

    void piece_done(vmk::scsi::request *r, uint32_t at) {
        scsi_outcome o = outcome_of(*r);
        uint32_t e = errno_of(o);
        // A command can report success and still move fewer bytes than asked. That counts as an
        // error, as the client would otherwise be sent bytes that were not read.
        if (!e && r->transferred() != r->cmd.request_bufflen)
            e = E_IO;
        piece_end(e, r->data.data(), r->cmd.request_bufflen, at);
    }
    void blk_piece_done(vmk::blk::request *r, uint32_t at) {
        // The block layer reports negative errno values; -EINVAL is kept apart and all others
        // become E_IO.
        uint32_t e = r->error == 0 ? 0 : r->error == -EINVAL ? E_INVAL : E_IO;
        piece_end(e, r->data.data(), static_cast<uint32_t>(r->data.size()), at);
    }
    void piece_end(uint32_t e, const uint8_t *data, uint32_t len, uint32_t at) {
        if (e) {
            uint32_t zero = 0;
            // Only the first error is stored, because the exchange succeeds only while err is
            // still 0. Later pieces still run and are counted, but cannot replace it.
            err.compare_exchange_strong(zero, e);
        } else if (!write) {
            memcpy(buf.data() + at, data, len);
        }
        if (left.fetch_sub(1) == 1)
            finish();
    }
    void finish() {
        // The copy keeps the connection alive past the delete below, which destroys the member c.
        std::shared_ptr<conn> cc = c;
        uint32_t e = err.load();
        // A failed read sends no data at all, even if some of its pieces succeeded.
        if (write || e) {
            cc->reply(cookie, e);
        } else {
            std::lock_guard<std::mutex> g(cc->wlock);
            if (cc->structured) {
                uint8_t off[8];
                put64(off, offset);
                cc->chunk(cookie, REPLY_FLAG_DONE, REPLY_OFFSET_DATA, off, 8, buf.data(),
                          static_cast<uint32_t>(buf.size()));
            } else {
                cc->simple_reply(cookie, 0, buf.data(), static_cast<uint32_t>(buf.size()));
            }
        }
        delete this;
        // Must come last: once the count reaches zero drain() may return and the connection's
        // thread may leave serve(), so the reply has to be out and the operation gone by then.
        cc->end();
    }
};

// Bytes per piece of a read or write: k_chunk, or less when the device takes
// less in one request (limit in bytes, 0: no limit); whole blocks either way.
uint32_t piece_bytes(uint64_t limit, uint32_t bs) {
    // A limit smaller than one block is ignored, since rounding it down would give pieces of zero
    // bytes. With 4096-byte blocks, a limit of 1000000 gives 244 * 4096 = 999424 bytes, while a
    // limit of 0 or 512 gives the full 1048576.
    const uint64_t chunk = limit && limit < k_chunk && limit >= bs ? limit : k_chunk;
    return static_cast<uint32_t>(chunk / bs * bs);
}

// Splits an op of length bytes into requests of at most chunk bytes, made by
// make(at, n) into list, then submits each; one that submit refuses is ended
// by refused(r).
template <class R, class Make, class Submit, class Refused>
void split_io(const std::shared_ptr<conn> &c, io_op *op, std::vector<std::unique_ptr<R>> &list, uint32_t length,
              uint32_t chunk, Make make, Submit submit, Refused refused) {
    // Rounds up: 2.5 MiB in 1 MiB chunks is 3 pieces, at 0, 1 MiB and 2 MiB, the last of 512 KiB.
    const uint32_t pieces = (length + chunk - 1) / chunk;
    // The full count is set before anything is submitted. Counting up piece by piece would let an
    // early completion reach zero and free the operation while others are still to come.
    op->left = static_cast<int>(pieces);
    c->begin();
    // A zero-length request has no piece to end it, so it is finished here. This comes after
    // begin(), which pairs with the end() in finish().
    if (pieces == 0) {
        op->finish();
        return;
    }
    for (uint32_t i = 0; i < pieces; i++) {
        const uint32_t at = i * chunk;
        list.push_back(make(at, length - at < chunk ? length - at : chunk));
    }
    // The list is complete before any piece can end (and free the op).
    std::vector<R *> reqs;
    // The loop below walks this local copy because the last piece may end inside submit() and free
    // the operation together with list.
    for (auto &r : list)
        reqs.push_back(r.get());
    for (R *r : reqs)
        if (submit(r) != 0)
            refused(r);
}

// A read or write of a block-build disk: requests of at most the queue's
// max_sectors, each of host bios.
void start_blk_io(const std::shared_ptr<conn> &c, io_op *op, uint32_t length, bool fua) {
    vmk::blk::disk_info d;
    // If the disk is not found the limit is 0, meaning none; the pieces are still made, and a
    // submit that refuses them ends them with an error.
    const uint64_t limit = vmk::blk::find_disk(c->blk, &d) ? uint64_t(d.max_sectors) * 512 : 0;
    auto make = [op, fua](uint32_t at, uint32_t n) {
        auto r = std::make_unique<vmk::blk::request>();
        r->write = op->write;
        r->fua = fua && op->write;
        // Sectors are units of 512 bytes here, whatever the disk's own block size: offset 4096
        // plus a piece at 1048576 is sector 2056.
        r->sector = (op->offset + at) / 512;
        r->sectors = n / 512;
        if (op->write)
            r->data.assign(op->buf.begin() + at, op->buf.begin() + at + n);
        r->on_done = [op, at](vmk::blk::request *rr) { op->blk_piece_done(rr, at); };
        return r;
    };
    // Copied out so that the submit callback does not depend on the operation, which may be gone
    // after the last submit.
    const std::string disk = c->blk;
    split_io(
        c, op, op->blk_reqs, length, piece_bytes(limit, c->geo.block_size), make,
        [disk](vmk::blk::request *r) { return vmk::blk::submit(disk, r); },
        [op](vmk::blk::request *r) {
            // Any nonzero error keeps piece_end() from copying data, so the position 0 passed next
            // is never used. The refused piece still has to be counted, or the operation would
            // never finish.
            r->error = -ENODEV;
            op->blk_piece_done(r, 0);
        });
}

// Starts a read or write and returns without waiting for its result; the reply is sent when the
// last piece ends. The caller has already checked that offset and length are whole blocks within
// the device, which makes the divisions below exact.
void start_io(const std::shared_ptr<conn> &c, uint64_t cookie, bool write, uint64_t offset,
              std::vector<uint8_t> &&data, uint32_t length, bool fua) {
    auto *op = new io_op;
    op->c = c;
    op->cookie = cookie;
    op->write = write;
    op->offset = offset;
    op->buf = std::move(data);
    if (!write)
        op->buf.resize(length);
    if (!c->blk.empty()) {
        start_blk_io(c, op, length, fua);
        return;
    }
    // Pieces of at most what the host takes in one command.
    const uint32_t bs = c->geo.block_size;
    auto make = [op, bs, fua](uint32_t at, uint32_t n) {
        auto r = std::make_unique<vmk::scsi::request>();
        uint8_t cdb[16];
        cdb_rw16(cdb, op->write, (op->offset + at) / bs, n / bs, fua);
        vmk::scsi::prepare(r.get(), cdb, 16, op->write ? VMK_SCSI_DIR_TO_DEVICE : VMK_SCSI_DIR_FROM_DEVICE, n);
        if (op->write)
            memcpy(r->data.data(), op->buf.data() + at, n);
        r->on_done = [op, at](vmk::scsi::request *rr) { op->piece_done(rr, at); };
        return r;
    };
    const vmk::scsi::device_key key = c->key;
    split_io(
        c, op, op->reqs, length, piece_bytes(vmk::scsi::max_transfer_bytes(key), bs), make,
        [key](vmk::scsi::request *r) { return vmk::scsi::submit(key, r); },
        [op](vmk::scsi::request *r) {
            r->cmd.result = VMK_DID_NO_CONNECT << 16;
            op->piece_done(r, 0);
        });
}

// A synchronous command on the connection's device.
bool run_sync(const conn &c, vmk::scsi::request *r) {
    return vmk::scsi::execute(c.key, r) == 0;
}

// Unmaps the range with one command and waits for it. Returns E_SHUTDOWN if the command could not
// be executed, otherwise the error for its outcome.
uint32_t do_trim(conn &c, uint64_t offset, uint32_t length) {
    uint32_t bs = c.geo.block_size;
    vmk::scsi::request r;
    uint8_t cdb[10];
    std::vector<uint8_t> params;
    cdb_unmap(cdb, &params, offset / bs, length / bs);
    vmk::scsi::prepare(&r, cdb, 10, VMK_SCSI_DIR_TO_DEVICE, static_cast<uint32_t>(params.size()));
    memcpy(r.data.data(), params.data(), params.size());
    if (!run_sync(c, &r))
        return E_SHUTDOWN;
    return errno_of(outcome_of(r));
}

// Builds the extent list for a range and sends it as a structured chunk, so the caller must have
// checked that structured replies were negotiated.
void do_block_status(conn &c, uint64_t cookie, uint64_t offset, uint32_t length, bool one) {
    uint32_t bs = c.geo.block_size;
    std::vector<uint8_t> ext;  // context id, then (length, flags) pairs
    ext.resize(4);
    put32(ext.data(), k_meta_id);
    auto add = [&](uint64_t bytes, uint32_t flags) {
        size_t at = ext.size();
        ext.resize(at + 8);
        put32(ext.data() + at, static_cast<uint32_t>(bytes));
        put32(ext.data() + at + 4, flags);
    };
    bool answered = false;
    if (c.geo.provisioning) {
        vmk::scsi::request r;
        uint8_t cdb[16];
        // Room for the 8-byte header and 64 descriptors of 16 bytes, 1032 bytes in all. The client
        // may therefore get extents for just the start of a long range.
        uint32_t alloc = 8 + 16 * 64;
        cdb_get_lba_status(cdb, offset / bs, alloc);
        vmk::scsi::prepare(&r, cdb, 16, VMK_SCSI_DIR_FROM_DEVICE, alloc);
        if (run_sync(c, &r) && outcome_of(r).good) {
            uint64_t end = offset + length;
            for (const lba_run &run : decode_lba_status(r.data.data(), r.transferred())) {
                uint64_t a = run.lba * bs, b = a + uint64_t(run.blocks) * bs;
                // Skips runs outside the range, and runs that are empty or whose end wrapped
                // around.
                if (b <= offset || a >= end || b <= a)
                    continue;
                // Clips the run to the range asked for. With 512-byte blocks, offset 4096 and
                // length 8192, a run of 16 blocks at LBA 0 spans 0 to 8192 and is reported as 4096
                // bytes.
                if (a < offset)
                    a = offset;
                if (b > end)
                    b = end;
                // Status 1 is a deallocated run, reported with flag bit 0, a hole. Everything else
                // counts as allocated.
                add(b - a, run.status == 1 ? 1u : 0u);
                answered = true;
                if (one)
                    break;
            }
        }
    }
    // Without provisioning, after a failed command or with no usable run, the whole range is
    // reported as allocated, which claims nothing about its contents.
    if (!answered)
        add(length, 0);
    std::lock_guard<std::mutex> g(c.wlock);
    c.chunk(cookie, REPLY_FLAG_DONE, REPLY_BLOCK_STATUS, ext.data(),
            static_cast<uint32_t>(ext.size()), nullptr, 0);
}

// The request loop, one thread per call. Reads and writes are started and left running, so their
// replies may go out in a different order than the requests came, matched by cookie; the other
// commands are answered before the next request is read.
void transmission(const std::shared_ptr<conn> &c) {
    uint64_t size = c->geo.blocks * c->geo.block_size;
    uint32_t bs = c->geo.block_size;
    for (;;) {
        uint8_t h[28];
        if (c->broken || !read_full(c->fd, h, 28))
            break;
        if (get32(h) != k_req_magic)
            break;  // not a request: the stream is lost
        uint16_t flags = get16(h + 4), type = get16(h + 6);
        uint64_t cookie = get64(h + 8), offset = get64(h + 16);
        uint32_t length = get32(h + 24);
        bool ranged = type == CMD_READ || type == CMD_WRITE || type == CMD_TRIM ||
                      type == CMD_WRITE_ZEROES || type == CMD_BLOCK_STATUS || type == CMD_CACHE;
        if (type == CMD_WRITE && length > k_max_payload)
            break;  // its payload cannot be taken
        std::vector<uint8_t> payload;
        // The payload is taken off the socket before the request is checked. If a bad write were
        // refused first, its data would be read as the next request header.
        if (type == CMD_WRITE) {
            payload.resize(length);
            if (!read_full(c->fd, payload.data(), length))
                break;
        }
        if (type == CMD_DISC)
            break;
        uint32_t err = 0;
        // Testing the offset first keeps the subtraction from going below zero, and subtracting
        // avoids the overflow of offset + length. For a 1 MiB disk, offset 1044480 leaves 4096
        // bytes, so a length of 8192 is refused.
        if (ranged && (offset > size || length > size - offset))
            err = E_INVAL;
        else if (ranged && (offset % bs || length % bs) && type != CMD_BLOCK_STATUS && type != CMD_CACHE)
            err = E_INVAL;
        else if ((type == CMD_READ || type == CMD_WRITE) && length > k_max_payload)
            err = E_INVAL;
        if (err) {
            c->reply(cookie, err);
            continue;
        }
        switch (type) {
        case CMD_READ:
        case CMD_WRITE:
            start_io(c, cookie, type == CMD_WRITE, offset, std::move(payload), length,
                     (flags & CMDF_FUA) != 0);
            break;
        case CMD_FLUSH:
            // Every acknowledged write is on the media already.
            c->drain();
            c->reply(cookie, 0);
            break;
        case CMD_CACHE:
            // Caching is only a hint, so a valid range is acknowledged without any I/O.
            c->reply(cookie, 0);
            break;
        case CMD_TRIM:
            // Earlier writes must be finished first, or one still in flight could land on the
            // range after it was unmapped.
            c->drain();
            c->reply(cookie, c->geo.provisioning ? do_trim(*c, offset, length) : E_NOTSUP);
            break;
        case CMD_BLOCK_STATUS:
            // Extents exist only as structured replies and only for a negotiated context, so the
            // client must have set up both.
            if (!c->structured || !c->meta) {
                c->reply(cookie, E_INVAL);
                break;
            }
            c->drain();
            do_block_status(*c, cookie, offset, length, (flags & CMDF_REQ_ONE) != 0);
            break;
        default:
            // Write zeroes is a known command that is not offered in the transmission flags, so it
            // gets its own error, apart from unknown types.
            c->reply(cookie, type == CMD_WRITE_ZEROES ? E_NOTSUP : E_INVAL);
            break;
        }
        (void)E_PERM;
        (void)E_NOMEM;
    }
    // Every way out of the loop ends here, because running operations still write to the socket
    // and count on the connection.
    c->drain();
}

// Sends one option reply: a 20-byte header and its data. No lock is needed, as options are handled
// before any operation is started.
bool opt_reply(int fd, uint32_t opt, uint32_t type, const uint8_t *data, uint32_t len) {
    uint8_t h[20];
    put64(h, k_rep_magic);
    put32(h + 8, opt);
    put32(h + 12, type);
    put32(h + 16, len);
    return write_full(fd, h, 20) && (!len || write_full(fd, data, len));
}

// The export of a name: a SCSI device (LUN 0 of its target), else a
// block-build disk of that name; the empty name is the first of either.
bool find_export(const std::string &name, vmk::scsi::device_key *key, std::string *blk) {
    // Must be empty when a SCSI device is found, since an empty name is what later selects the
    // SCSI path.
    blk->clear();
    auto list = vmk::scsi::devices();
    for (const auto &d : list) {
        if (d.key.lun != 0)
            continue;
        if (name.empty() || name == nbd_export_name(d.key.id)) {
            *key = d.key;
            return true;
        }
    }
    for (const auto &d : vmk::blk::disks())
        if (name.empty() || name == d.name) {
            *blk = d.name;
            return true;
        }
    return false;
}

// A block-build disk's geometry: its hardware sector size and the capacity
// in those sectors; it offers no discard.
int blk_geometry(const std::string &name, disk_geometry *g) {
    vmk::blk::disk_info d;
    // Sector sizes that are not a multiple of 512 are refused because requests to these disks are
    // addressed in 512-byte sectors.
    if (!vmk::blk::find_disk(name, &d) || d.sector_size == 0 || d.sector_size % 512)
        return -ENODEV;
    g->block_size = d.sector_size;
    // The capacity is counted in units of 512 bytes: 2048 of them on a disk with 4096-byte sectors
    // make 256 blocks. A partial sector at the end is dropped.
    g->blocks = d.capacity * 512 / d.sector_size;
    g->provisioning = false;
    return 0;
}

int export_geometry(const vmk::scsi::device_key &key, const std::string &blk, disk_geometry *g) {
    return blk.empty() ? read_geometry(key, g) : blk_geometry(blk, g);
}

uint16_t transmission_flags(const disk_geometry &g) {
    uint16_t f = FLAG_HAS_FLAGS | FLAG_SEND_FLUSH | FLAG_SEND_FUA | FLAG_CAN_MULTI_CONN;
    // Offered under the same condition that transmission() tests before it carries out a trim.
    if (g.provisioning)
        f |= FLAG_SEND_TRIM;
    return f;
}

// Runs one connection on the calling thread from greeting to disconnect. Each option's data is
// read in full before the option is handled, so after an error reply the stream stands at the next
// option header and negotiation goes on; a plain return drops the client.
void serve(int fd) {
    uint8_t hello[18];
    put64(hello, k_nbdmagic);
    put64(hello + 8, k_ihaveopt);
    put16(hello + 16, 3);  // fixed newstyle, no zeroes
    if (!write_full(fd, hello, 18))
        return;
    uint8_t cf[4];
    if (!read_full(fd, cf, 4))
        return;
    uint32_t client_flags = get32(cf);
    // Only the two flags offered in the greeting may come back; a client that sets others is
    // dropped.
    if (client_flags & ~3u)
        return;
    bool no_zeroes = client_flags & 2;
    auto c = std::make_shared<conn>();
    c->fd = fd;
    for (;;) {
        uint8_t oh[16];
        if (!read_full(fd, oh, 16) || get64(oh) != k_ihaveopt)
            return;
        uint32_t opt = get32(oh + 8), len = get32(oh + 12);
        // Checked before the buffer is allocated, so a client cannot make the server reserve more
        // than 64 KiB for one option.
        if (len > k_max_option)
            return;
        std::vector<uint8_t> d(len);
        if (len && !read_full(fd, d.data(), len))
            return;
        switch (opt) {
        case OPT_EXPORT_NAME: {
            std::string name(d.begin(), d.end());
            if (!find_export(name, &c->key, &c->blk) || export_geometry(c->key, c->blk, &c->geo) != 0)
                return;  // this option has no error reply: the client is dropped
            // Size, flags and 124 bytes of zero padding: 134 bytes in all, or just the first 10 if
            // the client agreed to leave the padding out.
            uint8_t r[10 + 124] = {};
            put64(r, c->geo.blocks * c->geo.block_size);
            put16(r + 8, transmission_flags(c->geo));
            if (!write_full(fd, r, no_zeroes ? 10 : sizeof r))
                return;
            transmission(c);
            return;
        }
        case OPT_ABORT:
            opt_reply(fd, opt, REP_ACK, nullptr, 0);
            return;
        case OPT_LIST: {
            if (len) {
                if (!opt_reply(fd, opt, REP_ERR_INVALID, nullptr, 0))
                    return;
                break;
            }
            std::vector<std::string> names;
            for (const auto &dev : vmk::scsi::devices())
                if (!dev.key.lun)
                    names.push_back(nbd_export_name(dev.key.id));
            for (const auto &disk : vmk::blk::disks())
                names.push_back(disk.name);
            for (const std::string &n : names) {
                std::vector<uint8_t> r(4 + n.size());
                put32(r.data(), static_cast<uint32_t>(n.size()));
                memcpy(r.data() + 4, n.data(), n.size());
                if (!opt_reply(fd, opt, REP_SERVER, r.data(), static_cast<uint32_t>(r.size())))
                    return;
            }
            if (!opt_reply(fd, opt, REP_ACK, nullptr, 0))
                return;
            break;
        }
        case OPT_STRUCTURED_REPLY:
            if (len) {
                if (!opt_reply(fd, opt, REP_ERR_INVALID, nullptr, 0))
                    return;
                break;
            }
            // Stays set for the rest of the connection, and must come before a request to set a
            // meta context.
            c->structured = true;
            if (!opt_reply(fd, opt, REP_ACK, nullptr, 0))
                return;
            break;
        case OPT_LIST_META_CONTEXT:
        case OPT_SET_META_CONTEXT: {
            // export name, then the queries
            bool ok = len >= 8;
            uint32_t nl = ok ? get32(d.data()) : 0;
            ok = ok && nl <= len - 8;
            uint32_t nq = ok ? get32(d.data() + 4 + nl) : 0;
            size_t at = 8 + nl;
            bool want = false;
            for (uint32_t i = 0; ok && i < nq; i++) {
                if (at + 4 > len) {
                    ok = false;
                    break;
                }
                uint32_t ql = get32(d.data() + at);
                if (ql > len - at - 4) {
                    ok = false;
                    break;
                }
                std::string q(d.begin() + static_cast<long>(at + 4),
                              d.begin() + static_cast<long>(at + 4 + ql));
                at += 4 + ql;
                // Listing with an empty query, or with no queries at all, asks for everything;
                // setting needs the context to be named.
                if (q == "base:allocation" || q == "base:" || (opt == OPT_LIST_META_CONTEXT && q.empty()))
                    want = true;
            }
            if (ok && nq == 0 && opt == OPT_LIST_META_CONTEXT)
                want = true;
            if (!ok || (opt == OPT_SET_META_CONTEXT && !c->structured)) {
                if (!opt_reply(fd, opt, REP_ERR_INVALID, nullptr, 0))
                    return;
                break;
            }
            if (want) {
                const char *n = "base:allocation";
                uint8_t r[4 + 15];
                put32(r, k_meta_id);
                memcpy(r + 4, n, 15);
                if (!opt_reply(fd, opt, REP_META_CONTEXT, r, sizeof r))
                    return;
            }
            // Each set request replaces the previous choice, so one without a match turns the
            // context off again. Listing changes nothing.
            if (opt == OPT_SET_META_CONTEXT)
                c->meta = want;
            if (!opt_reply(fd, opt, REP_ACK, nullptr, 0))
                return;
            break;
        }
        case OPT_INFO:
        case OPT_GO: {
            bool ok = len >= 6;
            uint32_t nl = ok ? get32(d.data()) : 0;
            ok = ok && nl <= len - 6;
            uint16_t ni = ok ? get16(d.data() + 4 + nl) : 0;
            // The data must fit exactly: a 4-byte name and one info request give 6 + 4 + 2 = 12
            // bytes. The requested types are not looked at; the same two info blocks are sent for
            // any of them.
            ok = ok && len == 6 + nl + 2u * ni;
            if (!ok) {
                if (!opt_reply(fd, opt, REP_ERR_INVALID, nullptr, 0))
                    return;
                break;
            }
            std::string name(d.begin() + 4, d.begin() + 4 + nl);
            // Kept in locals so that OPT_INFO, which only asks, and a failed lookup leave the
            // connection as it was. OPT_GO copies them over once its replies are sent.
            vmk::scsi::device_key key;
            std::string blk;
            disk_geometry g;
            if (!find_export(name, &key, &blk) || export_geometry(key, blk, &g) != 0) {
                if (!opt_reply(fd, opt, REP_ERR_UNKNOWN, nullptr, 0))
                    return;
                break;
            }
            uint8_t ie[12];
            put16(ie, 0);
            put64(ie + 2, g.blocks * g.block_size);
            put16(ie + 10, transmission_flags(g));
            uint8_t ib[14];
            // Info type 3, block sizes: the minimum is the device's block, the preferred size at
            // least 4096, and the maximum the payload limit.
            put16(ib, 3);
            put32(ib + 2, g.block_size);
            put32(ib + 6, 4096 > g.block_size ? 4096 : g.block_size);
            put32(ib + 10, k_max_payload);
            if (!opt_reply(fd, opt, REP_INFO, ie, 12) || !opt_reply(fd, opt, REP_INFO, ib, 14) ||
                !opt_reply(fd, opt, REP_ACK, nullptr, 0))
                return;
            if (opt == OPT_GO) {
                c->key = key;
                c->blk = blk;
                c->geo = g;
                transmission(c);
                return;
            }
            break;
        }
        // There is no TLS here; the client is told so and may carry on in plain text.
        case OPT_STARTTLS:
            if (!opt_reply(fd, opt, REP_ERR_POLICY, nullptr, 0))
                return;
            break;
        default:
            if (!opt_reply(fd, opt, REP_ERR_UNSUP, nullptr, 0))
                return;
            break;
        }
    }
}

}  // namespace

// Target 3 becomes "zmt3". Listing and lookup both use this function, so a listed SCSI name can
// always be matched again.
std::string nbd_export_name(uint32_t target_id) { return "zmt" + std::to_string(target_id); }

int nbd_server::start(uint16_t port) {
    // Each connection's descriptor is handed to serve(), which returns without closing it.
    return tcp_.start(port, [](int fd) { serve(fd); });
}

}  // namespace zmt_export
