// The log reader: page buffers, page order along the used chain, entry
// walking, and the tail and checkpoint searches.
#include "store/log/zmt_logf.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_sys_lba.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/scan/zmt_eb_scan.h"


namespace {

constexpr u64 kYieldUsecs = 2000000;

zamtrel_channel *chan(const zmt_logf *f) { return f->log->channel; }
const zmt_eb_layout *layout(const zmt_logf *f) { return &chan(f)->eb_layout; }
u32 header_bytes(const zmt_logf *f) { return layout(f)->leading_bytes; }
u32 packet_bytes(const zmt_logf *f) { return layout(f)->packet_stride ? layout(f)->packet_stride : 1; }

zmt_logf_buf *cur(zmt_logf *f) { return &f->buf[f->cur_buffer]; }
bool empty(const zmt_logf_buf *b) { return b->addr.leb == ZMT_NO_LEB; }

// Pages of an LEB that the log writes.
u32 leb_pages(zamtrel_channel *ch, u16 leb) {
    u32 n = ch->geom.block_num_pages;
    if (ch->leb_info && leb < ch->leb_info_count &&
        (__atomic_load_n(&ch->leb_info[leb].flags, __ATOMIC_RELAXED) & ZMT_LEB_INFO_FOOTER_RESERVED))
        n = n > ch->geom.reserved_footer_pages ? n - ch->geom.reserved_footer_pages : 0;
    return n;
}

// The LEB after (or before) leb in the used chain, 0xFFFF for none.
u16 chain_link(zmt_log *log, u16 leb, u32 dir) {
    if (!log->lebs || leb >= log->chan_lebs)
        return ZMT_NO_LEB;
    zamtrel_spin_lock(&log->pool_lock);
    u16 n = dir == ZMT_LOGF_FORWARD ? log->lebs[leb].next : log->lebs[leb].prev;
    zamtrel_spin_unlock(&log->pool_lock);
    return n < log->chan_lebs ? n : (u16)ZMT_NO_LEB;
}

// The page after (or before) r in page order; crossing into another LEB
// uses up one boundary of the stop count.
zmt_paddr_rec step_page(zmt_logf *f, zmt_paddr_rec r, u32 dir) {
    zmt_paddr_rec none = {ZMT_NO_LEB, 0, 0};
    if (r.leb == ZMT_NO_LEB)
        return none;
    zamtrel_channel *ch = chan(f);
    if (dir == ZMT_LOGF_FORWARD && r.page + 1u < leb_pages(ch, r.leb))
        return {r.leb, (u16)(r.page + 1), 0};
    if (dir == ZMT_LOGF_BACKWARD && r.page > 0)
        return {r.leb, (u16)(r.page - 1), 0};
    if (f->stop_count == 0)
        return none;
    u16 n = chain_link(f->log, r.leb, dir);
    u32 pages = n == ZMT_NO_LEB ? 0 : leb_pages(ch, n);
    if (pages == 0)
        return none;
    if (f->stop_count != ZMT_LOGF_UNLIMITED)
        f->stop_count--;
    return {n, (u16)(dir == ZMT_LOGF_FORWARD ? 0 : pages - 1), 0};
}

void page_done(brevon_request *req) {
    zmt_logf_buf *b = static_cast<zmt_logf_buf *>(req->callback_arg);
    zamtrel_spin_lock_irqsave(&b->lock);
    b->result = req->status;
    b->ready = 1;
    zamtrel_condvar_broadcast(&b->cv);
    zamtrel_spin_unlock_irqrestore(&b->lock);
}

// A page that cannot be read is erased but for the pad that fails it
// (where parity cannot rebuild an erased pad). Thread context; allocates a
// page.
bool erased_but_one_pad(zamtrel_channel *ch, u16 leb, u32 page) {
    u32 n = zmt_page_capacity(ch, leb, (u16)page);
    u8 *p = n ? (u8 *)kzmt_vmalloc(n) : nullptr;
    if (!p)
        return false;
    bool erased = zmt_page_erased_but_one_pad(ch, leb, (u16)page, p) == 1;
    kzmt_vfree(p, n);
    return erased;
}

// A page of an LEB reads erased: every byte 0xFF, read whole (a written
// page may begin with bytes of 0xFF); or it is erased on every pad but one
// that fails. The second test comes first: it reads the page once as the
// media holds it, which spares an erased page with a failing pad the read
// retry's every attempt. Thread context; allocates a page.
bool page_erased(zamtrel_channel *ch, u16 leb, u32 page) {
    u32 n = zmt_page_capacity(ch, leb, (u16)page);
    u8 *p = n ? (u8 *)kzmt_vmalloc(n) : nullptr;
    if (!p)
        return false;
    bool erased = zmt_page_erased_but_one_pad(ch, leb, (u16)page, p) == 1;
    if (!erased) {
        erased = zmt_read_raw_sync(ch, zmt_nv_pack(leb, zmt_page_nv_offset(ch, leb, (u16)page), 0), p, n, 0) == 0;
        for (u32 i = 0; erased && i < n; i++)
            erased = p[i] == 0xFF;
    }
    kzmt_vfree(p, n);
    return erased;
}

// The pages of an LEB are numbered bank-fastest, each bank programs its
// own pages in order, and a bank runs ahead of the others by less than one
// page per bank. So when a power cut ends an LEB's writing at page p, no
// later page of p's bank was programmed, and of the other banks at most
// the pages before p + banks were. 1 when every page after p that the cut
// cannot have programmed reads erased, and at least one page after p
// exists; 0 when a page after p is written beyond them; -1 when p is in
// the LEB's last row (no page after it that a cut must have left erased).
int later_pages_erased(zmt_logf *f, u16 leb, u32 p) {
    zamtrel_channel *ch = chan(f);
    const u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    const u32 n = leb_pages(ch, leb);
    if (p + banks >= n)
        return -1;
    for (u32 q = p + 1; q < n; q++) {
        if (q < p + banks && q % banks != p % banks)
            continue;
        if (!page_erased(ch, leb, q))
            return 0;
    }
    return 1;
}

// The LEB the log may have been writing when the power failed: the last
// of the used chain, or (with more than one bank, whose pages run in
// parallel) the one before it.
bool writing_at_cut(zmt_logf *f, u16 leb) {
    u16 next = chain_link(f->log, leb, ZMT_LOGF_FORWARD);
    if (next == ZMT_NO_LEB)
        return true;
    return chan(f)->geom.banks > 1 && chain_link(f->log, next, ZMT_LOGF_FORWARD) == ZMT_NO_LEB;
}

// A power cut tears at most the pages the log was programming: the last
// written pages of an LEB, after which nothing more of it was programmed.
// A page that cannot be read is such a page when every later page of the
// LEB that the cut cannot have written reads erased (the LEB's writing
// ended there: a cut in this or an earlier session), or when it is in the
// LEB's last row and the LEB is the one the log was writing at this cut.
// Nothing in it was acknowledged, so it is where the LEB's data ends.
// Anywhere else an unreadable page is damage.
bool torn_by_cut(zmt_logf *f, const zmt_logf_buf *b) {
    int later = later_pages_erased(f, b->addr.leb, b->addr.page);
    if (later == 1)
        return true;
    return later < 0 && writing_at_cut(f, b->addr.leb);
}

// Where the entries of a buffer's page, walked from byte `from`, end: at
// the page's end or past it (the last one runs into the next page), or
// before it where they meet erased space (*last the opcode of the last
// entry before it). ~0u where an entry cannot be sized: the walk itself
// tells what is wrong there.
u32 entries_end(zmt_logf *f, const zmt_logf_buf *b, u32 from, u8 *last) {
    const u32 H = header_bytes(f), packet = packet_bytes(f);
    u32 o = from;
    *last = 0;
    while (o < b->size) {
        const u8 op = b->data[o];
        if (op == ZMT_OP_ERASED)
            return o;
        *last = op;
        u32 size = 0;
        if (op == 0xF7 || op == 0xF3) {
            const u32 in_leb = b->pos.position + o;
            size = packet - (in_leb >= H ? (in_leb - H) % packet : 0);
        } else if (zmt_logf_entry_size(f, op, &size) != 0 || size == 0) {
            return ~0u;
        }
        o += size;
    }
    return o;
}

// Every page the log programs is whole: a flush fills the rest of its
// page, and the card programs only pages it holds whole (a power cut loses
// the page buffers it has not programmed, but for a card whose power-cut
// flush programs them, which ends their data with its own fill). So a page
// whose entries, from byte `from` on, meet erased space before its end,
// with the rest of it erased and no power-cut fill before it, was torn by
// a power cut where the LEB's writing ended there: where no later page of
// it that the cut cannot have programmed is written. In the LEB's last row
// no later page tells, but a page cut short there does not hold the EB
// footer that closes an LEB at its end: its writing ended there whatever
// the log wrote after it (unlike an unreadable last page, which may be
// damage to a closed LEB), so every attach decides alike. On
// an LEB short of a pad the first half of a torn page can read clean while
// another power-on, with a pad dead, cannot read the page at all: taking
// such a page as unwritten, as an unreadable torn page is, makes every
// attach decide alike about it. Nothing in it was acknowledged. With
// `tail`, `from` is where an entry of the page before ends in this one,
// and erased space right there counts too. The byte where the entries
// end, or ~0u when the page is not such a page.
u32 torn_short(zmt_logf *f, const zmt_logf_buf *b, u32 from, bool tail) {
    u8 last = 0;
    const u32 o = entries_end(f, b, from, &last);
    if (o >= b->size || (o == from && !tail) || last == 0xF3)
        return ~0u;
    for (u32 i = o; i < b->size; i++)
        if (b->data[i] != 0xFF)
            return ~0u;
    return later_pages_erased(f, b->addr.leb, b->addr.page) != 0 ? o : ~0u;
}

// Takes a page's bytes from `from` on as unwritten: a torn page ends the
// LEB's data there.
void drop_torn(zmt_logf *f, zmt_logf_buf *b, u32 from) {
    kzmt_memset(b->data + from, 0xFF, b->size - from);
    f->torn_leb = b->addr.leb;
}

void tell_torn(zmt_logf *f, const zmt_logf_buf *b, u32 written) {
    kzmt_print(KZMT_INFO "%s: page %u of EB %u reads written only up to byte %u of %u: torn by a power cut, "
                         "taken as unwritten\n",
               zmt_log_device_name(f->log), (unsigned)b->addr.page, (unsigned)b->addr.leb, written, b->size);
}

// A forward walk standing in the current buffer's page for the first time:
// the page is checked from the position on (where the entry that ran into
// it ends, or where the first entry that starts in it begins) and, torn by
// a cut, taken as unwritten. 1 when it was torn and an entry of the page
// before ran into it (so that entry was not written whole either), 0
// otherwise.
int check_page(zmt_logf *f, zmt_logf_buf *b) {
    if (b->addr.leb == f->checked_page.leb && b->addr.page == f->checked_page.page)
        return 0;
    f->checked_page = b->addr;
    if (f->cur_offset >= b->size)
        return 0;
    const u32 floor = b->pos.position == 0 ? header_bytes(f) : 0;
    const bool tail = f->cur_offset > floor;
    const u32 o = torn_short(f, b, f->cur_offset, tail);
    if (o == ~0u)
        return 0;
    tell_torn(f, b, o);
    drop_torn(f, b, floor < f->cur_offset ? floor : f->cur_offset);
    return tail ? 1 : 0;
}

// A page whose program failed on one data pad: that pad reads erased while
// the others hold the page to its end. Such a page was programmed, not cut
// short by a power loss (a cut leaves only the first part of a page), so
// it is not where a cut ended its LEB's data. Where it cannot be read (another
// pad fails too) its data is lost to the media, and an earlier attach may
// have read it through parity and returned it: the attach must not take it
// as unwritten. Asked of a page that cannot be read. Thread context;
// allocates a page.
bool program_failed(zmt_logf *f, const zmt_logf_buf *b) {
    zamtrel_channel *ch = chan(f);
    u32 n = zmt_page_capacity(ch, b->addr.leb, b->addr.page);
    u8 *p = n ? (u8 *)kzmt_vmalloc(n) : nullptr;
    if (!p)
        return false;
    int pad = zmt_page_failed_program_pad(ch, b->addr.leb, b->addr.page, p);
    kzmt_vfree(p, n);
    if (pad < 0 || pad >= 32)
        return false;
    kzmt_print(KZMT_ERR "%s: page %u of EB %u was programmed without pad %d (its program failed) and cannot be "
                        "read: the EB is damaged\n",
               zmt_log_device_name(f->log), (unsigned)b->addr.page, (unsigned)b->addr.leb, pad);
    return true;
}

// Waits for the buffer's read; the request goes back to the pool once the
// completion path is done with it (its I/O context is marked done last).
s32 page_wait(zmt_logf *f, zmt_logf_buf *b) {
    zamtrel_spin_lock_irqsave(&b->lock);
    while (!b->ready)
        zamtrel_condvar_timedwait(&b->cv, &b->lock, 1000000);
    s32 rc = b->result;
    zamtrel_spin_unlock_irqrestore(&b->lock);
    if (b->ctx) {
        zmt_ioctx_wait(b->ctx);
        brevon_request_put(b->ctx->request);
        b->ctx = nullptr;
        if (rc == -ZMT_EUNCORRECTABLEECC && erased_but_one_pad(chan(f), b->addr.leb, b->addr.page)) {
            // Erased but for a failing pad that parity cannot rebuild: it
            // reads as an erased page reads where parity can.
            kzmt_memset(b->data, 0xFF, b->size);
            b->result = rc = 0;
        } else if (rc == -ZMT_EUNCORRECTABLEECC && program_failed(f, b)) {
            // Told above: not a page a cut tore.
        } else if (rc == -ZMT_EUNCORRECTABLEECC && !torn_by_cut(f, b)) {
            kzmt_print(KZMT_ERR "%s: page %u of EB %u cannot be read and is not where a power cut ended the EB's "
                                "data: the EB is damaged\n",
                       zmt_log_device_name(f->log), (unsigned)b->addr.page, (unsigned)b->addr.leb);
        } else if (rc == -ZMT_EUNCORRECTABLEECC) {
            // The header area of an LEB is programmed with its first page:
            // a torn first page keeps the header it was opened with.
            u32 keep = b->pos.position == 0 && header_bytes(f) <= b->size ? header_bytes(f) : 0;
            if (keep && zmt_read_raw_sync(chan(f), zmt_nv_pack(b->addr.leb, 0, 0), b->data, keep, 0) != 0)
                return rc;
            kzmt_print(KZMT_INFO "%s: page %u of EB %u unreadable at the end of its data, taken as unwritten\n",
                       zmt_log_device_name(f->log), (unsigned)b->addr.page, (unsigned)b->addr.leb);
            kzmt_memset(b->data + keep, 0xFF, b->size - keep);
            b->result = rc = 0;
        }
    }
    return rc;
}

// Starts the read of one page into buffer b; an address of LEB 0xFFFF
// leaves the buffer empty (the end of the log).
int page_read(zmt_logf *f, zmt_logf_buf *b, zmt_paddr_rec r) {
    page_wait(f, b);
    // A page read again holds its media bytes again: it is checked again.
    if (r.leb == f->checked_page.leb && r.page == f->checked_page.page)
        f->checked_page = {ZMT_NO_LEB, 0, 0};
    b->result = -2;
    b->addr = r;
    b->size = 0;
    b->pos = {0, ZMT_NO_LEB, 0};
    b->ready = 1;
    if (r.leb == ZMT_NO_LEB)
        return 0;
    zamtrel_channel *ch = chan(f);
    u32 cap = 0;
    zmt_paddr_to_nv_addr(ch, zmt_paddr_rec_pack(&r), &b->pos, &cap);
    b->size = cap < f->page_bytes ? cap : f->page_bytes;
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx) {
        b->result = -EIO;
        return -EIO;
    }
    brevon_request *req = ctx->request;
    req->type = BREVON_REQ_READ;
    req->offset = b->pos.position;
    req->leb = r.leb;
    req->addr_high = 0;
    req->length = b->size;
    req->data_op = BREVON_OP_RAW_DATA;
    if (kzmt_sgl_map_bytes(req->sgl, b->data, b->size) != 0) {
        brevon_request_put(req);
        b->result = -EFAULT;
        return -EFAULT;
    }
    req->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
    req->callback = page_done;
    req->callback_arg = b;
    b->ctx = ctx;
    zamtrel_spin_lock_irqsave(&b->lock);
    b->ready = 0;
    zamtrel_spin_unlock_irqrestore(&b->lock);
    brevon_submit_request(req);
    return 0;
}

