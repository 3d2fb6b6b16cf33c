// Raw media requests and geometry questions on one channel.
#include "zmc_ll.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zamtrel/zmt_ioctl.h>

namespace {

// Builds raw erase, program, read, append and barrier requests for a channel, and answers geometry
// questions that turn page numbers into offsets and capacities. Requests go through send_request,
// which places the data behind the record, issues the command and leaves the completion in the
// channel; uzmc_ll_prepare_page_read instead uses the caller's record directly. Page-based
// routines query the geometry first. All ones serves both as the "no answer" value of 32-bit
// geometry results and as the default read mask. The pad-list parser at the end sends nothing and
// fills a bitmap from text.
constexpr uint32_t k_all = 0xFFFFFFFFu;
// Derived from the driver's bitmap field, so the limit used by the pad-list parser follows the
// record if its size changes.
constexpr uint32_t k_pad_bits = sizeof(zamtrel_ioctl_pad_mask::bits) * 8;

int fd_of(const zmc_channel* ch) { return ch->record->fd; }

// Sets four fields and clears none, so the remaining ones must already hold what should be sent:
// send_request supplies a zeroed block for that.
void fill(zamtrel_user_ll_request* rec, const zmc_channel* ch, uint32_t type, uint32_t mode, uint32_t op)
{
    rec->channel = ch->channel;
    rec->type = type;
    rec->mode = mode;
    rec->op = op;
}

// A read's common fields: its kind of read, the page word, the LEB and the
// high address bits, the length and the masks.
void fill_read(zamtrel_user_ll_request* rec, const zmc_channel* ch, uint32_t op, uint32_t page_word,
               uint32_t address, uint32_t length, uint32_t mask1 = k_all, uint32_t mask2 = k_all)
{
    fill(rec, ch, ZMC_LL_READ, 3, op);
    rec->page = page_word;
    // Splits one 32-bit word over two fields: 0x00030012 gives LEB 0x0012 and high bits 0x0003.
    // Callers that pass a plain 16-bit LEB number therefore send high bits of 0.
    rec->leb = static_cast<uint16_t>(address & 0xFFFF);
    rec->addr_high = static_cast<uint16_t>(address >> 16);
    rec->length = length;
    rec->mask1 = mask1;
    rec->mask2 = mask2;
}

// One request: the record with `length` data bytes after it in one block;
// `in` (when given) is copied after the record before the request, and the
// bytes after it are copied to `out` (when given) afterwards, whatever the
// result. `shape` fills the record's fields.
template <class Shape>
int send_request(zmc_channel* ch, uint32_t length, const void* in, void* out, Shape&& shape)
{
    // The record and its data in one block: a length the block cannot
    // hold (a 32-bit size) is refused before anything is sent.
    if (size_t{length} > SIZE_MAX - sizeof(zamtrel_user_ll_request))
        return -(errno = EINVAL);
    const size_t bytes = sizeof(zamtrel_user_ll_request) + size_t{length};
    // Zeroed memory matters twice: fields that shape does not set go out as 0, and data bytes the
    // driver does not write reach the caller as 0 rather than as leftover heap content.
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (block == nullptr)
        return ENOMEM;
    auto* rec = reinterpret_cast<zamtrel_user_ll_request*>(block);
    // Without an input buffer but with a length, the data area stays zero and is sent like that;
    // this is also the normal case for reads, which fill it on return.
    if (in != nullptr && length != 0)
        std::memcpy(block + sizeof *rec, in, length);
    shape(rec);
    errno = 0;
    const int r = uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_LL_REQUEST, rec);
    // Taken right after the command, since freeing the block may change errno; it is restored just
    // before returning.
    const int saved = errno;
    // Stored after failed commands too, and overwritten by the next request on the same channel,
    // so a caller must read the completion before sending another. It must be copied before the
    // block is freed.
    std::memcpy(ch->completion, rec->completion, sizeof ch->completion);
    if (out != nullptr && length != 0)
        std::memcpy(out, block + sizeof *rec, length);
    std::free(block);
    errno = saved;
    return r;
}

}  // namespace

// ---- geometry ---------------------------------------------------------------------

