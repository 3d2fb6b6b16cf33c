// The direct NAND bus: with CSR_BANK_BUS_MODE on, each write of the control
// word drives the lines of one bank (bits 28-31: bank + 1) shared by all its
// pads. A write strobe (bit 0) latches the driven byte (bits 16-23) when it
// ends: as a command with the command latch (bit 5), an address with the
// address latch (bit 4), data otherwise. A read strobe (bit 1) takes one
// byte from every pad when it starts; pad p's byte is byte p % 4 of data
// word p / 4. Pads that do not answer drive 0xFF.
#include "model.h"

namespace card::detail {

void Model::bus_ctrl_write(u32 v)
{
    u32 prev = bus.ctrl;
    bus.ctrl = v;
    bool write_end = (prev & kBusWriteStrobe) && !(v & kBusWriteStrobe);
    bool read_start = !(prev & kBusReadStrobe) && (v & kBusReadStrobe);
    if (!write_end && !read_start) return;
    if (!(bus.mode & 1)) {
        bad("direct NAND bus strobe (0x%08x) while the bus mode is off", v);
        return;
    }
    if (write_end) {
        unsigned sel = prev >> 28;
        if (sel == 0) {
            bad("direct NAND bus write strobe with no bank selected (0x%08x)", prev);
            return;
        }
        if (!(prev & kBusDrive)) {
            bad("direct NAND bus write strobe without driving the data lines (0x%08x)", prev);
            return;
        }
        if ((prev & kBusCle) && (prev & kBusAle)) {
            bad("direct NAND bus cycle latches command and address at once (0x%08x)", prev);
            return;
        }
        unsigned b = sel - 1;
        u8 byte = static_cast<u8>(prev >> 16);
        for (unsigned p = 0; p < kMaxPads; ++p) {
            if (!pad_answers(b, p)) continue;
            if (prev & kBusCle) chip_command(b, p, byte);
            else if (prev & kBusAle) chip_address(b, p, byte);
            else chip_data_in(b, p, byte);
        }
    }
    if (read_start) {
        unsigned sel = v >> 28;
        if (sel == 0) {
            bad("direct NAND bus read strobe with no bank selected (0x%08x)", v);
            return;
        }
        unsigned b = sel - 1;
        for (unsigned p = 0; p < kMaxPads; ++p)
            bus.data[p] = pad_answers(b, p) ? chip_data_out(b, p) : kNandSilent;
    }
}

}  // namespace card::detail
