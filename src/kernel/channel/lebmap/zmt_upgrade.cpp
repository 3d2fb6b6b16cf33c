// Older-format media: the legacy codec, the probe and legacy reads, the
// older map's recovery and the preserved map.
#include "channel/lebmap/zmt_upgrade.h"

#include <zamtrel/zmt_errno.h>
#include <zamtrel/zmt_mel.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_whitening.h"

namespace {

// Raw read flags of the legacy reads.
const u64 PROBE_READ_FLAGS = 0x1000;
const u64 LEGACY_READ_FLAGS = 0x40000;
// Per-packet overhead the page buffer leaves room for.
const u32 PACKET_OVERHEAD = 8;

// The copy through kzmt_memcpy lets these getters read at any byte offset. The older headers need
// that: their 4- and 8-byte fields sit at offsets such as 90 and 94.
inline u32 get32(const u8 *p)
{
    u32 v;
    kzmt_memcpy(&v, p, 4);
    return v;
}
inline u64 get64(const u8 *p)
{
    u64 v;
    kzmt_memcpy(&v, p, 8);
    return v;
}
inline u16 get16(const u8 *p)
{
    u16 v;
    kzmt_memcpy(&v, p, 2);
    return v;
}
inline u64 linear(u16 leb, u32 offset) { return zmt_nv_pack(leb, offset, 0); }

// A raw read of `length` bytes from byte 0 of the LEB with the read-size
// override set to `override` while it runs. An uncorrectable chunk (-EUNCORRECTABLEECC)
// is accepted: the legacy layout is not the controller's.
int legacy_read(struct zamtrel_channel *ch, u16 leb, u8 *buf, u32 length, u32 override, u64 flags)
{
    // The override lives in the channel, not in the request, so it must be back at 0 on every way
    // out; a later read would otherwise run with this one's size.
    ch->whiten_probe_len = override;
    int rc = zmt_read_raw_sync(ch, linear(leb, 0), buf, length, flags);
    ch->whiten_probe_len = 0;
    // A result of 0 does not mean the bytes are good. Callers that know the older layout run
    // zmt_upgrade_correct_chunk over the buffer afterwards.
    return rc == -EUNCORRECTABLEECC ? 0 : rc;
}

void free_retired(struct zamtrel_channel *ch)
{
    // The size passed to kzmt_free is rebuilt from upgrade_retired_lebs, so pointer and count must
    // be set and cleared together. Calling this with nothing allocated is harmless.
    if (ch->upgrade_retired)
        kzmt_free(ch->upgrade_retired, (size_t)ch->upgrade_retired_lebs * ZMT_OLD_RETIRED_WORDS * 4);
    ch->upgrade_retired = nullptr;
    ch->upgrade_retired_lebs = 0;
}

// The LEB whitening an older MAC header asks for (0 for a zero first word).
u16 old_whitening_setting(u64 w0)
{
    // Keeps the low 15 bits and forces bit 15 on, so a nonzero first word never yields the "no
    // whitening" value 0. For w0 = 0x1234 the low byte is 0x34 and the high byte 0x12 | 0x80 =
    // 0x92, giving 0x9234.
    return w0 ? (u16)((w0 & 0xFF) | ((((w0 & 0x7FFF) >> 8) | 0x80) << 8)) : 0;
}

// Gives zmt_upgrade_mark_pad the callback form that zmt_old_mel_replay_action takes in parse_page.
int mark_pad_apply(struct zamtrel_channel *ch, u16 leb, u32 chip) { return zmt_upgrade_mark_pad(ch, leb, chip); }

// Switches the channel to raw reads of the whole page (no controller ECC,
// no whitening) or back, through a reset and reconfiguration; the map LEB's
// banks are recomputed for the page layout in effect. Only this channel's
// switches change.
int set_raw_mode(struct zamtrel_channel *ch, u16 leb, int on)
{
    // Both switches are set before the reset, because the reconfiguration that follows it is what
    // puts them into effect.
    ch->params.bypass_ecc = on;
    ch->params.raw_media = on;
    int rc = brevon_reset_channel(ch);
    // The banks are recomputed even when the reset failed, so the map LEB's layout follows the
    // switches; the reset's result is still what the caller gets.
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++)
        zmt_leb_map_recompute_bank(ch, b, leb);
    return rc;
}

}  // namespace

