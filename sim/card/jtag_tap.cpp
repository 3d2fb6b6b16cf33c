// JTAG TAP of the programmable logic (see card/jtag_tap.h).
#include "card/jtag_tap.h"

namespace card {

namespace {

// The controller's next state: a switch per state, as the logic decodes it.
JtagTap::State next(JtagTap::State s, bool tms)
{
    using S = JtagTap;
    switch (s) {
    case S::TEST_LOGIC_RESET: return tms ? S::TEST_LOGIC_RESET : S::RUN_TEST_IDLE;
    case S::RUN_TEST_IDLE: return tms ? S::SELECT_DR : S::RUN_TEST_IDLE;
    case S::SELECT_DR: return tms ? S::SELECT_IR : S::CAPTURE_DR;
    case S::CAPTURE_DR:
    case S::SHIFT_DR: return tms ? S::EXIT1_DR : S::SHIFT_DR;
    case S::EXIT1_DR: return tms ? S::UPDATE_DR : S::PAUSE_DR;
    case S::PAUSE_DR: return tms ? S::EXIT2_DR : S::PAUSE_DR;
    case S::EXIT2_DR: return tms ? S::UPDATE_DR : S::SHIFT_DR;
    case S::SELECT_IR: return tms ? S::TEST_LOGIC_RESET : S::CAPTURE_IR;
    case S::CAPTURE_IR:
    case S::SHIFT_IR: return tms ? S::EXIT1_IR : S::SHIFT_IR;
    case S::EXIT1_IR: return tms ? S::UPDATE_IR : S::PAUSE_IR;
    case S::PAUSE_IR: return tms ? S::EXIT2_IR : S::PAUSE_IR;
    case S::EXIT2_IR: return tms ? S::UPDATE_IR : S::SHIFT_IR;
    case S::UPDATE_DR:
    case S::UPDATE_IR: return tms ? S::SELECT_DR : S::RUN_TEST_IDLE;
    }
    return S::TEST_LOGIC_RESET;
}

std::vector<bool> word_bits(uint32_t v, unsigned n)
{
    std::vector<bool> b(n);
    for (unsigned i = 0; i < n; ++i)
        b[i] = (v >> i) & 1u;
    return b;
}

}  // namespace

JtagTap::JtagTap(const Config& c) : cfg_(c), ir_(IDCODE), user_(c.user_bits, false) {}

void JtagTap::set_tck(bool level)
{
    bool rising = level && !tck_;
    tck_ = level;
    if (rising)
        rising_edge();
}

bool JtagTap::tdo() const
{
    if ((state_ == SHIFT_DR || state_ == SHIFT_IR) && !shift_.empty())
        return shift_[0];
    return false;
}

void JtagTap::capture_dr()
{
    switch (ir_) {
    case IDCODE: shift_ = word_bits(cfg_.idcode, 32); break;
    case USER: shift_ = user_; break;
    case STATUS:
        ++status_captures_;
        shift_ = word_bits(status_captures_ > cfg_.status_done_after ? 1u : 0u, 8);
        break;
    default: shift_ = {false}; break;   // CONFIG, BYPASS and unknown: one bit, captured 0
    }
}

void JtagTap::rising_edge()
{
    ++edges_;
    // The action of the state being left, then the move.
    switch (state_) {
    case CAPTURE_DR: capture_dr(); break;
    case CAPTURE_IR: shift_ = word_bits(1u, IR_BITS); break;
    case SHIFT_DR:
    case SHIFT_IR:
        if (state_ == SHIFT_DR && ir_ == CONFIG)
            config_.push_back(tdi_);
        if (!shift_.empty()) {
            shift_.erase(shift_.begin());
            shift_.push_back(tdi_);
        }
        break;
    default: break;
    }
    state_ = next(state_, tms_);
    switch (state_) {
    case TEST_LOGIC_RESET: ir_ = IDCODE; break;
    case UPDATE_IR: {
        uint32_t v = 0;
        for (unsigned i = 0; i < IR_BITS && i < shift_.size(); ++i)
            v |= uint32_t(shift_[i]) << i;
        ir_ = v;
        break;
    }
    case UPDATE_DR:
        ++updates_dr_;
        if (ir_ == USER)
            user_ = shift_;
        break;
    default: break;
    }
}

}  // namespace card
