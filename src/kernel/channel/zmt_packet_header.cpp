// The packet header's encoding.
#include "channel/zmt_packet_header.h"

#include "kzmt_log.h"

void zmt_packet_header_put(u8 *p, u8 opcode, u64 lba) {
    p[0] = opcode;
    p[1] = (u8)(lba >> 48);
    u16 mid = (u16)(lba >> 32);
    u32 lo = (u32)lba;
    kzmt_memcpy(p + 2, &mid, 2);
    kzmt_memcpy(p + 4, &lo, 4);
}

zmt_packet_header zmt_packet_header_get(const u8 *p) {
    u16 mid;
    u32 lo;
    kzmt_memcpy(&mid, p + 2, 2);
    kzmt_memcpy(&lo, p + 4, 4);
    return {p[0], ((u64)p[1] << 48) | ((u64)mid << 32) | lo};
}