int zmt_upgrade_probe_ecc_init(struct zamtrel_channel *ch)
{
    ch->legacy_bch = zmt_bch_create_legacy(ZMT_BCH_ROW_LEGACY);
    // ZMT_OLD_PROBE_NONE makes the next zmt_upgrade_probe_11bit call detect the format. Without a
    // codec that detection is skipped and the state stays as it is.
    ch->upgrade_probe_state = ZMT_OLD_PROBE_NONE;
    return ch->legacy_bch ? 0 : -1;
}

void zmt_upgrade_probe_ecc_free(struct zamtrel_channel *ch)
{
    zmt_bch_free(ch->legacy_bch);
    ch->legacy_bch = nullptr;
    free_retired(ch);
}

bool zmt_upgrade_old_mac_header(const u8 *p, u64 *w0)
{
    // The second word is the magic XORed with the complement of the first, which ties the two
    // together. A zero first word is the exception: the second must then be the bare magic. *w0 is
    // written even when the check fails, so callers must go by the return value.
    u64 a = get64(p), b = get64(p + 8);
    *w0 = a;
    return (b ^ (a == 0 ? 0 : ~a)) == ZMT_OLD_MAC_MAGIC;
}

// The codec reports an error as the reversed-word image of its plain index,
// but reads the bit of exponent e at the image of e + pad: the bit to flip
// is the one the syndromes read.
static u32 chunk_bit_of(const struct zmt_bch *b, u32 reported)
{
    // Three steps: undo the word reversal, turn the plain index into an exponent (data above
    // parity, parity from 0), then add the pad and reverse the words again. With made-up sizes of
    // 2 words, k = 100, 20 parity bits and pad 8, reported bit 70 has plain index 6, exponent 26
    // and padded place 34, so bit 98 is flipped.
    const u32 w = b->rev_words;
    u32 plain = 64 * (w - 1 - reported / 64) + reported % 64;
    u32 e = plain < b->k ? plain + b->parity_bits : plain - b->k;
    u32 x = e + b->pad;
    return 64 * (w - 1 - x / 64) + x % 64;
}

int zmt_upgrade_correct_chunk(struct zmt_bch *bch, u8 *chunk)
{
    // Sized for the strongest code the codec supports; zmt_bch_decode fills in one entry per error
    // it reports.
    u32 errors[ZMT_BCH_T_MAX];
    int n = zmt_bch_decode(bch, chunk, errors);
    if (n < 0)
        return n;
    for (int i = 0; i < n; i++) {
        u32 bit = chunk_bit_of(bch, errors[i]);
        // Bits count from the least significant end of each byte, so bit 98 is bit 2 of byte 12.
        // Errors in the parity bytes are flipped too, which leaves the whole chunk corrected in
        // place.
        chunk[bit / 8] ^= (u8)(1u << (bit % 8));
    }
    return 0;
}

