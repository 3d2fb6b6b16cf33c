// Records and items of the board information image (see the header).
#include "board/zmt_mid.h"

#include "kzmt_log.h"

namespace {

u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

}  // namespace

void zmt_mid_image_init(zmt_mid_image *img)
{
    img->used = 0;
    kzmt_memset(img->reserved2, 0, sizeof img->reserved2);
    kzmt_memset(img->area, 0xFF, sizeof img->area);
}

int zmt_mid_record_at(const zmt_mid_image *img, u32 o, u32 *len)
{
    if (o + 4 > ZMT_MID_BYTES)
        return -1;
    const u8 *r = img->area + o;
    u32 l = le16(r + 2);
    if (r[0] != ZMT_MID_FORMAT || l < 2 || l >= ZMT_MID_BYTES - 4 - o)
        return -1;
    if (zmt_crc16(r + 4, l - 2) != le16(r + 4 + l - 2))
        return -1;
    *len = l;
    return (int)o;
}

int zmt_mid_first_record(const zmt_mid_image *img, u32 *len) { return zmt_mid_record_at(img, 0, len); }

int zmt_mid_next_record(const zmt_mid_image *img, u32 o, u32 len, u32 *next_len)
{
    return zmt_mid_record_at(img, o + len + 4, next_len);
}

int zmt_mid_item_at(const zmt_mid_image *img, u32 o, u32 len, u32 i, u8 *tag, u8 *n, const u8 **value)
{
    // The item, header and value, lies inside the record's item area.
    u32 area = len - 2;
    if (i + 2 > area)
        return -1;
    const u8 *p = img->area + o + 4 + i;
    if (i + 2 + p[1] > area)
        return -1;
    *tag = p[0];
    *n = p[1];
    *value = p + 2;
    return (int)i;
}

u32 zmt_mid_item_u32(const u8 *v, u8 n)
{
    if (n >= 4)
        return (u32)v[0] | (u32)v[1] << 8 | (u32)v[2] << 16 | (u32)v[3] << 24;
    if (n >= 2)
        return (u32)v[0] | (u32)v[1] << 8;
    return n ? v[0] : 0;
}

u16 zmt_mid_item_u16(const u8 *v, u8 n)
{
    if (n >= 2)
        return (u16)(v[0] | v[1] << 8);
    return n ? v[0] : 0;
}

u8 zmt_mid_item_u8(const u8 *v, u8 n) { return n ? v[0] : 0; }
bool zmt_mid_item_bool(const u8 *v, u8 n) { return n && v[0] != 0; }

void zmt_mid_item_string(const u8 *v, u8 n, char *out, u32 size)
{
    if (!size)
        return;
    u32 k = n < size - 1 ? n : size - 1;
    kzmt_memcpy(out, v, k);
    out[k] = 0;
}

u32 zmt_mid_item_raw(const u8 *v, u8 n, u8 *out, u32 size)
{
    if (n > size)
        return 0;
    kzmt_memcpy(out, v, n);
    return n;
}

// ---- builders ------------------------------------------------------------------------------

namespace {

void grow(zmt_mid_image *img, u32 rec, u32 by)
{
    u8 *r = img->area + rec;
    u32 l = le16(r + 2) + by;
    r[2] = (u8)l;
    r[3] = (u8)(l >> 8);
    img->used = (u16)(img->used + by);
}

int add_item(zmt_mid_image *img, u32 rec, u8 tag, const u8 *p, u32 n)
{
    u8 *at = img->area + img->used;
    at[0] = tag;
    at[1] = (u8)n;
    kzmt_memcpy(at + 2, p, n);
    grow(img, rec, n + 2);
    return 0;
}

}  // namespace

int zmt_mid_add_record(zmt_mid_image *img, u8 id, u32 *rec)
{
    if (img->used > 1017)
        return -1;
    u8 *r = img->area + img->used;
    r[0] = ZMT_MID_FORMAT;
    r[1] = id;
    r[2] = 2;  // the CRC still to come
    r[3] = 0;
    *rec = img->used;
    img->used = (u16)(img->used + 4);
    return 0;
}

