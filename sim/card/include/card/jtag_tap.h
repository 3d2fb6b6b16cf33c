// The programmable logic's JTAG test access port: the sixteen-state TAP
// controller, a 6-bit instruction register and the data registers behind
// it. TMS and TDI are sampled on the rising edge of TCK; TDO shows the
// selected register's lowest bit while a Shift state is held (0 elsewhere).
//
// Instructions: IDCODE (the part's 32-bit identification, selected after
// reset), BYPASS (one bit; also every unknown instruction), USER (a register
// of `user_bits` that captures the value last updated into it), CONFIG (one
// bit that records every bit shifted through it: the configuration stream),
// STATUS (8 bits: bit 0 is "done" once `status_done_after` captures have
// happened). The instruction register captures ...000001.
//
// One object is driven by one thread at a time (the card model's lock, or a
// test's own thread).
#ifndef CARD_JTAG_TAP_H
#define CARD_JTAG_TAP_H

#include <cstdint>
#include <vector>

namespace card {

class JtagTap {
public:
    enum State : uint8_t {
        TEST_LOGIC_RESET, RUN_TEST_IDLE, SELECT_DR, CAPTURE_DR, SHIFT_DR, EXIT1_DR, PAUSE_DR, EXIT2_DR,
        UPDATE_DR, SELECT_IR, CAPTURE_IR, SHIFT_IR, EXIT1_IR, PAUSE_IR, EXIT2_IR, UPDATE_IR,
    };
    static constexpr unsigned IR_BITS = 6;
    static constexpr uint32_t IDCODE = 0x09, USER = 0x02, CONFIG = 0x05, STATUS = 0x07, BYPASS = 0x3f;

    struct Config {
        uint32_t idcode = 0x0362d093;
        unsigned user_bits = 64;
        unsigned status_done_after = 0;
    };

    JtagTap() : JtagTap(Config{}) {}
    explicit JtagTap(const Config& c);

    void set_tms(bool level) { tms_ = level; }
    void set_tdi(bool level) { tdi_ = level; }
    void set_tck(bool level);
    bool tdo() const;

    State state() const { return state_; }
    uint32_t instruction() const { return ir_; }
    // The USER register's updated value, bit i = the i-th bit shifted in.
    const std::vector<bool>& user() const { return user_; }
    // Every bit shifted through CONFIG, in order.
    const std::vector<bool>& config_stream() const { return config_; }
    uint64_t rising_edges() const { return edges_; }
    unsigned updates_dr() const { return updates_dr_; }

private:
    void rising_edge();
    void capture_dr();

    Config cfg_;
    State state_ = TEST_LOGIC_RESET;
    bool tck_ = false, tms_ = true, tdi_ = false;
    uint32_t ir_;
    std::vector<bool> shift_;      // the register being shifted, bit 0 next out
    std::vector<bool> user_;
    std::vector<bool> config_;
    unsigned status_captures_ = 0;
    unsigned updates_dr_ = 0;
    uint64_t edges_ = 0;
};

}  // namespace card

#endif
