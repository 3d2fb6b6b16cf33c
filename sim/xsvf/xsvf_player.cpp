// XSVF interpreter (see xsvf_player.h).
//
// Stream format: one opcode byte per instruction, then its operands.
// Numbers are big-endian. A scan vector of n bits is ceil(n / 8) bytes, most
// significant byte first; bit 0 (the last byte's lowest bit) is shifted
// first. Scan vectors of the XSDR family are XSDRSIZE bits long.
#include "xsvf/xsvf_player.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

enum : uint8_t {
    XCOMPLETE = 0x00,
    XTDOMASK = 0x01,
    XSIR = 0x02,
    XSDR = 0x03,
    XRUNTEST = 0x04,
    XREPEAT = 0x07,
    XSDRSIZE = 0x08,
    XSDRTDO = 0x09,
    XSETSDRMASKS = 0x0a,
    XSDRINC = 0x0b,
    XSDRB = 0x0c,
    XSDRC = 0x0d,
    XSDRE = 0x0e,
    XSDRTDOB = 0x0f,
    XSDRTDOC = 0x10,
    XSDRTDOE = 0x11,
    XSTATE = 0x12,
    XENDIR = 0x13,
    XENDDR = 0x14,
    XSIR2 = 0x15,
    XCOMMENT = 0x16,
    XWAIT = 0x17,
};

// TAP controller states, numbered as XSTATE and XWAIT name them.
enum tap : uint8_t {
    RESET, IDLE, DR_SELECT, DR_CAPTURE, DR_SHIFT, DR_EXIT1, DR_PAUSE, DR_EXIT2, DR_UPDATE,
    IR_SELECT, IR_CAPTURE, IR_SHIFT, IR_EXIT1, IR_PAUSE, IR_EXIT2, IR_UPDATE,
    TAP_STATES
};

// Successor of each state for TMS low and TMS high.
const uint8_t STEP[TAP_STATES][2] = {
    {IDLE, RESET},           {IDLE, DR_SELECT},      {DR_CAPTURE, IR_SELECT}, {DR_SHIFT, DR_EXIT1},
    {DR_SHIFT, DR_EXIT1},    {DR_PAUSE, DR_UPDATE},  {DR_PAUSE, DR_EXIT2},    {DR_SHIFT, DR_UPDATE},
    {IDLE, DR_SELECT},       {IR_CAPTURE, RESET},    {IR_SHIFT, IR_EXIT1},    {IR_SHIFT, IR_EXIT1},
    {IR_PAUSE, IR_UPDATE},   {IR_PAUSE, IR_EXIT2},   {IR_SHIFT, IR_UPDATE},   {IDLE, DR_SELECT},
};

// A scan vector, bit i in byte i / 8 (bit i % 8): the stream's order reversed.
using bits = std::vector<uint8_t>;

bool bit(const bits& v, uint32_t i) { return (v[i / 8] >> (i % 8)) & 1u; }
void set_bit(bits& v, uint32_t i, bool b)
{
    if (b)
        v[i / 8] = uint8_t(v[i / 8] | (1u << (i % 8)));
    else
        v[i / 8] = uint8_t(v[i / 8] & ~(1u << (i % 8)));
}

class player {
public:
    player(const uint8_t* bytes, size_t length, const xsvf_port_ops* ops, void* ctx)
        : in_(bytes), len_(length), ops_(ops), ctx_(ctx)
    {
        for (bits* v : {&tdi_, &tdo_, &expected_, &mask_, &addr_mask_, &data_mask_, &data_})
            v->assign(XSVF_MAX_BITS / 8, 0);
    }

    int run()
    {
        // Test-Logic-Reset from any state.
        for (int i = 0; i < 5; ++i)
            clock(true);
        state_ = RESET;
        while (pos_ < len_) {
            size_t at = pos_;
            uint8_t op = in_[pos_++];
            int r = step(op);
            if (r == DONE) {
                report();
                return XSVF_OK;
            }
            if (r != XSVF_OK) {
                std::printf("XSVF: instruction 0x%02x at byte %zu failed: %s\n", unsigned(op), at, describe(r));
                return r;
            }
            report();
        }
        std::printf("XSVF: stream of %zu bytes ends without XCOMPLETE\n", len_);
        return XSVF_ERROR_TRUNCATED;
    }

private:
    static constexpr int DONE = -1;

