// The 8-byte header that opens every packet on the media: an opcode and a
// 56-bit LBA (byte 0 the opcode, byte 1 LBA bits 48-55, bytes 2-3 bits
// 32-47, bytes 4-7 bits 0-31, host order). The channel writes it for the
// erase-block footer it closes an LEB with and for the index lists; the log
// (store/log/zmt_eb_header.h) writes and reads the rest.
//
// Plain byte moves: no locks, any context; a read header is not checked here.
#ifndef ZMT_PACKET_HEADER_H
#define ZMT_PACKET_HEADER_H

#include <zamtrel/zmt_types.h>

// Opcodes: the entry a packet header opens.
enum {
    ZMT_OP_EB_OPENER = 0x84,
    ZMT_OP_EB_FOOTER = 0x85,
    ZMT_OP_CHECKPOINT = 0x87,
    ZMT_OP_FORMAT_NOTE = 0x88,
    ZMT_OP_MD_HEADER = 0x89,
    ZMT_OP_MD_BLOCK = 0x8A,
    ZMT_OP_SHUTDOWN = 0x8B,
    ZMT_OP_DATA = 0x90,      // 0x90-0x9F
    ZMT_OP_SYSTEM = 0xA0,    // 0xA0-0xAF
    ZMT_OP_ATOMIC_MORE = 0x08,  // in data and system opcodes: the atomic write goes on
    ZMT_OP_ERASED = 0xFF,
};

inline bool zmt_op_is_data(u8 op) { return (op & 0xF0) == ZMT_OP_DATA; }
inline bool zmt_op_is_system(u8 op) { return (op & 0xF0) == ZMT_OP_SYSTEM; }

struct zmt_packet_header {
    u8 opcode;
    u64 lba;             // 56 bits
};

void zmt_packet_header_put(u8 *p, u8 opcode, u64 lba);
struct zmt_packet_header zmt_packet_header_get(const u8 *p);

#endif