int uzmc_geom_page_info(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t* capacity, uint32_t* offset)
{
    zamtrel_ioctl_geom_page_info rec{};
    rec.leb = leb;
    rec.page = page;
    // Preset to all ones so that a field the driver leaves unwritten reads as "no answer" and not
    // as offset or capacity 0.
    rec.capacity = rec.nv_offset = rec.raw_capacity = k_all;
    const int r = uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_GEOM_PAGE_INFO, &rec);
    // On failure the caller gets all ones whatever the record holds, so callers that drop the
    // result can still test the value itself.
    if (capacity != nullptr)
        *capacity = r < 0 ? k_all : rec.capacity;
    if (offset != nullptr)
        *offset = r < 0 ? k_all : rec.nv_offset;
    return r;
}

// Drops the command's result; all ones is the sign of failure that callers must test for.
// uzmc_geom_page_capacity follows the same rule.
uint32_t uzmc_geom_page_offset(zmc_channel* ch, uint16_t leb, uint16_t page)
{
    uint32_t offset = k_all;
    (void)uzmc_geom_page_info(ch, leb, page, nullptr, &offset);
    return offset;
}

uint32_t uzmc_geom_page_capacity(zmc_channel* ch, uint16_t leb, uint16_t page)
{
    uint32_t capacity = k_all;
    (void)uzmc_geom_page_info(ch, leb, page, &capacity, nullptr);
    return capacity;
}

// Narrows the result to 0 or -1: a positive answer counts as success. On failure the outputs keep
// their old values, unlike in uzmc_geom_page_info, so the two wrappers below return their own
// marker.
int uzmc_geom_leb_info(zmc_channel* ch, uint16_t leb, uint16_t* pages, uint32_t* usable, uint32_t* third)
{
    zamtrel_ioctl_geom_leb_info rec{};
    rec.leb = leb;
    if (uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_GEOM_LEB_INFO, &rec) < 0)
        return -1;
    if (pages != nullptr)
        *pages = rec.pages;
    if (usable != nullptr)
        *usable = rec.capacity;
    if (third != nullptr)
        *third = rec.raw_capacity;
    return 0;
}

// Failure is reported as 0xFFFF, the 16-bit counterpart of the all-ones value used by the other
// queries.
uint16_t uzmc_geom_leb_page_count(zmc_channel* ch, uint16_t leb)
{
    uint16_t pages = 0xFFFF;
    return uzmc_geom_leb_info(ch, leb, &pages, nullptr, nullptr) == 0 ? pages : 0xFFFF;
}

uint32_t uzmc_geom_leb_capacity(zmc_channel* ch, uint16_t leb)
{
    uint32_t usable = k_all;
    return uzmc_geom_leb_info(ch, leb, nullptr, &usable, nullptr) == 0 ? usable : k_all;
}

namespace {

bool packet_info(zmc_channel* ch, uint16_t leb, uint32_t address, uint32_t selector,
                 zamtrel_ioctl_geom_packet_info* rec)
{
    *rec = {};
    rec->chip_arg = selector;
    // The LEB goes into bits 32 to 47 above the 32-bit address: LEB 2 with address 0x1000 becomes
    // 0x0000000200001000. Both are widened before the shift, which would otherwise exceed their
    // width.
    rec->nv_addr = uint64_t{address} | (uint64_t{leb} << 32);
    return uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_GEOM_PACKET_INFO, rec) >= 0;
}

}  // namespace

// Uses selector 0 and returns the pad offset; the variant with a selector issues the same query
// but returns the chip field. Both give all ones on failure.
uint32_t uzmc_geom_packet_info(zmc_channel* ch, uint16_t leb, uint32_t address)
{
    zamtrel_ioctl_geom_packet_info rec;
    return packet_info(ch, leb, address, 0, &rec) ? rec.pad_offset : k_all;
}

uint32_t uzmc_geom_packet_info_sel(zmc_channel* ch, uint16_t leb, uint32_t address, uint32_t selector)
{
    zamtrel_ioctl_geom_packet_info rec;
    return packet_info(ch, leb, address, selector, &rec) ? rec.chip : k_all;
}