int zmt_upgrade_probe_11bit(struct zamtrel_channel *ch, u16 leb, u8 *buf, u32 length, u32 offset)
{
    // Two chunks' worth of data is the most one call can deliver, since the older-format path
    // below reads exactly two chunks.
    if (length > 2 * ZMT_OLD_CHUNK_DATA || length % 8)
        return -22;
    // The format is decided once for the whole channel, from the first LEB that can be read. If
    // this read fails the state stays ZMT_OLD_PROBE_NONE and the next call tries again.
    if (ch->upgrade_probe_state == ZMT_OLD_PROBE_NONE && ch->legacy_bch) {
        u8 probe[ZMT_OLD_CHUNK_BYTES];
        if (legacy_read(ch, leb, probe, sizeof(probe), sizeof(probe), PROBE_READ_FLAGS) == 0) {
            ch->upgrade_probe_state = ZMT_OLD_PROBE_CURRENT;
            // The correction comes first and works in place, so the erased test sees corrected
            // bytes. An erased chunk says nothing about the format and must not count as older
            // media, even if the codec accepts it.
            if (zmt_upgrade_correct_chunk(ch->legacy_bch, probe) == 0 && !zmt_bytes_erased(probe, sizeof(probe))) {
                ch->upgrade_probe_state = ZMT_OLD_PROBE_OLD;
                kzmt_print(KZMT_INFO "%s: Upgrade: Detected 11bit ECC media via probe of EB %u.\n",
                           zmt_chan_pci_name(ch), leb);
            }
        }
    }
    // The seed comes from the LEB's current whitening setting, so a caller that learned it from a
    // MAC header must install it before calling.
    u16 seed = zmt_leb_whitening_seed(ch, leb);
    int rc;
    if (ch->upgrade_probe_state == ZMT_OLD_PROBE_OLD) {
        // Data and parity alternate on the media, so the chunks go through a separate buffer and
        // only their data parts reach the caller. Both chunks have to decode even if the request
        // fits in the first.
        const u32 n = 2 * ZMT_OLD_CHUNK_BYTES;
        u8 *raw = (u8 *)kzmt_malloc(n);
        if (!raw) {
            kzmt_print(KZMT_ERR "%s: Upgrade: Error allocating memory for 11bit reads\n", zmt_chan_pci_name(ch));
            return -12;
        }
        rc = legacy_read(ch, leb, raw, n, n, LEGACY_READ_FLAGS);
        // A chunk the legacy code cannot correct is an uncorrectable read.
        for (u32 c = 0; c < 2 && !rc; c++)
            if (zmt_upgrade_correct_chunk(ch->legacy_bch, raw + c * ZMT_OLD_CHUNK_BYTES) < 0)
                rc = -EUNCORRECTABLEECC;
        if (!rc) {
            // The second copy skips the first chunk's parity. When the length fits in one chunk it
            // copies zero bytes.
            u32 first = length < (u32)ZMT_OLD_CHUNK_DATA ? length : (u32)ZMT_OLD_CHUNK_DATA;
            kzmt_memcpy(buf, raw, first);
            kzmt_memcpy(buf + first, raw + ZMT_OLD_CHUNK_BYTES, length - first);
        }
        kzmt_free(raw, n);
    } else {
        // On this path offset is also the read-size override; the older-format path above uses it
        // just for the unscrambling below.
        rc = legacy_read(ch, leb, buf, length, offset, LEGACY_READ_FLAGS);
    }
    // Bytes before offset stay as read. Length 352 with offset 64 leaves the 64-byte MAC header
    // alone and unscrambles bytes 64 to 351; length 64 with offset 64 unscrambles nothing, which
    // is how callers peek at the header.
    if (!rc && seed && offset < length)
        zmt_whitening_old_scramble(seed, buf, offset, length);
    return rc;
}

int zmt_upgrade_find_old_map(struct zamtrel_channel *ch, u16 leb, u16 *seed, u8 *buf)
{
    *seed = 0;
    // First pass: just enough to see whether a MAC header is there. The buffer must hold 352 bytes
    // for the second pass.
    int rc = zmt_upgrade_probe_11bit(ch, leb, buf, 64, 64);
    if (rc)
        return rc;
    const u8 *hdr = buf;
    u64 w0;
    if (zmt_upgrade_old_mac_header(buf, &w0)) {
        // Must precede the second read, which looks up the LEB's seed to unscramble the map
        // header.
        zmt_leb_set_whitening(ch, leb, old_whitening_setting(w0), 0);
        *seed = (u16)((w0 & 0x7FFF) | 0x8000);
        // 352 is the 64-byte MAC header plus the same 288 bytes of map header that the other
        // branch reads from byte 0.
        rc = zmt_upgrade_probe_11bit(ch, leb, buf, 352, 64);
        hdr = buf + 64;
    } else {
        rc = zmt_upgrade_probe_11bit(ch, leb, buf, 288, 0);
    }
    // Done before the result is checked, so a failed read does not leave the trial whitening on
    // the LEB.
    zmt_leb_reset_whitening_seed(ch, leb);
    if (rc)
        return rc;
    // Two header layouts are accepted: the magic may be at byte 0 or 36 and the LEB number at byte
    // 12 or 16. A header that names another LEB is refused even if its magic matches.
    bool magic = get64(hdr) == ZMT_OLD_MAP_MAGIC || get64(hdr + 36) == ZMT_OLD_MAP_MAGIC2;
    if (!magic || (get32(hdr + 12) != leb && get32(hdr + 16) != leb))
        return -22;
    // Stays set until zmt_upgrade_write_preserved_map has committed the new map.
    ch->upgrade_pending = 1;
    ch->upgrade_old_revision = get32(hdr + 8);
    kzmt_print(KZMT_INFO "%s: Upgrade: Found old LEB map revision %u in EB %u.\n", zmt_chan_pci_name(ch),
               ch->upgrade_old_revision, leb);
    return 0;
}