// Reads four pages from r on in the reader's direction; buffer 0 current.
void fill(zmt_logf *f, zmt_paddr_rec r) {
    f->cur_buffer = 0;
    for (u32 i = 0; i < ZMT_LOGF_BUFFERS; i++) {
        page_read(f, &f->buf[i], r);
        r = step_page(f, r, f->direction);
    }
}

void wait_all(zmt_logf *f) {
    for (u32 i = 0; i < ZMT_LOGF_BUFFERS; i++)
        if (f->buf[i].data)
            page_wait(f, &f->buf[i]);
}

// Refills buffer b with the page after the last one in flight and makes
// the next buffer current.
void rotate(zmt_logf *f) {
    zmt_paddr_rec last = f->buf[(f->cur_buffer + ZMT_LOGF_BUFFERS - 1) % ZMT_LOGF_BUFFERS].addr;
    page_read(f, cur(f), step_page(f, last, f->direction));
    f->cur_buffer = (f->cur_buffer + 1) % ZMT_LOGF_BUFFERS;
}

void maybe_yield(zmt_logf *f) {
    u64 now = zamtrel_getmicrotime();
    if (now - f->last_yield > kYieldUsecs) {
        zamtrel_schedule_yield();
        f->last_yield = now;
    }
}

// The end of the data of a buffer's page for a backward walk: the last
// page of an LEB ends with its packet area, so the trailer is never read
// backwards.
u32 backward_end(zmt_logf *f, const zmt_logf_buf *b) {
    if (b->addr.page + 1u < leb_pages(chan(f), b->addr.leb))
        return b->size;
    u32 e = zmt_leb_packet_end(chan(f), b->addr.leb);
    return e > b->pos.position ? (e - b->pos.position < b->size ? e - b->pos.position : b->size) : 0;
}