int uzmc_geom_convert_addr(zmc_channel* ch, uint32_t value, uint32_t value2, zmc_converted_addr* out)
{
    zamtrel_ioctl_geom_convert_addr rec{};
    // From form 1 (linear) to form 2 (packed).
    rec.control = 1u | (2u << 16);
    // value2 supplies the upper half in two 16-bit pieces: a value of 0x1000 with a value2 of
    // 0x00050002 gives 0x0005000200001000.
    rec.nv_addr = uint64_t{value} | (uint64_t{value2 & 0xFFFFu} << 32) | (uint64_t{value2 >> 16} << 48);
    const int r = uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, &rec);
    // The packed form holds LEB, page and offset from the low end up: 0x0000020000070003 gives LEB
    // 3, page 7, offset 0x200. The fields are stored whatever the result, so check it before using
    // them.
    out->leb = static_cast<uint16_t>(rec.paddr & 0xFFFF);
    out->page = static_cast<uint16_t>((rec.paddr >> 16) & 0xFFFF);
    out->offset = static_cast<uint32_t>(rec.paddr >> 32);
    return r;
}

// ---- requests -----------------------------------------------------------------------

int uzmc_ll_erase_leb(zmc_channel* ch, uint16_t leb)
{
    // No data follows the record, and its length field stays 0 from the zeroed block.
    return send_request(ch, 0, nullptr, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_ERASE, 3, 5);
        rec->leb = leb;
    });
}

int uzmc_ll_write_page_flags(zmc_channel* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length,
                             uint32_t flags)
{
    // The record's page field takes the offset reported by the geometry query, not the page
    // number, so the query has to come before the request.
    const uint32_t offset = uzmc_geom_page_offset(ch, leb, page);
    return send_request(ch, length, data, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_PROGRAM, 2, 1);
        rec->leb = leb;
        rec->page = offset;
        rec->length = length;
        rec->flags = flags;
    });
}

int uzmc_ll_write_page(zmc_channel* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length)
{
    return uzmc_ll_write_page_flags(ch, leb, page, data, length, 0);
}

int uzmc_ll_program_pages(zmc_channel* ch, uint16_t leb, uint16_t first_page, uint32_t pages, uint32_t flags)
{
    // A page the geometry query does not answer (all ones) is refused with
    // nothing sent, as is a sum that does not fit the record.
    uint32_t capacity = k_all, offset = k_all;
    (void)uzmc_geom_page_info(ch, leb, first_page, &capacity, &offset);
    if (capacity == k_all || offset == k_all)
        return -(errno = EINVAL);
    // Summed in 64 bits and checked at each step, so the total cannot wrap before it is refused.
    // Three pages of 0x4000 give 0xC000. The loop starts at 1 because the first page is already
    // counted, so a count of 0 gives the same length as 1.
    uint64_t total = capacity;
    for (uint32_t i = 1; i < pages; ++i) {
        const uint32_t more = uzmc_geom_page_capacity(ch, leb, static_cast<uint16_t>(first_page + i));
        if (more == k_all || (total += more) > UINT32_MAX)
            return -(errno = EINVAL);
    }
    const uint32_t length = static_cast<uint32_t>(total);
    // The pages' bytes are already in the channel's buffers: none follow.
    return send_request(ch, 0, nullptr, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_PROGRAM, 2, 3);
        rec->leb = leb;
        // Only the first page's offset is sent; the later pages are expressed through the length
        // alone.
        rec->page = offset;
        rec->length = length;
        rec->flags = flags;
    });
}

int uzmc_ll_program_pages_plain(zmc_channel* ch, uint16_t leb, uint16_t first_page, uint32_t pages)
{
    return uzmc_ll_program_pages(ch, leb, first_page, pages, 0);
}

int uzmc_ll_read_masked(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                        uint32_t mask1, uint32_t mask2, uint32_t flags)
{
    // The length is both sent in the record and used as room behind it. With a NULL out the read
    // is still issued and its bytes are dropped.
    return send_request(ch, length, nullptr, out, [&](zamtrel_user_ll_request* rec) {
        fill_read(rec, ch, 1, page_word, address, length, mask1, mask2);
        rec->flags = flags;
    });
}