int zmt_upgrade_mark_pad(struct zamtrel_channel *ch, u16 leb, u32 bit)
{
    if (!ch->upgrade_retired || leb >= ch->upgrade_retired_lebs || !ch->lebmap ||
        bit >= zmt_leb_map_chip_count(ch->lebmap))
        return -22;
    // Each LEB owns ZMT_OLD_RETIRED_WORDS words with one bit per chip. Chip 37 is bit 5 of the
    // LEB's word 1. Marking a chip twice changes nothing.
    ch->upgrade_retired[(size_t)leb * ZMT_OLD_RETIRED_WORDS + bit / 32] |= 1u << (bit % 32);
    return 0;
}

// Parses the records of one page behind the `carry` bytes left from the
// previous one (they lie just before `page`). Returns 1 at the map's end, 0
// with the bytes to carry into the next page in *carry, or a failure.
static int parse_page(struct zamtrel_channel *ch, u8 *page, u32 data, u32 *carry)
{
    const char *name = zmt_chan_pci_name(ch);
    // Parsing starts inside the carried bytes, so a record split over two pages is seen in one
    // piece. The caller must keep room for them in front of the page.
    u8 *p = page - *carry;
    u32 avail = *carry + data, at = 0;
    for (;;) {
        u32 left = avail - at;
        if (left < ZMT_OLD_RECORD_MIN) {
            *carry = left;
            break;
        }
        // The tag is tested before the length because the two end markers are recognised by tag
        // alone; their length field is not checked.
        u32 tag = get32(p + at), len = get32(p + at + 4);
        if (tag == ZMT_OLD_TAG_END)
            return 1;
        // The rest of the page holds no records, so nothing is carried and parsing resumes at the
        // start of the next page.
        if (tag == ZMT_OLD_TAG_PAGE_END) {
            *carry = 0;
            break;
        }
        if (len < ZMT_OLD_RECORD_MIN) {
            kzmt_print(KZMT_ERR "%s: old media event log contains impossibly small entity.\n", name);
            return -22;
        }
        if (len > ZMT_OLD_RECORD_MAX) {
            kzmt_print(KZMT_ERR "%s: old media event log contains impossibly large entity.\n", name);
            return -22;
        }
        // The record continues on the next page. As its length is at most ZMT_OLD_RECORD_MAX, the
        // carried part is always shorter than that, which is what the caller's head room relies
        // on.
        if (len > left) {
            *carry = left;
            break;
        }
        // The tag's top byte is the record class. Records of other classes are stepped over by
        // their length.
        if ((tag >> 24) == ZMT_MEL_CLASS_ACTION) {
            int rc = zmt_old_mel_replay_action(ch, p + at, len, mark_pad_apply);
            if (rc < 0)
                return rc;
        }
        at += len;
    }
    // What is carried moves to just before the next page's bytes.
    if (*carry)
        kzmt_memmove(page - *carry, p + at, *carry);
    return 0;
}

