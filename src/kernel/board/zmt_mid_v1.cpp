// The conversion of an older section image into records. Every read of
// the section image stays inside its 1,024 bytes (bytes beyond read as
// 0xFF) and inside the section it belongs to.
#include "board/zmt_mid.h"

#include "kzmt_log.h"

namespace {

// Turns the older image, a 16-byte header that points at up to seven CRC-checked sections, into
// the newer record format. zmt_mid1_convert decodes the header, has section_at validate each
// section, then picks the board, product and controller sections by type. The other helpers read
// numbers and strings relative to a validated section, so they must run only after section_at. An
// unusable header or section is treated as absent, and the output then has fewer fields. The bus
// address decides which records are written.
struct v1 {
    const u8 *d;
    u16 off[7];
};

u8 byte(const v1 &m, u32 i) { return i < ZMT_MID_BYTES ? m.d[i] : 0xFF; }

// A section: its type, payload start and payload length (CRC excluded).
struct section {
    bool valid = false;
    u8 type = 0;
    u32 start = 0;     // first payload byte
    u32 len = 0;       // payload bytes before the CRC
    u32 total = 0;     // type, length and payload bytes
};

// Layout is type byte, length byte p, p - 1 payload bytes, then the CRC. An offset of 0xFFFF, used
// when the header is bad, is past the image and gives an invalid section.
section section_at(const v1 &m, u32 s)
{
    section sec;
    if (s >= ZMT_MID_BYTES)
        return sec;
    u32 p = byte(m, s + 1);
    if (p == 0)
        return sec;
    u8 crc = 0xFF;
    u8 buf[256];
    for (u32 i = 0; i < p; i++)
        buf[i] = byte(m, s + 2 + i);
    // The CRC byte is part of the run, so an intact section leaves a remainder of 0. The type and
    // length bytes are not covered. p is at most 255, so buf always has room.
    crc = zmt_crc8(0xFF, buf, p);
    if (crc != 0)
        return sec;
    sec.valid = true;
    sec.type = byte(m, s);
    sec.start = s + 2;
    sec.len = p - 1;
    // The CRC byte is counted here too: p = 52 gives len 51 and total 54.
    sec.total = p + 2;
    return sec;
}

// A field of a section at section byte offset `at` (type byte = 0), all
// ones when it is not inside the payload.
u64 field(const v1 &m, const section &s, u32 at, u32 size)
{
    // Offset 2 is the first payload byte. The at < 2 test comes first because at - 2 would wrap
    // around in unsigned arithmetic.
    if (at < 2 || at - 2 + size > s.len)
        return size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
    u64 v = 0;
    // Bytes are stored low byte first: 0x34 0x12 reads as 0x1234.
    for (u32 i = 0; i < size; i++)
        v |= (u64)byte(m, s.start + at - 2 + i) << (8 * i);
    return v;
}

// A length-prefixed string of a section payload at *pos (advanced past
// it); false when it runs past the payload.
bool pstring(const v1 &m, const section &s, u32 *pos, char *out, u32 size)
{
    if (*pos >= s.len)
        return false;
    u32 n = byte(m, s.start + *pos);
    if (*pos + 1 + n > s.len)
        return false;
    // Text too long for out is cut to size - 1 characters, but *pos still moves past all n bytes,
    // so the next string is found correctly.
    u32 k = n < size - 1 ? n : size - 1;
    for (u32 i = 0; i < k; i++)
        out[i] = (char)byte(m, s.start + *pos + 1 + i);
    out[k] = 0;
    *pos += 1 + n;
    return true;
}

// The board kinds of the maker's part numbers (first six digits).
struct part_row {
    u32 number;
    u8 kind;
    u8 powercut;   // one of the part numbers with power-cut hardware
    u8 read_cmd;   // one of the part numbers with the alternative read command
};
const part_row k_parts[] = {
    {100101, 1, 0, 0}, {100102, 2, 1, 0}, {100103, 3, 1, 1}, {100104, 4, 1, 0},
    {100106, 6, 0, 1}, {100107, 7, 1, 0}, {100109, 9, 1, 1},
};

// Only the first six characters count; anything after them is ignored. A shorter text stops at its
// terminator, which is not a digit, and gives null.
const part_row *part_lookup(const char *text)
{
    u32 n = 0;
    for (int i = 0; i < 6; i++) {
        if (text[i] < '0' || text[i] > '9')
            return nullptr;
        n = n * 10 + (u32)(text[i] - '0');
    }
    for (const part_row &r : k_parts)
        if (r.number == n)
            return &r;
    return nullptr;
}

// Takes up to six leading digits without demanding all six, so that a malformed number can still
// be logged: "1001AB" gives 1001, and a text without leading digits gives 0.
u32 part_number_value(const char *text)
{
    u32 n = 0;
    for (int i = 0; i < 6 && text[i] >= '0' && text[i] <= '9'; i++)
        n = n * 10 + (u32)(text[i] - '0');
    return n;
}

bool kv(const v1 &m, const section &s, char *key, u32 ksize, char *val, u32 vsize)
{
    u32 pos = 0;
    return pstring(m, s, &pos, key, ksize) && pstring(m, s, &pos, val, vsize);
}

// The whole text must be a number: empty text or trailing characters fail, and *out is then left
// alone.
bool parse_ulong(const char *s, unsigned long *out)
{
    if (!*s)
        return false;
    char *end = nullptr;
    unsigned long v = kzmt_strtoul(s, &end, 0);
    if (!end || *end)
        return false;
    *out = v;
    return true;
}

}  // namespace