int uzmc_ll_read(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                 uint32_t flags)
{
    return uzmc_ll_read_masked(ch, page_word, address, length, out, k_all, k_all, flags);
}

// Keeps the caller's masks and fixes the flags at 0, whereas uzmc_ll_read keeps the flags and
// fixes the masks at all ones.
int uzmc_ll_read_unflagged(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                           uint32_t mask1, uint32_t mask2)
{
    return uzmc_ll_read_masked(ch, page_word, address, length, out, mask1, mask2, 0);
}

int uzmc_ll_read_plain(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out)
{
    return uzmc_ll_read_masked(ch, page_word, address, length, out, k_all, k_all, 0);
}

int uzmc_ll_read_page_at(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t extra_offset, uint32_t length,
                         void* out, uint32_t flags)
{
    const uint32_t offset = uzmc_geom_page_offset(ch, leb, page);
    // The second test catches a sum beyond 32 bits without computing it: for offset 0xFFFFF000 the
    // room left is 0xFFF, so an extra offset of 0x1000 is refused.
    if (offset == k_all || extra_offset > k_all - offset)
        return -(errno = EINVAL);
    return uzmc_ll_read(ch, offset + extra_offset, leb, length, out, flags);
}

int uzmc_ll_read_page_at_plain(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t extra_offset,
                               uint32_t length, void* out)
{
    return uzmc_ll_read_page_at(ch, leb, page, extra_offset, length, out, 0);
}

// Reads the page's full reported capacity, so out must have room for that many bytes;
// uzmc_geom_page_capacity gives the number beforehand.
int uzmc_ll_read_page(zmc_channel* ch, uint16_t leb, uint16_t page, void* out)
{
    uint32_t capacity = k_all, offset = k_all;
    (void)uzmc_geom_page_info(ch, leb, page, &capacity, &offset);
    if (capacity == k_all || offset == k_all)
        return -(errno = EINVAL);
    return uzmc_ll_read_plain(ch, offset, leb, capacity, out);
}

int uzmc_ll_read_packet(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t a, uint32_t length,
                        void* out)
{
    return send_request(ch, length, nullptr, out, [&](zamtrel_user_ll_request* rec) {
        fill_read(rec, ch, 2, page_word, address, length);
        rec->param = a;
    });
}

int uzmc_ll_read_packets(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t count, uint32_t size,
                         void* out)
{
    // Multiplied in 64 bits: 0x10000 packets of 0x10000 bytes would wrap to a length of 0 in 32
    // bits and pass unnoticed, but here the request is refused with EINVAL.
    const uint64_t total = uint64_t{count} * size;
    if (total > UINT32_MAX)
        return -(errno = EINVAL);
    const uint32_t length = static_cast<uint32_t>(total);
    return send_request(ch, length, nullptr, out, [&](zamtrel_user_ll_request* rec) {
        fill_read(rec, ch, 4, page_word, address, length);
        rec->count = count;
    });
}

int uzmc_ll_read_span(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t a, uint32_t count,
                      uint32_t span, uint32_t unit, void* out)
{
    // The buffer length is count times unit; span is passed to the driver but does not enter the
    // length, so out needs count times unit bytes.
    const uint64_t total = uint64_t{count} * unit;
    if (total > UINT32_MAX)
        return -(errno = EINVAL);
    const uint32_t length = static_cast<uint32_t>(total);
    return send_request(ch, length, nullptr, out, [&](zamtrel_user_ll_request* rec) {
        fill_read(rec, ch, 2, page_word, address, length);
        rec->param = a;
        rec->count = count;
        rec->span = span;
    });
}

int uzmc_ll_prepare_page_read(zmc_channel* ch, uint16_t leb, uint16_t page, zamtrel_user_ll_request* rec)
{
    uint32_t capacity = k_all, offset = k_all;
    // When the geometry query fails, the caller's record is left untouched.
    if (uzmc_geom_page_info(ch, leb, page, &capacity, &offset) < 0)
        return -1;
    fill(rec, ch, ZMC_LL_READ, 3, 6);
    rec->flags = 3;
    rec->mask1 = rec->mask2 = k_all;
    rec->leb = leb;
    rec->page = offset;
    rec->length = capacity;
    // Works on the caller's own record, so nothing is cleared, no data is copied and the channel's
    // completion is not updated. Fields not set above, such as param and count, are sent as the
    // caller left them.
    return uzmc_ioctl(fd_of(ch), ZAMTREL_IOCTL_LL_REQUEST, rec);
}

