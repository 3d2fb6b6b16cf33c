// The card's NOR flash (32 MiB) and the controller's port to it: a word
// address register, a control register and a data register. A control write
// of kNorCtlRead latches the word at the address into the data register; a
// write of kNorCtlIdle releases the port. The flash reads erased (0xFFFF)
// except where something was written.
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

void Model::nor_init()
{
    nor = NorState{};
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
        if (w == 0xFFFF) nor.words.erase(b / 2);
        else nor.words[b / 2] = w;
    }
}

void Model::nor_port_write(u32 off, u32 v)
{
    if (off == win::kNorAddr) {
        nor.addr = v % (kNorBytes / 2);
        return;
    }
    // The control register.
    if (v == kNorCtlRead) nor.data = nor_word(nor.addr);
    else if (v != kNorCtlIdle) log("NOR control 0x%x is not modelled; ignored", v);
}

}  // namespace card::detail