    static const char* describe(int r)
    {
        switch (r) {
        case XSVF_ERROR_TDO_MISMATCH: return "TDO mismatch";
        case XSVF_ERROR_MAX_RETRIES: return "TDO mismatch after every retry";
        case XSVF_ERROR_ILLEGAL_COMMAND: return "unknown instruction";
        case XSVF_ERROR_ILLEGAL_STATE: return "illegal TAP state";
        case XSVF_ERROR_DATA_OVERFLOW: return "length or time out of bounds";
        case XSVF_ERROR_TRUNCATED: return "stream ends inside the instruction";
        default: return "error";
        }
    }

    void report()
    {
        if (ops_->progress != nullptr)
            ops_->progress(pos_, len_, ctx_);
    }

    // --- stream -----------------------------------------------------------

    bool read_u8(uint8_t* v)
    {
        if (len_ - pos_ < 1)
            return false;
        *v = in_[pos_++];
        return true;
    }
    bool read_be(unsigned bytes, uint32_t* v)
    {
        if (len_ - pos_ < bytes)
            return false;
        uint32_t x = 0;
        for (unsigned i = 0; i < bytes; ++i)
            x = (x << 8) | in_[pos_++];
        *v = x;
        return true;
    }
    // A vector of n bits (n <= XSVF_MAX_BITS, checked by the callers).
    bool read_vector(uint32_t n, bits* v)
    {
        size_t bytes = (size_t(n) + 7) / 8;
        if (len_ - pos_ < bytes)
            return false;
        std::memset(v->data(), 0, v->size());
        for (size_t j = 0; j < bytes; ++j)
            (*v)[j] = in_[pos_ + bytes - 1 - j];
        pos_ += bytes;
        return true;
    }

    // --- TAP --------------------------------------------------------------

    void clock(bool tms)
    {
        ops_->set_port(XSVF_PORT_TMS, tms ? 1 : 0, ctx_);
        ops_->pulse_clock(ctx_);
        state_ = STEP[state_][tms ? 1 : 0];
    }

    // Moves along the shortest TMS path (the shift states are never on
    // one: they loop on themselves); Test-Logic-Reset is always forced with
    // five clocks.
    void go(uint8_t target)
    {
        if (target == RESET) {
            for (int i = 0; i < 5; ++i)
                clock(true);
            return;
        }
        while (state_ != target) {
            uint8_t from[TAP_STATES];
            std::memset(from, 0xff, sizeof(from));
            uint8_t queue[TAP_STATES];
            unsigned head = 0, tail = 0;
            queue[tail++] = state_;
            from[state_] = state_;
            while (head < tail && from[target] == 0xff) {
                uint8_t s = queue[head++];
                for (int tms = 0; tms < 2; ++tms) {
                    uint8_t n = STEP[s][tms];
                    if (from[n] == 0xff) {
                        from[n] = s;
                        queue[tail++] = n;
                    }
                }
            }
            // First step of the path: walk back from the target.
            uint8_t next = target;
            while (from[next] != state_)
                next = from[next];
            clock(STEP[state_][1] == next);
        }
    }

    // States the TAP stays in while TCK runs with TMS unchanged (each is
    // entered with the TMS level that holds it).
    static bool holds(uint8_t s)
    {
        return s == RESET || s == IDLE || s == DR_SHIFT || s == DR_PAUSE || s == IR_SHIFT || s == IR_PAUSE;
    }

    void wait(uint32_t usec)
    {
        if (usec > 0)
            ops_->wait_time(int32_t(usec), ctx_);
    }

    // Leaves a finished scan: with a run-test time the TAP waits it out in
    // Run-Test/Idle (whatever the end state says), else it goes to the
    // scan's end state.
    void finish_scan(uint8_t end_state)
    {
        if (runtest_ == 0) {
            go(end_state);
            return;
        }
        go(IDLE);
        wait(runtest_);
    }

    // Shifts n bits of tdi_ from the current shift state, recording TDO in
    // tdo_; the last bit leaves for Exit1 when `exit`.
    void shift(uint32_t n, bool exit)
    {
        for (uint32_t i = 0; i < n; ++i) {
            bool last = exit && i + 1 == n;
            ops_->set_port(XSVF_PORT_TDI, bit(tdi_, i) ? 1 : 0, ctx_);
            set_bit(tdo_, i, ops_->read_tdo_bit(ctx_) & 1);
            clock(last);
        }
    }

