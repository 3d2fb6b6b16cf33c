// The NAND clock manager and its reconfiguration port. Taking the port
// (command bit 23) holds the manager in reset, so it loses its lock; an
// enable pulse (bit 24 rising) reads or, with bit 25, writes register
// bits 16-22 of the command with the low 16 bits; the status register then
// shows ready (bit 16) and the data read (bits 0-15). Releasing the port
// lets the manager lock again. The output clock period is (high + low time)
// x 1000 ps from register 0x0A (bits 0-5 high, bits 6-11 low).
#include "model.h"

namespace card::detail {

void Model::drp_cmd_write(u32 v)
{
    u32 prev = clk.cmd;
    clk.cmd = v;
    bool taken = v & kDrpTake, was_taken = prev & kDrpTake;
    if (taken && !was_taken) clk.locked = false;
    if ((v & kDrpEnable) && !(prev & kDrpEnable)) {
        if (!taken) {
            bad("clock manager register access (0x%08x) without taking the port", v);
        } else {
            u8 reg = static_cast<u8>((v >> 16) & 127);
            if (v & kDrpWrite) {
                clk.drp[reg] = static_cast<u16>(v);
                clk.log.push_back({reg, true, static_cast<u16>(v)});
            } else {
                clk.data = clk.drp[reg];
                clk.log.push_back({reg, false, clk.data});
            }
            clk.ready = true;
        }
    }
    if (!taken && was_taken) clk.locked = true;
}

u32 Model::drp_status() const
{
    return (clk.ready ? kDrpReady : 0) | (clock_locked() ? kDrpLocked : 0) | clk.data;
}

u32 Model::clock_period_ps() const
{
    u32 r = clk.drp[0x0A];
    return ((r & 0x3F) + ((r >> 6) & 0x3F)) * 1000;
}

}  // namespace card::detail
