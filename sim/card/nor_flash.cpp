// The card's NOR flash (32 MiB) and the controller's port to it: a word
// address register, a data register and a control register. Control value
// kNorCtlWrite puts the data register's word on the flash bus at the
// address (once per strobe, however many times the strobe value is
// repeated); kNorCtlRead latches what the flash answers at the address into
// the data register; kNorCtlIdle releases the port.
//
// The flash follows the extended command set of its part family: read array
// (0xFF), read identifier (0x90: manufacturer 0x89 at word 0, the device id
// at word 1, the block's lock bit at word 2 of a block), read and clear
// status (0x70, 0x50), block erase (0x20 0xD0), block lock and unlock
// (0x60 0x01, 0x60 0xD0) and the 32-word buffered program (0xE8, count - 1,
// the words, 0xD0). Status: bit 7 ready (always: the model's operations end
// at once), bit 5 erase error, bit 4 program or sequence error, bit 1 the
// block is locked. Programming can only clear bits. The block map follows
// the device id (Settings::nor_device_id).
//
// At power-on the flash holds the firmware record of the running firmware
// at kNorFwRecordOffset (unless the settings say the card has none): magic,
// u16 length, u16 format, the version as four words (major, minor, micro,
// build), the date as four words (day, month, year, revision), and a name
// and a description of 64 bytes each, NUL-padded; all little-endian.
#include "model.h"

#include <cstdio>
#include <cstring>