    // From any state into the register's Shift state through its Capture
    // state; an empty scan goes from Capture straight to Exit1.
    void enter_scan(bool ir, uint32_t n)
    {
        go(ir ? IR_CAPTURE : DR_CAPTURE);
        clock(n == 0);
    }

    bool tdo_matches(uint32_t n) const
    {
        for (uint32_t i = 0; i < n; ++i)
            if (bit(mask_, i) && bit(tdo_, i) != bit(expected_, i))
                return false;
        return true;
    }

    // One whole DR scan with compare and retries, ending in the ENDDR state.
    int scan_dr()
    {
        enter_scan(false, sdr_bits_);
        shift(sdr_bits_, true);
        uint32_t pause = runtest_;
        for (unsigned tries = 0; !tdo_matches(sdr_bits_); ++tries) {
            if (tries >= repeat_)
                return repeat_ == 0 ? XSVF_ERROR_TDO_MISMATCH : XSVF_ERROR_MAX_RETRIES;
            // Again without a new capture: Exit1, Pause (waiting a quarter
            // longer each time, never beyond the longest wait the port
            // takes), Exit2, Shift.
            go(DR_PAUSE);
            pause = uint32_t(std::min<uint64_t>(uint64_t(pause) + pause / 4, INT32_MAX));
            wait(pause);
            go(DR_EXIT2);
            clock(false);
            shift(sdr_bits_, true);
        }
        finish_scan(end_dr_);
        return XSVF_OK;
    }

    int scan_ir(uint32_t n)
    {
        if (n > XSVF_MAX_BITS)
            return XSVF_ERROR_DATA_OVERFLOW;
        if (!read_vector(n, &tdi_))
            return XSVF_ERROR_TRUNCATED;
        enter_scan(true, n);
        shift(n, true);
        finish_scan(end_ir_);
        return XSVF_OK;
    }

    // XSDRB/C/E and their TDO forms: `begin` enters Shift-DR, the others
    // continue in it; `end` leaves for the ENDDR state.
    int scan_piece(bool with_tdo, bool begin, bool end)
    {
        if (!read_vector(sdr_bits_, &tdi_) || (with_tdo && !read_vector(sdr_bits_, &expected_)))
            return XSVF_ERROR_TRUNCATED;
        if (begin)
            enter_scan(false, sdr_bits_);
        else if (state_ != DR_SHIFT)
            return XSVF_ERROR_ILLEGAL_STATE;
        shift(sdr_bits_, end);
        if (with_tdo && !tdo_matches(sdr_bits_))
            return XSVF_ERROR_TDO_MISMATCH;
        if (end)
            finish_scan(end_dr_);
        return XSVF_OK;
    }

    // Adds one to the address held in the address-mask bits of tdi_ and
    // places data_ (popcount(data mask) bits) into the data-mask bits.
    void next_increment()
    {
        bool carry = true;
        for (uint32_t i = 0; i < sdr_bits_ && carry; ++i) {
            if (!bit(addr_mask_, i))
                continue;
            carry = bit(tdi_, i);
            set_bit(tdi_, i, !bit(tdi_, i));
        }
        uint32_t d = 0;
        for (uint32_t i = 0; i < sdr_bits_; ++i)
            if (bit(data_mask_, i))
                set_bit(tdi_, i, bit(data_, d++));
    }