int move_forward(zmt_logf *f, u32 n) {
    f->cur_offset += n;
    for (;;) {
        zmt_logf_buf *b = cur(f);
        if (empty(b) || f->cur_offset < b->size)
            break;
        s32 rc = page_wait(f, b);
        if (rc < 0)
            return rc;
        f->cur_offset -= b->size;
        rotate(f);
    }
    maybe_yield(f);
    return 0;
}

int move_backward(zmt_logf *f, u32 n) {
    u32 H = header_bytes(f);
    while (n > 0) {
        zmt_logf_buf *b = cur(f);
        if (empty(b))
            return -2;
        u32 floor = b->addr.page == 0 ? H : 0;
        if (f->cur_offset >= floor + n) {
            f->cur_offset -= n;
            break;
        }
        if (f->cur_offset > floor) {
            n -= f->cur_offset - floor;
            f->cur_offset = floor;
        }
        rotate(f);
        zmt_logf_buf *nb = cur(f);
        s32 rc = page_wait(f, nb);
        if (empty(nb))
            return -2;
        if (rc < 0)
            return rc;
        f->cur_offset = backward_end(f, nb);
    }
    maybe_yield(f);
    return 0;
}

int move(zmt_logf *f, u32 n) {
    return f->direction == ZMT_LOGF_FORWARD ? move_forward(f, n) : move_backward(f, n);
}