int upgrade_process_old_leb_map(struct zamtrel_channel *ch, u16 leb, u16 seed)
{
    const char *name = zmt_chan_pci_name(ch);
    const struct zmt_nand_geometry *g = &ch->geom;
    const u32 span = g->data_pads * g->nand_raw_page_bytes * (g->planes ? g->planes : 1);
    // The buffer is this head room followed by one full page span. parse_page puts the carried
    // bytes at the end of the head room.
    const u32 head = ZMT_OLD_RECORD_MAX + PACKET_OVERHEAD;
    const size_t bytes = (size_t)head + span;
    const u32 lebs = ch->lebmap ? ch->lebmap->leb_count : 0;
    const bool raw = ch->upgrade_probe_state == ZMT_OLD_PROBE_OLD;
    int rc = 0;
    free_retired(ch);
    u8 *buf = (u8 *)kzmt_malloc(bytes);
    ch->upgrade_retired = (u32 *)kzmt_malloc((size_t)lebs * ZMT_OLD_RETIRED_WORDS * 4);
    if (!buf || !ch->upgrade_retired || !lebs) {
        if (buf)
            kzmt_free(buf, bytes);
        // Freed by hand with the local count: upgrade_retired_lebs is still 0 here, so
        // free_retired would pass the wrong size.
        if (ch->upgrade_retired)
            kzmt_free(ch->upgrade_retired, (size_t)lebs * ZMT_OLD_RETIRED_WORDS * 4);
        ch->upgrade_retired = nullptr;
        rc = lebs ? -12 : -22;
        goto fail;
    }
    ch->upgrade_retired_lebs = lebs;
    kzmt_memset(ch->upgrade_retired, 0, (size_t)lebs * ZMT_OLD_RETIRED_WORDS * 4);
    {
        u32 read_bytes, data_bytes, stride;
        if (!raw) {
            read_bytes = data_bytes = g->page_size;
            // The controller handles these pages, so the LEB only needs the seed found in its MAC
            // header; the raw branch has no whitening at all.
            zmt_leb_set_whitening(ch, leb, seed, 0);
        } else {
            kzmt_print(KZMT_INFO "%s: entering raw mode for LEB map recovery. This may take several minutes.\n",
                       name);
            rc = set_raw_mode(ch, leb, 1);
            // Rounded down to whole chunks. If the span holds eight chunks and a remainder, eight
            // are read, and data_bytes counts just their data parts.
            read_bytes = span / ZMT_OLD_CHUNK_BYTES * ZMT_OLD_CHUNK_BYTES;
            data_bytes = span / ZMT_OLD_CHUNK_BYTES * ZMT_OLD_CHUNK_DATA;
        }
        stride = g->page_size;
        if (read_bytes > span || read_bytes > stride)
            read_bytes = data_bytes = 0;
        u8 *page = buf + head;
        u32 carry = 0;
        // Page 0 holds the headers that zmt_upgrade_find_old_map read; the records start at page
        // 1.
        for (u32 pg = 1; !rc && pg < g->block_num_pages; pg++) {
            int r = zmt_read_raw_sync(ch, linear(leb, pg * stride), page, read_bytes, 0);
            if (r) {
                kzmt_print(KZMT_ERR "%s: %s: cannot read page %u of old LEB map: %d.\n", name,
                           "upgrade_process_old_leb_map", pg, r);
                rc = r;
                break;
            }
            if (raw) {
                kzmt_print(KZMT_INFO "%s: reading old LEB map page %u/%u...\n", name, pg, g->block_num_pages);
                for (u32 off = 0, c = 0; off < read_bytes; off += ZMT_OLD_CHUNK_BYTES, c++) {
                    if (zmt_upgrade_correct_chunk(ch->legacy_bch, page + off) < 0) {
                        kzmt_print(KZMT_ERR "%s: old LEB map page %u:%u uncorrectable @ offset %u.\n", name, leb,
                                   pg, off);
                        rc = -14;
                        break;
                    }
                    // Closes the gaps left by the parity bytes so that parse_page sees one
                    // continuous run of records. The target never lies past the source, so chunks
                    // not yet corrected are not overwritten.
                    kzmt_memmove(page + c * ZMT_OLD_CHUNK_DATA, page + off, ZMT_OLD_CHUNK_DATA);
                }
                // The break above leaves just the chunk loop; this one leaves the page loop.
                if (rc)
                    break;
            }
            r = parse_page(ch, page, data_bytes, &carry);
            if (r < 0)
                rc = r;
            // A return of 1 marks the end of the map and stops the loop with rc still 0.
            if (r)
                break;
        }
    }
    kzmt_free(buf, bytes);
    if (raw) {
        kzmt_print(KZMT_INFO "%s: resetting after LEB map recovery...\n", name);
        // Runs after failures as well, including a failed switch into raw mode, because the
        // channel must not stay without ECC. An earlier error takes precedence over this one.
        int r = set_raw_mode(ch, leb, 0);
        if (!rc)
            rc = r;
    }
    zmt_leb_reset_whitening_seed(ch, leb);
    if (!rc) {
        kzmt_print(KZMT_INFO "%s: old LEB map recovered successfully.\n", name);
        return 0;
    }
fail:
    kzmt_print(KZMT_ERR "%s: could not recover old LEB map. Formatting may result in unusable device.\n", name);
    // After a failure no partial bitmap remains. After success it is kept for
    // zmt_upgrade_write_preserved_map to consume.
    free_retired(ch);
    return rc;
}