int zmt_mid_add_u32(zmt_mid_image *img, u32 rec, u8 tag, u32 v)
{
    if (img->used > 1018)
        return -1;
    u8 b[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
    return add_item(img, rec, tag, b, 4);
}

int zmt_mid_add_u16(zmt_mid_image *img, u32 rec, u8 tag, u16 v)
{
    if (img->used > 1020)
        return -1;
    u8 b[2] = {(u8)v, (u8)(v >> 8)};
    return add_item(img, rec, tag, b, 2);
}

int zmt_mid_add_u8(zmt_mid_image *img, u32 rec, u8 tag, u8 v)
{
    if (img->used > 1021)
        return -1;
    return add_item(img, rec, tag, &v, 1);
}

int zmt_mid_add_bytes(zmt_mid_image *img, u32 rec, u8 tag, const void *p, u32 n)
{
    if (n > 255 || (u32)img->used + n + 2 > ZMT_MID_BYTES)
        return -1;
    return add_item(img, rec, tag, (const u8 *)p, n);
}

int zmt_mid_add_string(zmt_mid_image *img, u32 rec, u8 tag, const char *s)
{
    return zmt_mid_add_bytes(img, rec, tag, s, (u32)kzmt_strlen(s));
}

int zmt_mid_finish_record(zmt_mid_image *img, u32 rec)
{
    if ((u32)img->used + 2 > ZMT_MID_BYTES)
        return -1;
    u8 *r = img->area + rec;
    u32 l = le16(r + 2);
    u16 crc = zmt_crc16(r + 4, l - 2);
    img->area[img->used] = (u8)crc;
    img->area[img->used + 1] = (u8)(crc >> 8);
    img->used = (u16)(img->used + 2);
    return 0;
}

// The end byte counts in the used length, so that writing the image ends
// the record list on the EEPROM too (an older longer list behind it would
// otherwise be read as belonging to the new one).
int zmt_mid_add_end(zmt_mid_image *img)
{
    if (img->used >= ZMT_MID_BYTES)
        return -1;
    img->area[img->used] = 0;
    img->used = (u16)(img->used + 1);
    return 0;
}

// ---- the virtual-controller rewrite's image ------------------------------------------------

namespace {

// Device-record items the rewrite changes: the u32 default capacity,
// rated endurance and maximum capacity it rescales, and the u8 count of
// virtual controllers it drops and, for several, gives again.
bool rescaled_item(u8 tag) { return tag == 1 || tag == 3 || tag == 23; }
constexpr u8 k_controller_count_item = 24;

}  // namespace

int zmt_mid_rescale_for_controllers(const zmt_mid_image *in, const struct zmt_mid_pads *pads, bool multiple, u16 count,
                                    zmt_mid_image *out)
{
    // The share of the data pads one controller gets, as a fraction
    // num / den that a value for one controller over the whole card is
    // multiplied by to give several controllers' value (its inverse the
    // other way). A zero or negative share refuses the rewrite.
    u64 num, den;
    if (pads->controllers <= 1) {
        if (!count || pads->total / count <= pads->parity)
            return -1;
        num = pads->total / count - pads->parity;
        den = pads->data;
    } else {
        if ((u64)count * pads->total <= pads->parity)
            return -1;
        num = pads->data;
        den = (u64)count * pads->total - pads->parity;
    }
    if (!num || !den)
        return -1;
    zmt_mid_image_init(out);
    int rescaled = 0;
    u32 len = 0;
    for (int o = zmt_mid_first_record(in, &len); o >= 0; o = zmt_mid_next_record(in, (u32)o, len, &len)) {
        const u8 id = in->area[o + 1];
        const bool device = id == ZMT_MID_DEVICE;
        u32 rec;
        if (zmt_mid_add_record(out, id, &rec))
            return -1;
        u8 tag, n;
        const u8 *v;
        for (int i = zmt_mid_item_at(in, (u32)o, len, 0, &tag, &n, &v); i >= 0;
             i = zmt_mid_item_at(in, (u32)o, len, (u32)i + 2 + n, &tag, &n, &v)) {
            if (device && tag == k_controller_count_item)
                continue;
            if (!device || !rescaled_item(tag)) {
                if (zmt_mid_add_bytes(out, rec, tag, v, n))
                    return -1;
                continue;
            }
            u64 x = zmt_mid_item_u32(v, n);
            if (multiple) {
                x = x * num / den;
            } else {
                x = x * den / num;
                x = (x + 99) / 100 * 100;  // up to whole hundreds
            }
            if (x > 0xFFFFFFFFull || zmt_mid_add_u32(out, rec, tag, (u32)x))
                return -1;
            rescaled = 1;
        }
        if (device && multiple && zmt_mid_add_u8(out, rec, k_controller_count_item, (u8)count))
            return -1;
        if (zmt_mid_finish_record(out, rec))
            return -1;
    }
    if (zmt_mid_add_end(out))
        return -1;
    return rescaled;
}