// At byte 0 of an LEB: the erase-block header must open it (behind the
// MAC header chunk); the position then goes to the first entry after the
// header area.
int opener_check(zmt_logf *f) {
    zmt_logf_buf *b = cur(f);
    if (empty(b) || b->pos.position + f->cur_offset != 0)
        return 0;
    u32 H = header_bytes(f);
    u32 chunk = chan(f)->geom.ecc_chunk_size;
    u32 at = chunk < H ? chunk : 0;
    u16 leb = b->addr.leb;
    int rc = move_forward(f, at);
    const u8 *p = nullptr;
    if (rc == 0)
        rc = zmt_logf_peek(f, &p);
    if (rc == 0 && *p != ZMT_OP_EB_OPENER) {
        kzmt_print(KZMT_ERR "%s: Discovered invalid open for erase block %d\n", zmt_log_device_name(f->log),
                   (int)leb);
        return -EINVAL;
    }
    if (rc)
        return rc;
    return move_forward(f, H - at);
}

int begin(zmt_logf *f, int has_pos, zmt_nv_addr pos, u32 dir, u32 stop) {
    wait_all(f);
    f->direction = dir;
    f->stop_count = stop;
    f->error_count = 0;
    f->cur_buffer = 0;
    f->cur_offset = 0;
    f->checked_page = {ZMT_NO_LEB, 0, 0};
    f->torn_leb = ZMT_NO_LEB;
    zmt_paddr_rec r = {ZMT_NO_LEB, 0, 0};
    if (has_pos) {
        zmt_nv_addr_to_paddr(chan(f), pos, &r);
        f->cur_offset = r.offset;
        r.offset = 0;
    } else {
        zamtrel_spin_lock(&f->log->pool_lock);
        r.leb = f->log->oldest_leb;
        zamtrel_spin_unlock(&f->log->pool_lock);
    }
    fill(f, r);
    if (r.leb == ZMT_NO_LEB)
        return -2;
    return page_wait(f, &f->buf[0]);
}

