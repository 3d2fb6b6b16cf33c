// Port operations of the XSVF player wired to the card model's JTAG TAP, as
// the library's JTAG port wires them to the card's JTAG registers; waits are
// added up instead of slept.
#ifndef TESTS_SIM_XSVF_TAP_PORT_H
#define TESTS_SIM_XSVF_TAP_PORT_H

#include <card/jtag_tap.h>
#include <xsvf/xsvf_player.h>

#include <cstdint>

namespace zmt_test {

struct tap_port {
    card::JtagTap tap;
    uint64_t waited_us = 0;
    unsigned waits = 0;
    size_t last_progress = 0;

    explicit tap_port(const card::JtagTap::Config& c = {}) : tap(c) {}

    static tap_port* self(void* ctx) { return static_cast<tap_port*>(ctx); }
    static int set_port(uint16_t port, int16_t level, void* ctx)
    {
        auto& t = self(ctx)->tap;
        switch (port) {
        case XSVF_PORT_TCK: t.set_tck(level != 0); return 0;
        case XSVF_PORT_TMS: t.set_tms(level != 0); return 0;
        case XSVF_PORT_TDI: t.set_tdi(level != 0); return 0;
        default: return level;
        }
    }
    static void pulse(void* ctx)
    {
        self(ctx)->tap.set_tck(false);
        self(ctx)->tap.set_tck(true);
    }
    static int tdo(void* ctx) { return self(ctx)->tap.tdo() ? 1 : 0; }
    static void wait(int32_t us, void* ctx)
    {
        self(ctx)->waited_us += uint64_t(us);
        ++self(ctx)->waits;
    }
    static void progress(size_t consumed, size_t, void* ctx) { self(ctx)->last_progress = consumed; }

    int play(const uint8_t* bytes, size_t len)
    {
        static const xsvf_port_ops ops = {set_port, pulse, tdo, wait, progress};
        return xsvf_play_stream(bytes, len, &ops, this);
    }
};

}  // namespace zmt_test

#endif
