// 16-byte identifiers.
#include "datapath/zmt_uuid.h"

void zmt_uuid_copy(u8 *dst, const u8 *src) {
    for (int i = 0; i < ZMT_UUID_BYTES; i++)
        dst[i] = src[i];
}

int zmt_uuid_compare(const u8 *a, const u8 *b) {
    // The bytes are unsigned and the lowest index weighs most, so 0x7F sorts before 0x80 whatever
    // follows.
    for (int i = 0; i < ZMT_UUID_BYTES; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

void zmt_uuid_clear(u8 *uuid) {
    for (int i = 0; i < ZMT_UUID_BYTES; i++)
        uuid[i] = 0;
}

int zmt_uuid_is_null(const u8 *uuid) {
    for (int i = 0; i < ZMT_UUID_BYTES; i++)
        if (uuid[i])
            return 0;
    return 1;
}

void zmt_uuid_unparse(const u8 *uuid, char *out) {
    static const char hex[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < ZMT_UUID_BYTES; i++) {
        // Tested before byte i is written, so a dash never leads or ends the text.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[o++] = '-';
        out[o++] = hex[uuid[i] >> 4];
        out[o++] = hex[uuid[i] & 0xF];
    }
    // o is 36 here, 32 digits and 4 dashes, so the zero takes the buffer's last byte.
    out[o] = 0;
}