namespace card::detail {
namespace {

void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

constexpr u32 kBigBlockWords = 0x10000;    // 128 KiB
constexpr u32 kSmallBlockWords = 0x4000;   // 32 KiB
constexpr u32 kBigBlocks = 255;
constexpr u32 kSmallBlocks = 4;
constexpr u32 kNorCtlWrite = 3;
constexpr u8 kReady = 0x80, kEraseErr = 0x20, kProgErr = 0x10, kLockedBit = 0x02;
constexpr u32 kMaxBufWords = 32;

void Model::nor_init()
{
    nor = NorState{};
    nor.locked.assign(kBigBlocks + kSmallBlocks, s.nor_locked);
    if (s.optrom == 1 || s.optrom == 2) {
        // Header: signature, version block offset in 512-byte units, the
        // marker word; then the version block.
        u8 head[28] = {};
        u16 sig = s.optrom == 1 ? 0xAA55 : 0x55AA;
        head[0] = static_cast<u8>(sig);
        head[1] = static_cast<u8>(sig >> 8);
        head[2] = 1;
        put32(head + 4, 0xEF1);
        nor_write_bytes(s.optrom_base, head, sizeof head);
        u8 ver[24] = {};
        put32(ver + 0, 0xEF10B001u);
        put32(ver + 4, 4);
        put32(ver + 8, 2);
        put32(ver + 12, 1);
        put32(ver + 16, 1234);
        nor_write_bytes(s.optrom_base + 512, ver, sizeof ver);
    }
    if (!s.nor_fw_record) return;
    u8 rec[kNorFwRecordBytes] = {};
    put32(rec + 0, kNorFwRecordMagic);
    put32(rec + 4, kNorFwRecordBytes | (1u << 16));
    u32 major = (s.fw_version >> 20) & 0x3FF, minor = (s.fw_version >> 10) & 0x3FF,
        micro = s.fw_version & 0x3FF;
    put32(rec + 8, major);
    put32(rec + 12, minor);
    put32(rec + 16, micro);
    put32(rec + 20, s.fw_build);
    put32(rec + 24, 15);
    put32(rec + 28, 6);
    put32(rec + 32, 2026);
    put32(rec + 36, 1);
    std::snprintf(reinterpret_cast<char *>(rec + 40), 64, "brevon-controller");
    std::snprintf(reinterpret_cast<char *>(rec + 104), 64, "Brevon controller firmware %u.%u.%u",
                  major, minor, micro);
    nor_write_bytes(kNorFwRecordOffset, rec, sizeof rec);
}

u16 Model::nor_word(u32 word_addr) const
{
    auto stuck = faults.nor_stuck.find(word_addr % (kNorBytes / 2));
    if (stuck != faults.nor_stuck.end()) return stuck->second;
    auto it = nor.words.find(word_addr % (kNorBytes / 2));
    return it == nor.words.end() ? 0xFFFF : it->second;
}

void Model::nor_write_bytes(u32 byte_off, const u8 *p, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        u32 b = (byte_off + i) % kNorBytes;
        u16 w = nor_word(b / 2);
        if (b % 2) w = static_cast<u16>((w & 0x00FF) | (p[i] << 8));
        else w = static_cast<u16>((w & 0xFF00) | p[i]);
        nor_set_word(b / 2, w);
    }
}

void Model::nor_set_word(u32 word_addr, u16 w)
{
    word_addr %= kNorBytes / 2;
    if (w == 0xFFFF) nor.words.erase(word_addr);
    else nor.words[word_addr] = w;
}

u32 Model::nor_block_of(u32 word_addr, u32 *first, u32 *words) const
{
    word_addr %= kNorBytes / 2;
    const bool small_low = s.nor_device_id == 0x891C;
    const u32 small_span = kSmallBlocks * kSmallBlockWords;
    if (small_low) {
        if (word_addr < small_span) {
            *words = kSmallBlockWords;
            *first = word_addr / kSmallBlockWords * kSmallBlockWords;
            return word_addr / kSmallBlockWords;
        }
        u32 rel = word_addr - small_span;
        *words = kBigBlockWords;
        *first = small_span + rel / kBigBlockWords * kBigBlockWords;
        return kSmallBlocks + rel / kBigBlockWords;
    }
    const u32 big_span = kBigBlocks * kBigBlockWords;
    if (word_addr < big_span) {
        *words = kBigBlockWords;
        *first = word_addr / kBigBlockWords * kBigBlockWords;
        return word_addr / kBigBlockWords;
    }
    u32 rel = word_addr - big_span;
    *words = kSmallBlockWords;
    *first = big_span + rel / kSmallBlockWords * kSmallBlockWords;
    return kBigBlocks + rel / kSmallBlockWords;
}

u16 Model::nor_bus_read(u32 word_addr) const
{
    switch (nor.mode) {
    case NorMode::array: return nor_word(word_addr);
    case NorMode::status: return faults.nor_busy ? static_cast<u16>(nor.status & ~kReady) : nor.status;
    case NorMode::ident: {
        u32 first = 0, words = 0;
        u32 blk = nor_block_of(word_addr, &first, &words);
        switch (word_addr - first) {
        case 0: return 0x89;
        case 1: return static_cast<u16>(s.nor_device_id);
        case 2: return nor.locked[blk] ? 1 : 0;
        default: return 0;
        }
    }
    }
    return 0xFFFF;
}

void Model::nor_bus_write(u32 word_addr, u16 v)
{
    u32 first = 0, words = 0;
    const u32 blk = nor_block_of(word_addr, &first, &words);
    const NorStage stage = nor.stage;
    nor.stage = NorStage::idle;
    switch (stage) {
    case NorStage::erase_setup:
        nor.mode = NorMode::status;
        if (v != 0xD0) {
            nor.status |= kEraseErr | kProgErr;
            return;
        }
        if (nor.locked[blk]) {
            nor.status |= kEraseErr | kLockedBit;
            return;
        }
        for (u32 i = 0; i < words; ++i) nor.words.erase(first + i);
        return;
    case NorStage::lock_setup:
        nor.mode = NorMode::status;
        if (v == 0xD0) nor.locked[blk] = false;
        else if (v == 0x01) nor.locked[blk] = true;
        else nor.status |= kEraseErr | kProgErr;
        return;
    case NorStage::buf_count:
        if (v >= kMaxBufWords) {
            nor.status |= kEraseErr | kProgErr;
            return;
        }
        nor.buf_left = v + 1u;
        nor.stage = NorStage::buf_data;
        return;
    case NorStage::buf_data:
        nor.buf.emplace_back(word_addr, v);
        if (--nor.buf_left) nor.stage = NorStage::buf_data;
        else nor.stage = NorStage::buf_confirm;
        return;
    case NorStage::buf_confirm: {
        nor.mode = NorMode::status;
        if (v != 0xD0) {
            nor.status |= kEraseErr | kProgErr;
            return;
        }
        if (nor.locked[nor.buf_block]) {
            nor.status |= kProgErr | kLockedBit;
            return;
        }
        for (const auto &[a, w] : nor.buf) {
            u32 f = 0, n = 0;
            if (nor_block_of(a, &f, &n) != nor.buf_block) {
                nor.status |= kProgErr;
                continue;
            }
            nor_set_word(a, static_cast<u16>(nor_word(a) & w));
        }
        nor.buf.clear();
        return;
    }
    case NorStage::idle: break;
    }
    switch (v) {
    case 0xFF: nor.mode = NorMode::array; return;
    case 0x90: nor.mode = NorMode::ident; return;
    case 0x70: nor.mode = NorMode::status; return;
    case 0x50: nor.status = kReady; return;
    case 0x20:
        nor.mode = NorMode::status;
        nor.stage = NorStage::erase_setup;
        return;
    case 0x60:
        nor.mode = NorMode::status;
        nor.stage = NorStage::lock_setup;
        return;
    case 0xE8:
        // The write buffer is always free: the status read that follows
        // answers ready.
        nor.mode = NorMode::status;
        nor.stage = NorStage::buf_count;
        nor.buf_block = blk;
        nor.buf.clear();
        return;
    default:
        log("NOR command 0x%x is not modelled; ignored", v);
        return;
    }
}

void Model::nor_port_write(u32 off, u32 v)
{
    if (off == win::kNorAddr) {
        nor.addr = v % (kNorBytes / 2);
        return;
    }
    if (off == win::kNorData) {
        nor.wdata = v & 0xFFFF;
        return;
    }
    // The control register.
    const u32 prev = nor.ctl;
    nor.ctl = v;
    if (v == kNorCtlRead) nor.data = nor_bus_read(nor.addr);
    else if (v == kNorCtlWrite) {
        if (prev != kNorCtlWrite) nor_bus_write(nor.addr, static_cast<u16>(nor.wdata));
    } else if (v != kNorCtlIdle && v != 0) log("NOR control 0x%x is not modelled; ignored", v);
}

}  // namespace card::detail
