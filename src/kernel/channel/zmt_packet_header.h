// The 8-byte header that opens every packet on the media: an opcode and a
// 56-bit LBA (byte 0 the opcode, byte 1 LBA bits 48-55, bytes 2-3 bits
// 32-47, bytes 4-7 bits 0-31, host order). The channel writes it for the
// erase-block footer it closes an LEB with; the log (store/log/zmt_eb_header.h)
// gives the opcodes their meaning.
//
// Plain byte moves: no locks, any context; a read header is not checked here.
#ifndef ZMT_PACKET_HEADER_H
#define ZMT_PACKET_HEADER_H

#include <zamtrel/zmt_types.h>

struct zmt_packet_header {
    u8 opcode;
    u64 lba;             // 56 bits
};

void zmt_packet_header_put(u8 *p, u8 opcode, u64 lba);
struct zmt_packet_header zmt_packet_header_get(const u8 *p);

#endif