int zmt_upgrade_write_preserved_map(struct zamtrel_channel *ch)
{
    const char *name = zmt_chan_pci_name(ch);
    int result = 0;
    // The new map starts from a reset state, and the preserved retirements are then added to it as
    // events.
    zmt_leb_map_reset(ch);
    if (ch->upgrade_retired) {
        struct zamtrel_ioctl_mel_event *ev = (struct zamtrel_ioctl_mel_event *)kzmt_malloc(sizeof(*ev));
        if (!ev) {
            result = -12;
        } else {
            for (u32 leb = 0; leb < ch->upgrade_retired_lebs; leb++) {
                const u32 *bits = ch->upgrade_retired + (size_t)leb * ZMT_OLD_RETIRED_WORDS;
                bool any = false;
                for (u32 w = 0; w < ZMT_OLD_RETIRED_WORDS; w++)
                    any |= bits[w] != 0;
                if (!any)
                    continue;
                // The event is reused for each LEB. Clearing it also supplies the zeros behind the
                // two strings, which are copied without their terminators.
                kzmt_memset(ev, 0, sizeof(*ev));
                ev->leb = leb;
                ev->type = ZMT_MEL_EVENT_PAD_RETIRE;
                kzmt_memcpy(ev->tool, "upgrade", 7);
                kzmt_memcpy(ev->reason, "preserved", 8);
                // A retired chip gets the LEB number and the others 0xFFFF. For LEB 5 with only
                // bit 0 of word 1 set, entry 32 is 5 and the rest are 0xFFFF.
                for (u32 i = 0; i < ZMT_MEL_CHIPS; i++)
                    ev->u.pad_values[i] = (bits[i / 32] >> (i % 32)) & 1u ? (u16)leb : 0xFFFF;
                // A failed event is remembered in result but does not stop the loop, so the
                // remaining LEBs still get their retirements recorded.
                if (zmt_leb_map_ecc_event(ch, ev) != 0) {
                    kzmt_print(KZMT_ERR "%s: cannot write upgraded LEB map.\n", name);
                    result = -22;
                }
            }
            kzmt_free(ev, sizeof(*ev));
        }
        free_retired(ch);
    }
    if (!result)
        kzmt_print(KZMT_INFO "%s: wrote preserved LEB map.\n", name);
    // The commit runs even if some events failed. If the commit itself fails, its error is
    // returned and upgrade_pending stays set; otherwise the flag is cleared and the earlier result
    // is returned.
    int rc = zmt_leb_map_commit(ch, 1);
    if (rc)
        return rc;
    ch->upgrade_pending = 0;
    return result;
}

bool zmt_upgrade_check_leb(struct zamtrel_channel *ch, u16 leb)
{
    u8 buf[2 * ZMT_OLD_CHUNK_DATA];
    u16 seed;
    if (zmt_upgrade_find_old_map(ch, leb, &seed, buf) != 0)
        return false;
    // The result is dropped on purpose of the return value: true means an older map was found
    // here, not that it was recovered. Recovery leaves its outcome in upgrade_retired.
    upgrade_process_old_leb_map(ch, leb, seed);
    return true;
}