u16 nv_leb(zmt_nv_addr a) { return (u16)(a >> 32); }

}  // namespace

bool zmt_logf_page_erased(zamtrel_channel *ch, u16 leb, u32 page) { return page_erased(ch, leb, page); }

int zmt_logf_entry_size(zmt_logf *f, u8 op, u32 *size) {
    *size = 0;
    if (op == ZMT_OP_EB_OPENER)
        return -EINVAL;
    const zmt_eb_layout *l = layout(f);
    zmt_entry_sizes s = {l->leading_bytes, l->trailing_bytes, packet_bytes(f),
                         l->packet_stride > l->packet_bytes ? l->packet_stride - l->packet_bytes : 0};
    return zmt_entry_size(op, &s, size);
}

int zmt_logf_init(zmt_logf *f, zmt_log *log) {
    kzmt_memset(f, 0, sizeof(*f));
    f->log = log;
    f->checked_page = {ZMT_NO_LEB, 0, 0};
    f->torn_leb = ZMT_NO_LEB;
    f->page_bytes = log->channel->geom.page_size;
    for (u32 i = 0; i < ZMT_LOGF_BUFFERS; i++) {
        zmt_logf_buf *b = &f->buf[i];
        b->data = (u8 *)kzmt_vmalloc(f->page_bytes ? f->page_bytes : 8);
        if (!b->data) {
            zmt_logf_destroy(f);
            return -ENOMEM;
        }
        zamtrel_init_spin(&b->lock, "zmt_logf_lk");
        zamtrel_condvar_init(&b->cv, "zmt_logf_cv");
        b->addr = {ZMT_NO_LEB, ZMT_NO_LEB, 0};
        b->pos = {0, ZMT_NO_LEB, 0};
        b->result = -1;
        b->ready = 1;
    }
    f->last_yield = zamtrel_getmicrotime();
    return 0;
}

int zmt_logf_destroy(zmt_logf *f) {
    wait_all(f);
    for (u32 i = 0; i < ZMT_LOGF_BUFFERS; i++) {
        zmt_logf_buf *b = &f->buf[i];
        if (!b->data)
            continue;
        kzmt_vfree(b->data, f->page_bytes);
        b->data = nullptr;
        zamtrel_condvar_destroy(&b->cv);
        zamtrel_destroy_spin(&b->lock);
    }
    return 0;
}

int zmt_log_file_begin(zmt_logf *f, int has_pos, zmt_nv_addr pos, u32 direction) {
    return begin(f, has_pos, pos, direction, ZMT_LOGF_UNLIMITED);
}

int zmt_log_file_begin_stop(zmt_logf *f, zmt_nv_addr pos, u32 stop_count) {
    return begin(f, 1, pos, ZMT_LOGF_FORWARD, stop_count);
}

zmt_nv_addr zmt_logf_position(const zmt_logf *f) {
    const zmt_logf_buf *b = &f->buf[f->cur_buffer];
    if (b->addr.leb == ZMT_NO_LEB)
        return zmt_nv_pack(ZMT_NO_LEB, 0, 0);
    return zmt_nv_pack(b->addr.leb, b->pos.position + f->cur_offset, 0);
}

int zmt_logf_peek(zmt_logf *f, const u8 **p) {
    zmt_logf_buf *b = cur(f);
    s32 rc = page_wait(f, b);
    if (empty(b))
        return -2;
    if (rc < 0) {
        f->error_count++;
        return rc;
    }
    if (f->cur_offset >= b->size)
        return -2;
    *p = b->data + f->cur_offset;
    return 0;
}

int zmt_logf_peek_opcode(zmt_logf *f, u8 *op) {
    const u8 *p = nullptr;
    int rc = zmt_logf_peek(f, &p);
    if (rc)
        return rc;
    u8 o = *p;
    if (zmt_op_is_data(o))
        o = ZMT_OP_DATA;
    else if (zmt_op_is_system(o))
        o = ZMT_OP_SYSTEM;
    *op = o;
    return 0;
}

int zmt_logf_advance(zmt_logf *f, u32 n) {
    u8 before = 0;
    int rc = zmt_logf_peek_opcode(f, &before);
    if (rc)
        return rc;
    rc = move(f, n);
    if (rc)
        return rc;
    u8 after = 0;
    if (f->direction == ZMT_LOGF_FORWARD && zmt_logf_peek_opcode(f, &after) == 0 && before != ZMT_OP_ERASED &&
        after == ZMT_OP_ERASED)
        f->last_opcode = before;
    return 0;
}