    uint32_t data_mask_bits() const
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < sdr_bits_; ++i)
            n += bit(data_mask_, i);
        return n;
    }

    int state_operand(uint8_t* s, uint8_t first, uint8_t second)
    {
        uint8_t v;
        if (!read_u8(&v))
            return XSVF_ERROR_TRUNCATED;
        if (v > 1)
            return XSVF_ERROR_ILLEGAL_STATE;
        *s = v == 0 ? first : second;
        return XSVF_OK;
    }

    int time_operand(uint32_t* usec)
    {
        if (!read_be(4, usec))
            return XSVF_ERROR_TRUNCATED;
        return *usec > uint32_t(INT32_MAX) ? XSVF_ERROR_DATA_OVERFLOW : XSVF_OK;
    }

    int step(uint8_t op)
    {
        uint8_t u8;
        uint32_t u32;
        switch (op) {
        case XCOMPLETE: return DONE;
        case XTDOMASK: return read_vector(sdr_bits_, &mask_) ? XSVF_OK : XSVF_ERROR_TRUNCATED;
        case XSIR:
            if (!read_u8(&u8))
                return XSVF_ERROR_TRUNCATED;
            return scan_ir(u8);
        case XSIR2:
            if (!read_be(2, &u32))
                return XSVF_ERROR_TRUNCATED;
            return scan_ir(u32);
        case XSDR:
            if (!read_vector(sdr_bits_, &tdi_))
                return XSVF_ERROR_TRUNCATED;
            return scan_dr();
        case XSDRTDO:
            if (!read_vector(sdr_bits_, &tdi_) || !read_vector(sdr_bits_, &expected_))
                return XSVF_ERROR_TRUNCATED;
            return scan_dr();
        case XRUNTEST: return time_operand(&runtest_);
        case XREPEAT: return read_u8(&repeat_) ? XSVF_OK : XSVF_ERROR_TRUNCATED;
        case XSDRSIZE:
            if (!read_be(4, &u32))
                return XSVF_ERROR_TRUNCATED;
            if (u32 > XSVF_MAX_BITS)
                return XSVF_ERROR_DATA_OVERFLOW;
            sdr_bits_ = u32;
            return XSVF_OK;
        case XSETSDRMASKS:
            if (!read_vector(sdr_bits_, &addr_mask_) || !read_vector(sdr_bits_, &data_mask_))
                return XSVF_ERROR_TRUNCATED;
            return XSVF_OK;
        case XSDRINC: {
            if (!read_vector(sdr_bits_, &tdi_) || !read_u8(&u8))
                return XSVF_ERROR_TRUNCATED;
            int r = scan_dr();
            uint32_t data_bits = data_mask_bits();
            for (unsigned i = 0; r == XSVF_OK && i < u8; ++i) {
                if (!read_vector(data_bits, &data_))
                    return XSVF_ERROR_TRUNCATED;
                next_increment();
                r = scan_dr();
            }
            return r;
        }
        case XSDRB: return scan_piece(false, true, false);
        case XSDRC: return scan_piece(false, false, false);
        case XSDRE: return scan_piece(false, false, true);
        case XSDRTDOB: return scan_piece(true, true, false);
        case XSDRTDOC: return scan_piece(true, false, false);
        case XSDRTDOE: return scan_piece(true, false, true);
        case XSTATE:
            if (!read_u8(&u8))
                return XSVF_ERROR_TRUNCATED;
            if (u8 >= TAP_STATES)
                return XSVF_ERROR_ILLEGAL_STATE;
            go(u8);
            return XSVF_OK;
        case XENDIR: return state_operand(&end_ir_, IDLE, IR_PAUSE);
        case XENDDR: return state_operand(&end_dr_, IDLE, DR_PAUSE);
        case XCOMMENT: {
            const void* nul = std::memchr(in_ + pos_, 0, len_ - pos_);
            if (nul == nullptr)
                return XSVF_ERROR_TRUNCATED;
            pos_ = size_t(static_cast<const uint8_t*>(nul) - in_) + 1;
            return XSVF_OK;
        }
        case XWAIT: {
            uint8_t wait_state, end_state;
            if (!read_u8(&wait_state) || !read_u8(&end_state))
                return XSVF_ERROR_TRUNCATED;
            int r = time_operand(&u32);
            if (r != XSVF_OK)
                return r;
            if (wait_state >= TAP_STATES || end_state >= TAP_STATES)
                return XSVF_ERROR_ILLEGAL_STATE;
            // The port makes short waits out of clock pulses, which would
            // carry the TAP on from a state it cannot hold.
            if (u32 > 0 && !holds(wait_state))
                return XSVF_ERROR_ILLEGAL_STATE;
            go(wait_state);
            wait(u32);
            go(end_state);
            return XSVF_OK;
        }
        default: return XSVF_ERROR_ILLEGAL_COMMAND;
        }
    }

    const uint8_t* in_;
    size_t len_;
    size_t pos_ = 0;
    const xsvf_port_ops* ops_;
    void* ctx_;

    uint8_t state_ = RESET;
    uint8_t end_ir_ = IDLE;
    uint8_t end_dr_ = IDLE;
    uint8_t repeat_ = 0;
    uint32_t runtest_ = 0;
    uint32_t sdr_bits_ = 0;
    bits tdi_, tdo_, expected_, mask_, addr_mask_, data_mask_, data_;
};

}  // namespace

int xsvf_play_stream(const uint8_t* bytes, size_t length, const xsvf_port_ops* ops, void* ctx)
{
    if (bytes == nullptr && length != 0)
        return XSVF_ERROR_UNKNOWN;
    player p(bytes, length, ops, ctx);
    return p.run();
}