namespace {

// Offsets in an older erase-block header.
enum {
    OLD_EBH_KIND = 0,          // 20 for an older header
    OLD_EBH_VERSION = 2,
    OLD_EBH_LEB = 4,
    OLD_EBH_FLAGS = 8,         // bit 2: reserved footer pages taken out
    OLD_EBH_ERASES = 12,
    // From here the fields are packed without gaps: a 4-byte magic, an 8-byte sequence number,
    // then five 8-byte words at 102 to 141, so OLD_NV_EXTRA0 begins at 142.
    OLD_NV_MAGIC = 90,
    OLD_NV_SEQ = 94,
    OLD_NV_WORDS = 102,
    OLD_NV_EXTRA0 = 142,
    OLD_NV_EXTRA1 = 150,
    OLD_NV_LIMIT = 154,
    OLD_NV_EXTRA2 = 158,
    OLD_NV_EXTRA3 = 166,
    OLD_EBH_KIND_OLD = 20,
    // 248 bytes leave 184 for the header, and the last field used ends at byte 174.
    OLD_NV_BUF = 248,          // the header lands at byte 64 of it
};
#define OLD_NV_TIME_MAX 0x0AF0F59F74EB0000ull   // 25,000 years of 365 days in microseconds

// Reads the older header of an LEB to byte 64 of buf (248 bytes): 0 or the
// read's failure.
int read_old_header(struct zamtrel_channel *ch, u16 leb, u8 *buf)
{
    u64 w0;
    int rc = zmt_upgrade_probe_11bit(ch, leb, buf, 64, 64);
    if (rc)
        return rc;
    bool mac = zmt_upgrade_old_mac_header(buf, &w0);
    if (mac)
        zmt_leb_set_whitening(ch, leb, old_whitening_setting(w0), 0);
    rc = zmt_upgrade_probe_11bit(ch, leb, buf, OLD_NV_BUF, 64);
    zmt_leb_reset_whitening_seed(ch, leb);
    // Without a MAC header the older header starts at byte 0. Moving it up by 64 lets callers use
    // one fixed position; the last 64 bytes read fall away.
    if (!rc && !mac)
        kzmt_memmove(buf + 64, buf, OLD_NV_BUF - 64);
    return rc;
}

bool nv_candidate(const u8 *h, u64 best)
{
    u32 magic = get32(h + OLD_NV_MAGIC);
    if (get16(h + OLD_EBH_VERSION) <= 3 || (magic >> 8) != 0xC0FFEEu)
        return false;
    // 0xC0FFEE01 passes as it is, 0xC0FFEE00 and 0xC0FFEE02 are refused, 0xC0FFEE03 passes, and
    // from 0xC0FFEE04 on the limit field must also be below 16.
    if (magic != 0xC0FFEE01u &&
        !(magic > 0xC0FFEE02u && (magic < 0xC0FFEE04u || get32(h + OLD_NV_LIMIT) < 16)))
        return false;
    u64 seq = get64(h + OLD_NV_SEQ);
    // Strictly newer than the best so far, so on equal sequence numbers the LEB found first wins.
    // All ones is what an erased field reads as.
    if (seq <= best || seq == 0 || seq == ~0ull)
        return false;
    // Only words 2 to 4 are held to the time limit; words 0 and 1 are not checked.
    for (u32 i = 2; i < 5; i++)
        if (get64(h + OLD_NV_WORDS + 8 * i) > OLD_NV_TIME_MAX)
            return false;
    return true;
}

}  // namespace