int zmt_logf_rewind(zmt_logf *f, u32 n) {
    if (n <= f->cur_offset) {
        f->cur_offset -= n;
        return 0;
    }
    zmt_logf_buf *b = cur(f);
    if (empty(b))
        return -2;
    n -= f->cur_offset;
    zamtrel_channel *ch = chan(f);
    zmt_paddr_rec r = b->addr;
    u32 offset = 0;
    for (;;) {
        r = step_page(f, r, ZMT_LOGF_BACKWARD);
        if (r.leb == ZMT_NO_LEB)
            return -2;
        u32 cap = zmt_page_capacity(ch, r.leb, r.page);
        if (n <= cap) {
            offset = cap - n;
            break;
        }
        n -= cap;
    }
    wait_all(f);
    fill(f, r);
    f->cur_offset = offset;
    s32 rc = page_wait(f, &f->buf[0]);
    if (rc < 0) {
        f->error_count++;
        return rc;
    }
    return 0;
}

int zmt_logf_copy_out(zmt_logf *f, void *dst, u32 n) {
    zmt_logf_buf *b = cur(f);
    u8 *out = static_cast<u8 *>(dst);
    s32 rc = page_wait(f, b);
    if (rc == 0 && empty(b))
        rc = -2;
    if (rc == 0 && f->cur_offset > b->size)
        rc = -EINVAL;
    if (rc == 0) {
        u32 k = b->size - f->cur_offset;
        if (k > n)
            k = n;
        kzmt_memcpy(out, b->data + f->cur_offset, k);
        u32 rest = n - k;
        if (rest && f->direction == ZMT_LOGF_FORWARD) {
            zmt_logf_buf *nb = &f->buf[(f->cur_buffer + 1) % ZMT_LOGF_BUFFERS];
            rc = page_wait(f, nb);
            if (rc == 0 && empty(nb))
                rc = -2;
            if (rc == 0 && rest > nb->size)
                rc = -EINVAL;
            if (rc == 0)
                kzmt_memcpy(out + k, nb->data, rest);
        } else if (rest) {
            // A backward walk has reused the later page: read the rest again.
            u8 bounce[64];
            u32 len = (rest + 7) & ~7u;
            rc = len <= sizeof(bounce)
                     ? zmt_read_raw_sync(chan(f), zmt_nv_pack(b->addr.leb, b->pos.position + b->size, 0), bounce,
                                         len, 0)
                     : -EINVAL;
            if (rc == 0)
                kzmt_memcpy(out + k, bounce, rest);
        }
    }
    if (rc) {
        kzmt_snprintf(f->position_text, sizeof(f->position_text), "%d:%d+%d (%d)", (int)(s16)b->addr.leb,
                  (int)b->addr.page, (int)f->cur_offset, (int)(f->cur_offset + b->pos.position));
        kzmt_print(KZMT_ERR "%s: log file copy out failed at %s with error %d\n", zmt_log_device_name(f->log),
                   f->position_text, rc);
    }
    return rc;
}

int zmt_logf_skip_entry(zmt_logf *f, u8 op) {
    u32 size = 0;
    if (zmt_logf_entry_size(f, op, &size) != 0) {
        zmt_nv_addr a = zmt_logf_position(f);
        kzmt_print(KZMT_ERR "%s: unknown entry 0x%x seen in log @%d+%d\n", zmt_log_device_name(f->log), (unsigned)op,
                   (int)nv_leb(a), (int)(u32)a);
        return -EINVAL;
    }
    return zmt_logf_advance(f, size);
}

u64 zmt_logf_read_lba(zmt_logf *f) {
    u8 h[8];
    if (zmt_logf_copy_out(f, h, sizeof(h)) != 0)
        return ~0ull;
    return zmt_packet_header_get(h).lba;
}