int zmt_mid1_convert(const zmt_mid_image *in, u32 addr, zmt_mid_image *out)
{
    v1 m;
    m.d = in->area;
    bool hdr = zmt_crc8(0xFF, m.d, 16) == 0;
    // The offsets are little-endian in bytes 1 to 14; byte 15 completes the CRC run.
    for (u32 i = 0; i < 7; i++)
        m.off[i] = hdr ? (u16)(m.d[1 + 2 * i] | m.d[2 + 2 * i] << 8) : 0xFFFF;
    bool adapter = addr == 0xA8 || addr == 0xB0, controller = addr == 0xA0;
    if (!adapter && !controller)
        return -1;

    section sec[7];
    for (u32 i = 0; i < 7; i++)
        sec[i] = section_at(m, m.off[i]);
    // The board section counts only in the first slot, while the product and controller sections
    // may be in any slot and the first match wins.
    const section *board = sec[0].valid && sec[0].type == 2 ? &sec[0] : nullptr;
    const section *product = nullptr, *ctl = nullptr;
    for (u32 i = 0; i < 7; i++) {
        if (!sec[i].valid)
            continue;
        if (!product && sec[i].type == 3)
            product = &sec[i];
        if (!ctl && sec[i].type >= 8 && sec[i].type <= 11)
            ctl = &sec[i];
    }
    // Type 12 is not stored in the image; it marks the longer form of type 10, told apart by its
    // total of 54 bytes. Some fields sit one byte later in it, hence the paired offsets 35/34 and
    // 27/26 below.
    u8 ctl_type = ctl ? ctl->type : 0;
    if (ctl_type == 10 && ctl->total == 54)
        ctl_type = 12;
    // Without a controller section the flags are 0, but one too short for the 8 bytes gives all
    // ones, so every flag test then succeeds.
    u64 flags = ctl ? field(m, *ctl, 2, 8) : 0;

    // The board section's texts.
    u64 serial = 0;
    char name[64] = "", part[64] = "", text[64] = "";
    if (board) {
        // The serial is six bytes, high byte first, unlike the little-endian fields: 00 00 00 00
        // 01 02 gives 258.
        for (u32 i = 0; i < 6; i++)
            serial = serial << 8 | byte(m, board->start + i);
        // The strings start after 20 payload bytes and must be read in order, since each one's
        // position depends on the previous length. The first failure leaves the remaining texts
        // empty.
        u32 pos = 20;
        (void)(pstring(m, *board, &pos, text, sizeof text) && pstring(m, *board, &pos, name, sizeof name) &&
               pstring(m, *board, &pos, part, sizeof part));
    }
    const part_row *pr = part[0] ? part_lookup(part) : nullptr;
    if (part[0] && !pr)
        kzmt_print(KZMT_ERR "MID1 Unknown Part: %d\n", (int)part_number_value(part));
    char serial_text[24];
    kzmt_snprintf(serial_text, sizeof serial_text, "%lu", (unsigned long)serial);

    zmt_mid_image_init(out);
    u32 rec = 0;
    int rc = 0;
    // The board record.
    if (board) {
        // rc gathers the result of every add, so one test at the end covers them all.
        rc |= zmt_mid_add_record(out, ZMT_MID_BOARD, &rec);
        rc |= zmt_mid_add_string(out, rec, 1, serial_text);
        rc |= zmt_mid_add_string(out, rec, 2, name);
        rc |= zmt_mid_add_u16(out, rec, 3, pr ? pr->kind : 0);
        rc |= zmt_mid_add_string(out, rec, 5, part);
        u8 pc = pr && pr->powercut ? 2 : 0;
        if (ctl) {
            u32 bw = (u32)field(m, *ctl, ctl_type == 12 ? 35 : 34, 4);
            if (ctl_type >= 11 && bw != 0xFFFFFFFFu)
                rc |= zmt_mid_add_u32(out, rec, 6, bw);
            rc |= zmt_mid_add_u8(out, rec, 9, (u8)(flags & 1));
            // Bit 5 wins over bit 1, and both win over the part table: flags 0x22 gives 1, 0x02
            // gives 2, and 0 keeps the table's value.
            pc = (flags & 0x20) ? 1 : (flags & 0x2) ? 2 : pc;
        }
        rc |= zmt_mid_add_u8(out, rec, 7, pc);
        rc |= zmt_mid_finish_record(out, rec);
    }
    if (controller) {
        // The device record.
        rc |= zmt_mid_add_record(out, ZMT_MID_DEVICE, &rec);
        rc |= zmt_mid_add_u32(out, rec, ZMT_MID_DEV_RESERVE_WARNING, ZMT_MID_RESERVE_WARNING_DEFAULT);
        rc |= zmt_mid_add_u32(out, rec, ZMT_MID_DEV_REDUCED_WRITE_MARGIN, ZMT_MID_REDUCED_WRITE_MARGIN_DEFAULT);
        rc |= zmt_mid_add_u32(out, rec, ZMT_MID_DEV_READ_ONLY_MARGIN, ZMT_MID_READ_ONLY_MARGIN_DEFAULT);
        if (ctl && ctl_type >= 10) {
            u32 cap = (u32)field(m, *ctl, 18, 4), ss = (u32)field(m, *ctl, 22, 4);
            if (cap != 0xFFFFFFFFu)
                rc |= zmt_mid_add_u32(out, rec, 1, cap == 353000 ? 352000 : cap);
            if (ss != 0xFFFFFFFFu)
                rc |= zmt_mid_add_u32(out, rec, 2, ss);
        }
        if (ctl && ctl_type >= 11) {
            u32 e = (u32)field(m, *ctl, ctl_type == 12 ? 27 : 26, 4);
            if (e != 0xFFFFFFFFu)
                rc |= zmt_mid_add_u32(out, rec, 3, e);
        }
        if (ctl) {
            // Flag bits 6 to 9 go to the fields with the same numbers, so b serves as both shift
            // and field id.
            for (u8 b = 6; b <= 9; b++)
                rc |= zmt_mid_add_u8(out, rec, b, (u8)((flags >> b) & 1));
            if (ctl_type == 12) {
                u16 life = (u16)field(m, *ctl, 39, 2);
                if (life != 0xFFFF)
                    rc |= zmt_mid_add_u16(out, rec, 10, life);
            }
            rc |= zmt_mid_add_u16(out, rec, 13, (flags & 4) ? 100 : 85);
        }
        // Each type 4 section holds one key and one value. Unknown keys, and numbers that fail to
        // parse or miss their lower bound, fall through the chain and add nothing.
        for (u32 i = 0; i < 7; i++) {
            if (!sec[i].valid || sec[i].type != 4)
                continue;
            char key[64], val[64];
            unsigned long v = 0;
            if (!kv(m, sec[i], key, sizeof key, val, sizeof val))
                continue;
            if (!kzmt_strcmp(key, "dual_plane"))
                rc |= zmt_mid_add_u8(out, rec, 4, !kzmt_strcmp(val, "1"));
            else if (!kzmt_strcmp(key, "leb_range_base") && parse_ulong(val, &v) && v > 0)
                rc |= zmt_mid_add_u16(out, rec, 11, (u16)v);
            else if (!kzmt_strcmp(key, "leb_range_num") && parse_ulong(val, &v) && v > 30)
                rc |= zmt_mid_add_u16(out, rec, 12, (u16)v);
            else if (!kzmt_strcmp(key, "emulate_slc") && parse_ulong(val, &v))
                rc |= zmt_mid_add_u8(out, rec, 5, (u8)v);
        }
        rc |= zmt_mid_finish_record(out, rec);
        // The NAND record.
        rc |= zmt_mid_add_record(out, ZMT_MID_NAND, &rec);
        rc |= zmt_mid_add_u32(out, rec, 12, 1);
        if (ctl && ctl_type > 8)
            rc |= zmt_mid_add_u16(out, rec, 14, (u16)field(m, *ctl, 16, 2));
        if (ctl && ctl_type == 12) {
            u32 nv = (u32)field(m, *ctl, 41, 4);
            if (nv != 0xFFFFFFFFu)
                rc |= zmt_mid_add_u32(out, rec, 2, nv);
            // Four 16-bit words at offsets 45, 47, 49 and 51 go to fields 3 to 6. The last ends at
            // offset 52, exactly the end of the 51-byte payload of a type 12 section.
            for (u32 k = 0; k < 4; k++) {
                u16 w = (u16)field(m, *ctl, 45 + 2 * k, 2);
                if (w != 0xFFFF)
                    rc |= zmt_mid_add_u16(out, rec, (u8)(3 + k), w);
            }
        }
        rc |= zmt_mid_finish_record(out, rec);
    }
    // The product record (a controller's only when flags bit 0 is clear).
    if (product && (adapter || !(flags & 1))) {
        char pname[64] = "", ptext[64] = "";
        u32 pos = 0;
        (void)(pstring(m, *product, &pos, pname, sizeof pname) && pstring(m, *product, &pos, ptext, sizeof ptext));
        rc |= zmt_mid_add_record(out, ZMT_MID_PRODUCT, &rec);
        rc |= zmt_mid_add_string(out, rec, 1, pname);
        // A text starting with "FS" goes to field 3, any other to field 6. Reading ptext[1] is
        // within the string because ptext[0] is not the terminator.
        if (ptext[0])
            rc |= zmt_mid_add_string(out, rec, (ptext[0] == 'F' && ptext[1] == 'S') ? 3 : 6, ptext);
        for (u32 i = 0; i < 7; i++) {
            char key[64], val[64];
            // The order of the tests matters: key and val hold nothing until kv has succeeded.
            if (sec[i].valid && sec[i].type == 4 && kv(m, sec[i], key, sizeof key, val, sizeof val) &&
                !kzmt_strcmp(key, "alt_part_number"))
                rc |= zmt_mid_add_string(out, rec, 9, val);
        }
        // The serial comes from the board section, so it needs one even though the rest of this
        // record does not.
        if (!(flags & 1) && board)
            rc |= zmt_mid_add_string(out, rec, 10, serial_text);
        rc |= zmt_mid_finish_record(out, rec);
    }
    if (adapter) {
        // Record 4: the adapter options.
        rc |= zmt_mid_add_record(out, ZMT_MID_ADAPTER_OPTIONS, &rec);
        for (u32 i = 0; i < 7; i++) {
            char key[64], val[64];
            if (sec[i].valid && sec[i].type == 4 && kv(m, sec[i], key, sizeof key, val, sizeof val) &&
                !kzmt_strcmp(key, "epo") && !kzmt_strcmp(val, "1"))
                rc |= zmt_mid_add_u8(out, rec, 1, 1);
        }
        rc |= zmt_mid_finish_record(out, rec);
    }
    // Any failed add fails the whole conversion, and out may by then hold some of the records.
    if (rc)
        return -1;
    return out->used ? 0 : -1;
}