int zmt_upgrade_recover_nv_data(struct zamtrel_channel *ch, struct zmt_upgrade_nv *nv)
{
    const char *name = zmt_chan_pci_name(ch);
    const u32 lebs = ch->lebmap ? ch->lebmap->leb_count : 0;
    kzmt_print(KZMT_INFO "%s: Upgrade: Scanning for old NV data...\n", name);
    u32 last = 0;
    for (u32 leb = 0; leb < lebs; leb++)
        if (zmt_leb_map_is_in_service(ch, (u16)leb))
            last = leb;
    u8 *buf = (u8 *)kzmt_malloc(OLD_NV_BUF);
    if (!buf) {
        kzmt_print(KZMT_ERR "%s: Upgrade: Error allocating memory for old NV data buffer\n", name);
        return -12;
    }
    const u8 *h = buf + 64;
    // The sum is 64 bits wide so that adding many 32-bit erase counts does not overflow.
    u64 best = 0, sum = 0;
    u32 best_leb = ZMT_NO_LEB, count = 0;
    struct zmt_leb_info *li = ch->leb_info;
    const u32 info_lebs = li ? ch->leb_info_count : 0;
    for (u32 leb = 0; leb < last; leb++) {
        if (!zmt_leb_map_is_in_service(ch, (u16)leb))
            continue;
        // All ones marks the count as unknown. Each way of skipping the LEB below leaves the mark
        // for the averaging pass.
        if (leb < info_lebs)
            li[leb].erase_count = ~0u;
        if (read_old_header(ch, (u16)leb, buf))
            continue;
        if (h[OLD_EBH_KIND] != OLD_EBH_KIND_OLD)
            continue;
        if (get32(h + OLD_EBH_LEB) != leb)
            continue;   // a header another LEB left behind
        if (nv_candidate(h, best)) {
            best = get64(h + OLD_NV_SEQ);
            best_leb = leb;
        }
        count++;
        sum += get32(h + OLD_EBH_ERASES);
        // LEBs beyond the info table still count towards the average and the NV search; there is
        // just nowhere to store their values.
        if (leb >= info_lebs)
            continue;
        li[leb].erase_count = get32(h + OLD_EBH_ERASES);
        zmt_equalization_reset_leb(ch, (u16)leb);
        // A worn LEB of the older format keeps its reserved footer pages
        // out while the board sets a wear threshold.
        if (get16(h + OLD_EBH_VERSION) > 1023 && (h[OLD_EBH_FLAGS] & 4) && ch->erase_count_threshold) {
            // An atomic OR adds this bit without losing a change made to the other flags at the
            // same time. The capacity is invalidated afterwards, so it is worked out again with
            // the flag in place.
            __atomic_fetch_or(&li[leb].flags, (u32)ZMT_LEB_INFO_FOOTER_RESERVED, __ATOMIC_SEQ_CST);
            zmt_leb_capacity_invalidate(ch, (u16)leb);
        }
    }
    u32 avg = count ? (u32)(sum / count) : 0;
    kzmt_print(KZMT_INFO "%s: Upgrade: Average erase count is %d\n", name, (int)avg);
    for (u32 leb = 0; leb < last && leb < info_lebs; leb++)
        if (li[leb].erase_count == ~0u) {
            // Unknown LEBs get the average. With counts of 10 and 20 and one unreadable LEB, that
            // LEB gets 15; if no header was readable the average is 0.
            li[leb].erase_count = avg;
            zmt_equalization_reset_leb(ch, (u16)leb);
        }
    int rc = 0;
    // Cleared before the outcome is known, so a caller that gets -2 sees zeros. When the buffer
    // allocation fails, nv is left untouched.
    kzmt_memset(nv, 0, sizeof(*nv));
    if (best_leb == ZMT_NO_LEB) {
        kzmt_print(KZMT_INFO "%s: Upgrade: No old NV data available\n", name);
        rc = -2;
    } else {
        kzmt_print(KZMT_INFO "%s: Upgrade: Retrieving old NV data from block %d\n", name, (int)best_leb);
        u32 magic = 0;
        // The buffer holds whichever LEB was scanned last, so the chosen one is read again. If
        // that fails, magic stays 0 and the result is -2.
        if (read_old_header(ch, (u16)best_leb, buf) == 0)
            magic = get32(h + OLD_NV_MAGIC);
        else
            kzmt_print(KZMT_ERR "%s: Upgrade: Error reading old NV data\n", name);
        if (magic == 0xC0FFEE01u || (magic >= 0xC0FFEE03u && magic <= 0xC0FFEE06u)) {
            nv->magic = magic;
            for (u32 i = 0; i < 5; i++)
                nv->words[i] = get64(h + OLD_NV_WORDS + 8 * i);
            // The 0xC0FFEE01 form carries just the five words; its extra fields stay 0.
            if (magic != 0xC0FFEE01u) {
                nv->extra0 = get64(h + OLD_NV_EXTRA0);
                nv->extra1 = get32(h + OLD_NV_EXTRA1);
                nv->extra2 = get64(h + OLD_NV_EXTRA2);
                nv->extra3 = get64(h + OLD_NV_EXTRA3);
            }
        } else {
            // A zero magic means the read error was already logged, so no second message is
            // printed.
            if (magic)
                kzmt_print(KZMT_ERR "%s: Upgrade: Old NV data version problem\n", name);
            rc = -2;
        }
    }
    kzmt_free(buf, OLD_NV_BUF);
    return rc;
}