int zmt_log_get_next_entry(zmt_logf *f, u8 *opcode, zmt_nv_addr *pos) {
    *opcode = ZMT_OP_ERASED;
    if (f->error_count)
        return -EIO;
    if (empty(cur(f)))
        return -2;
    u32 H = header_bytes(f);
    u32 packet = packet_bytes(f);
    for (;;) {
        int rc = opener_check(f);
        if (rc)
            return rc;
        u8 op = 0;
        rc = zmt_logf_peek_opcode(f, &op);
        if (rc)
            return rc;
        zmt_logf_buf *b = cur(f);
        const bool forward = f->direction == ZMT_LOGF_FORWARD;
        // The first entry that starts in a page: was it programmed whole?
        if (forward && (b->addr.leb != f->checked_page.leb || b->addr.page != f->checked_page.page)) {
            const u8 at = b->data[f->cur_offset];
            check_page(f, b);
            if (b->data[f->cur_offset] != at)
                continue;
        }
        if (op == ZMT_OP_ERASED) {
            // Erased space ends an LEB's data only where a power cut or a
            // detach can have ended its writing: nothing the cut cannot
            // have left unwritten follows it (a torn page found so already).
            if (forward && f->torn_leb != b->addr.leb && later_pages_erased(f, b->addr.leb, b->addr.page) == 0) {
                kzmt_print(KZMT_ERR "%s: EB %u reads erased from %d+%d on, but later pages of it are written: the EB "
                                    "is damaged\n",
                           zmt_log_device_name(f->log), (unsigned)b->addr.leb, (int)b->addr.leb,
                           (int)(b->pos.position + f->cur_offset));
                f->error_count++;
                return -EIO;
            }
            if (f->stop_count == 0)
                return -2;
            if (f->stop_count != ZMT_LOGF_UNLIMITED)
                f->stop_count--;
            u16 n = chain_link(f->log, b->addr.leb, f->direction);
            if (n == ZMT_NO_LEB)
                return -2;
            wait_all(f);
            u32 pages = leb_pages(chan(f), n);
            fill(f, {n, (u16)(f->direction == ZMT_LOGF_FORWARD || pages == 0 ? 0 : pages - 1), 0});
            f->cur_offset = 0;
            s32 w = page_wait(f, &f->buf[0]);
            if (w < 0) {
                f->error_count++;
                return w;
            }
            continue;
        }
        if (op == 0xF7 || op == 0xF3) {
            u32 in_leb = b->pos.position + f->cur_offset;
            u32 skip = packet - (in_leb >= H ? (in_leb - H) % packet : 0);
            u32 left = b->size - f->cur_offset;
            if (left < skip)
                skip = left;
            if (skip == 0) {
                kzmt_print(KZMT_ERR "skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d paddr: %d,%d,%d size: %d\n",
                           (int)packet, (int)left, (int)b->addr.leb, (int)in_leb, (int)b->addr.leb,
                           (int)b->addr.page, (int)f->cur_offset, (int)b->size);
                return -EINVAL;
            }
            rc = zmt_logf_advance(f, skip);
            if (rc)
                return rc;
            continue;
        }
        // An entry that runs into the next page of its LEB was programmed
        // with that page: where that page was torn, neither was written.
        u32 size = 0;
        zmt_logf_buf *nb = &f->buf[(f->cur_buffer + 1) % ZMT_LOGF_BUFFERS];
        if (forward && zmt_logf_entry_size(f, b->data[f->cur_offset], &size) == 0 &&
            f->cur_offset + size > b->size && nb->addr.leb == b->addr.leb && page_wait(f, nb) == 0 &&
            f->cur_offset + size - b->size < nb->size) {
            const u32 o = torn_short(f, nb, f->cur_offset + size - b->size, true);
            if (o != ~0u) {
                tell_torn(f, nb, o);
                f->checked_page = nb->addr;
                drop_torn(f, nb, 0);
                drop_torn(f, b, f->cur_offset);
                continue;
            }
        }
        *opcode = b->data[f->cur_offset];
        *pos = zmt_logf_position(f);
        return 0;
    }
}

int zmt_logf_find_checkpoint(zmt_logf *f, u16 leb, zmt_nv_addr *pos) {
    u32 H = header_bytes(f);
    while (leb != ZMT_NO_LEB) {
        int rc = zmt_log_file_begin_stop(f, zmt_nv_pack(leb, H, 0), 0);
        if (rc && rc != -2)
            return rc;
        // The newest note of the LEB: an older one would end a rebuild
        // before the data written between the two checkpoints.
        bool data = false, found = false;
        while (rc == 0) {
            u8 op;
            zmt_nv_addr at;
            rc = zmt_log_get_next_entry(f, &op, &at);
            if (rc)
                break;
            if (op == ZMT_OP_CHECKPOINT) {
                *pos = at;
                found = true;
            }
            if (zmt_entry_kind_of(op) == ZMT_ENTRY_DATA)
                data = true;
            rc = zmt_logf_skip_entry(f, op);
        }
        // What follows the newest note (a checkpoint cut short) may be torn.
        if (found)
            return 0;
        if (rc != -2)
            return rc;
        if (data)
            return -2;
        leb = chain_link(f->log, leb, ZMT_LOGF_BACKWARD);
    }
    return -2;
}