// Carries no LEB or page: both stay 0 in the zeroed record. The mode is the caller's choice here,
// while the program and read requests fix theirs.
int uzmc_ll_append(zmc_channel* ch, uint32_t a, uint32_t length, const void* data, uint32_t mode)
{
    return send_request(ch, length, data, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_APPEND, mode, 2);
        rec->length = length;
        rec->param = a;
    });
}

int uzmc_ll_append_packets(zmc_channel* ch, uint32_t a, uint32_t count, uint32_t b, uint32_t unit,
                           const void* data, uint32_t mode)
{
    const uint64_t total = uint64_t{count} * unit;
    if (total > UINT32_MAX)
        return -(errno = EINVAL);
    // The cast loses nothing once the 64-bit total has passed the check; data must supply this
    // many bytes.
    const uint32_t length = static_cast<uint32_t>(total);
    return send_request(ch, length, data, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_APPEND, mode, 2);
        rec->length = length;
        rec->param = a;
        rec->count = count;
        rec->span = b;
    });
}

// Differs from uzmc_ll_append in its op value and in sending no param.
int uzmc_ll_append_raw(zmc_channel* ch, uint32_t length, const void* data, uint32_t mode)
{
    return send_request(ch, length, data, nullptr, [&](zamtrel_user_ll_request* rec) {
        fill(rec, ch, ZMC_LL_APPEND, mode, 1);
        rec->length = length;
    });
}

int uzmc_ll_barrier(zmc_channel* ch, uint32_t mode)
{
    return send_request(ch, 0, nullptr, nullptr,
                        [&](zamtrel_user_ll_request* rec) { fill(rec, ch, ZMC_LL_BARRIER, mode, 1); });
}

// ---- pad lists ----------------------------------------------------------------------

namespace {

// A decimal number at *p (advanced past it): false when there is none or it
// names no pad of the bitmap.
bool pad_number(const char** p, uint32_t* out)
{
    // Scans with a local pointer, so a rejected number leaves the caller's position and output
    // unchanged.
    const char* s = *p;
    if (*s < '0' || *s > '9')
        return false;
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<uint32_t>(*s - '0');
        // Checked after each digit, so v is below the limit before it is multiplied again and a
        // long run of digits cannot overflow it. Leading zeros are accepted: "007" is 7.
        if (v >= k_pad_bits)
            return false;
        ++s;
    }
    *p = s;
    *out = v;
    return true;
}

// Does no range check; pad_number has already kept pad below the bitmap's size. Pad 70 is bit 6 of
// word 2.
void set_pad(uint32_t* bitmap, uint32_t pad) { bitmap[pad / 32] |= 1u << (pad % 32); }

}  // namespace

// Adds to the bitmap and never clears it, so the caller must zero it for a fresh list. It needs
// k_pad_bits / 32 words. Starting from zero, "0-2,8" leaves 0x107 in the first word. Pads set
// before a syntax error stay set, so the bitmap should not be used after -EINVAL.
int uzmc_parse_pad_list(uint32_t* bitmap, const char* text)
{
    const char* p = text;
    // An empty list is valid and changes nothing.
    if (*p == '\0')
        return 0;
    for (;;) {
        uint32_t first = 0;
        if (!pad_number(&p, &first))
            return -EINVAL;
        uint32_t last = first;
        if (*p == '-') {
            ++p;
            if (!pad_number(&p, &last))
                return -EINVAL;
        }
        // Both ends are included, and a single number is a range of one. A range whose end lies
        // below its start, such as "5-3", sets no pad and is not reported as an error.
        for (uint32_t pad = first; pad <= last; ++pad)
            set_pad(bitmap, pad);
        if (*p == '\0')
            return 0;
        if (*p != ',')
            return -EINVAL;
        // After a comma another number must follow, so "1," ends in -EINVAL on the next pass.
        // Blanks are not skipped either.
        ++p;
    }
}
