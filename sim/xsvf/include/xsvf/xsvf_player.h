// The XSVF player that the library's JTAG port hands an XSVF stream to: it
// interprets the stream's instructions and drives a JTAG TAP through the
// caller's port operations (set TCK, TMS or TDI; pulse TCK; read TDO; wait).
//
// The player first resets the TAP (five clocks with TMS high) and from then
// on tracks the controller's state itself. Every length in the stream is
// bounded before use: shift lengths by XSVF_MAX_BITS, every read by the
// stream's end, XCOMMENT text by its terminator within the stream. It runs on
// the calling thread and returns when the stream ends or fails; waits are
// the port's. Error lines go to standard output.
#ifndef SIM_XSVF_XSVF_PLAYER_H
#define SIM_XSVF_XSVF_PLAYER_H

#include <cstddef>
#include <cstdint>

// Port identifiers of set_port.
#define XSVF_PORT_TCK 0
#define XSVF_PORT_TMS 1
#define XSVF_PORT_TDI 2

// Longest scan (bits) of one XSIR, XSIR2 or XSDR-family instruction.
#define XSVF_MAX_BITS 65536u

enum xsvf_result {
    XSVF_OK = 0,
    XSVF_ERROR_UNKNOWN = 1,
    XSVF_ERROR_TDO_MISMATCH = 2,   // a compared TDO bit differed (no retries given)
    XSVF_ERROR_MAX_RETRIES = 3,    // still different after XREPEAT retries
    XSVF_ERROR_ILLEGAL_COMMAND = 4,
    XSVF_ERROR_ILLEGAL_STATE = 5,  // a state number out of range, or a scan continued outside Shift-DR
    XSVF_ERROR_DATA_OVERFLOW = 6,  // a length or time beyond the player's bounds
    XSVF_ERROR_TRUNCATED = 7,      // the stream ends inside an instruction or without XCOMPLETE
};

struct xsvf_port_ops {
    // Drives TCK, TMS or TDI to `level` (0 or 1).
    int (*set_port)(uint16_t port, int16_t level, void* ctx);
    // TCK low, then high: the TAP samples TMS and TDI on the rising edge.
    void (*pulse_clock)(void* ctx);
    // TDO as the TAP presents it before the next rising edge.
    int (*read_tdo_bit)(void* ctx);
    // Waits (or clocks) `microseconds` in the current state.
    void (*wait_time)(int32_t microseconds, void* ctx);
    // After every instruction: bytes of the stream consumed so far. May be NULL.
    void (*progress)(size_t consumed, size_t length, void* ctx);
};

// Plays the whole stream: XSVF_OK once XCOMPLETE is reached, else the first
// error (nothing after it is played).
int xsvf_play_stream(const uint8_t* bytes, size_t length, const xsvf_port_ops* ops, void* ctx);

#endif