int zmt_logf_tail_state(zmt_logf *f, zmt_nv_addr *pos, u8 *note, u8 *last_op, u32 *state) {
    *state = ZMT_TAIL_NOTHING;
    *pos = zmt_nv_pack(ZMT_NO_LEB, 0, 0);
    zmt_log *log = f->log;
    zamtrel_spin_lock(&log->pool_lock);
    u16 leb = log->append_leb, oldest = log->oldest_leb;
    zamtrel_spin_unlock(&log->pool_lock);
    if (leb == ZMT_NO_LEB)
        return -2;
    u32 H = header_bytes(f);
    int rc = zmt_log_file_begin(f, 1, zmt_nv_pack(leb, H, 0), ZMT_LOGF_FORWARD);
    if (rc)
        return rc;
    u32 st = ZMT_TAIL_NOTHING;
    for (;;) {
        u8 op = 0;
        zmt_nv_addr at = 0;
        rc = zmt_log_get_next_entry(f, &op, &at);
        if (rc && rc != -2)
            break;
        // Data does not end the walk: a checkpoint and a shut-down note
        // after it in the same LEB still make the end clean.
        if (rc == 0 && nv_leb(at) == ZMT_NO_LEB)
            break;
        if (rc == -2 || nv_leb(at) != leb) {
            if (leb == oldest || st != ZMT_TAIL_NOTHING)
                break;
            if (f->stop_count == 0) {
                *pos = zmt_nv_pack(ZMT_NO_LEB, (u32)*pos, 0);
                break;
            }
            leb = chain_link(log, leb, ZMT_LOGF_BACKWARD);
            if (leb == ZMT_NO_LEB)
                break;
            rc = zmt_log_file_begin_stop(f, zmt_nv_pack(leb, H, 0), 0);
            if (rc)
                break;
            continue;
        }
        *last_op = op;
        zmt_entry_kind k = zmt_entry_kind_of(op);
        if (op == ZMT_OP_SHUTDOWN) {
            st = ZMT_TAIL_SHUTDOWN;
            *pos = at;
        } else if (op == ZMT_OP_CHECKPOINT || op == ZMT_OP_MD_HEADER || op == ZMT_OP_MD_BLOCK) {
            st = ZMT_TAIL_CHECKPOINT;
            *pos = at;
        } else if (k == ZMT_ENTRY_DATA) {
            st = ZMT_TAIL_DATA;
            *pos = at;
        } else if (k == ZMT_ENTRY_SYSTEM) {
            u64 lba = zmt_logf_read_lba(f);
            if (st == ZMT_TAIL_SHUTDOWN) {
                if (lba < ZMT_SYS_LBA_INDEX || lba >= ZMT_SYS_LBA_INDEX_END)
                    st = ZMT_TAIL_DATA;
                else
                    *last_op = ZMT_OP_SHUTDOWN;
            } else if (st == ZMT_TAIL_FORMAT) {
                if (lba < ZMT_SYS_LBA_INDEX || lba >= ZMT_SYS_LBA_INDEX_END)
                    st = ZMT_TAIL_DATA;
                else
                    *last_op = ZMT_OP_FORMAT_NOTE;
            } else {
                st = ZMT_TAIL_SYSTEM;
            }
        } else if (op == ZMT_OP_EB_FOOTER && st == ZMT_TAIL_SHUTDOWN) {
            *last_op = ZMT_OP_SHUTDOWN;
        } else if (op == ZMT_OP_FORMAT_NOTE) {
            st = ZMT_TAIL_FORMAT;
            *pos = at;
        }
        rc = zmt_logf_skip_entry(f, op);
        if (rc)
            break;
    }
    *state = st;
    if (st != ZMT_TAIL_SHUTDOWN)
        return rc;
    rc = zmt_log_file_begin(f, 1, *pos, ZMT_LOGF_FORWARD);
    if (rc == 0)
        rc = zmt_logf_copy_out(f, note, ZMT_LOGF_NOTE_BYTES);
    return rc;
}

int zmt_logf_check_entered_page(zmt_logf *f) {
    zmt_logf_buf *b = cur(f);
    if (f->direction != ZMT_LOGF_FORWARD || empty(b) || page_wait(f, b) != 0)
        return 0;
    return check_page(f, b);
}

bool zmt_logf_at_end(const zmt_logf *f) { return f->last_opcode != 0; }

void zmt_logf_dump(zmt_logf *f) {
    kzmt_print(KZMT_INFO "log_file:  dir %d stop_count: %d\n", (int)f->direction, (int)f->stop_count);
    kzmt_print(KZMT_INFO "log_file:  error_count: %d\n", (int)f->error_count);
    kzmt_print(KZMT_INFO "log_file:  last opcode: %d\n", (int)f->last_opcode);
    kzmt_print(KZMT_INFO "log_file:  cur_offset: %d cur_buffer: %d\n", (int)f->cur_offset, (int)f->cur_buffer);
    for (u32 i = 0; i < ZMT_LOGF_BUFFERS; i++) {
        zmt_logf_buf *b = &f->buf[i];
        kzmt_print(KZMT_INFO "log_file: buffer %d: base: %p paddr: %d:%d+%d naddr: %d+%d size: %d ready: %d\n",
                   (int)i, (void *)b->data, (int)b->addr.leb, (int)b->addr.page, (int)b->addr.offset, (int)b->pos.leb,
                   (int)b->pos.position, (int)b->size, (int)b->ready);
    }
    zmt_logf_buf *b = cur(f);
    if (empty(b) || !b->ready || b->size == 0)
        return;
    auto line = [&](u32 at, bool mark) {
        const u8 *p = b->data + at;
        kzmt_print(KZMT_ERR "%6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n", (int)at,
                   mark ? "***" : "   ", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    };
    u32 at = f->cur_offset & ~7u;
    u32 from = at > 2048 ? at - 2048 : 0;
    u32 to = at + 2048 < b->size ? at + 2048 : b->size & ~7u;
    if (from > 0) {
        kzmt_print(KZMT_ERR "Page beginning:\n");
        for (u32 o = 0; o < 32 && o + 8 <= b->size; o += 8)
            line(o, false);
    }
    for (u32 o = from; o + 8 <= to; o += 8) {
        line(o, o == at);
        if (o % 1024)
            kzmt_msleep(1);
    }
    kzmt_msleep(10);
    if (to < (b->size & ~7u)) {
        kzmt_print(KZMT_ERR "Page end:\n");
        for (u32 o = (b->size & ~7u) - 32; o + 8 <= b->size; o += 8)
            line(o, false);
    }
}
