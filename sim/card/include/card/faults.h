// Fault injection into a running card. Every call takes effect at once (the
// next register access or command sees it) and is safe from any thread. Faults
// are not persistent: reopening a card directory starts without any.
#ifndef CARD_FAULTS_H
#define CARD_FAULTS_H

#include <zamtrel/zmt_types.h>

#include <array>

namespace card {

namespace detail {
class Model;
}

class Faults {
public:
    explicit Faults(detail::Model &m) : m_(m) {}

    // CSR_POWER_STATUS bit 3 (and bit 16, the second input).
    void set_power_good(bool present);
    void set_power_good2(bool present);
    // The NAND clock manager does not lock: CSR_POWER_STATUS bit 31 and the
    // reconfiguration port's locked bit stay clear.
    void set_clock_locked(bool locked);
    // A locked clock manager loses its lock now; reports it on the completion
    // ring unless the interrupt mask hides clock reports.
    void lose_clock_lock();
    // The pad reports status 0x60 (write protected).
    void set_write_protected(unsigned bank, unsigned pad, bool on);
    // The pad answers these ID bytes instead of its part's.
    void set_pad_id(unsigned bank, unsigned pad, const std::array<u8, 8> &id);
    // The pad answers `fill` for every ID byte (0x00 or 0xFF: a blank pad).
    void blank_pad(unsigned bank, unsigned pad, u8 fill = 0x00);
    void restore_pad_id(unsigned bank, unsigned pad);
    // Only pads 0 .. n-1 of the bank answer (reset, direct bus); 32 = all.
    void set_answering_pads(unsigned bank, unsigned n);
    // The bank executes nothing: its commands never complete.
    void set_bank_stalled(unsigned bank, bool on);
    // Erases do not start while held: a bank whose next command is an erase
    // waits, with the commands behind it, as chips busy in a long erase; the
    // other banks go on. held_erases(): the banks that wait so now.
    void set_erases_held(bool on);
    unsigned held_erases() const;
    // The card leaves the bus: register reads answer all ones, writes are
    // dropped, no DMA and no interrupt.
    void set_lost_bus(bool lost);
    // The NOR word at the byte offset reads `value` whatever is erased or
    // programmed there (a stuck cell); clear_nor_stuck ends every such fault.
    void set_nor_stuck(u32 byte_offset, u16 value);
    void clear_nor_stuck();
    // The NOR flash stays busy: its status never reads ready (bit 7 clear).
    void set_nor_busy(bool on);
    // Erases (programs) report failure (status 0xE1) on the pad; the block
    // (page) of that pad stays as it was.
    void set_erase_fail(unsigned bank, unsigned pad, bool on);
    void set_program_fail(unsigned bank, unsigned pad, bool on);
    // The command-ring fetch engine performs no entry (doorbells still count):
    // nothing completes, as in a hung controller.
    void set_ring_stalled(bool on);
    // The next completion entry that carries a record is written with a wrong
    // trailer (bad_trailer), or without its trailer word (missing_trailer:
    // the word stays empty and the producer moves on).
    enum class RecordCorruption { bad_trailer, missing_trailer };
    void corrupt_next_record(RecordCorruption how);
    // The power fails at the array operation (erase or program) after the
    // next `array_ops` ones: with `tear` that operation is half done (a
    // program leaves the first half of each pad's columns programmed, an erase
    // erases the first half of the block's pages), else it does not happen.
    // Then the card is dead: page buffers and queued work are lost and it
    // behaves as lost from the bus. NAND contents stay in the card directory.
    void power_cut_after(unsigned array_ops, bool tear);
    // The power fails now.
    void power_cut();
    // Reads see `bits` bit errors in every ECC chunk on the pad's bytes (in
    // only the first chunk of each page with `first_chunk_only`: a damaged
    // MAC header copy), or in every chunk on any pad. The same chunk read
    // again shows the same errors; a pad rebuilt from parity shows none.
    void set_read_bit_errors(unsigned bank, unsigned pad, unsigned bits, bool first_chunk_only = false);
    void set_chunk_bit_errors(unsigned bits);
    // Reads of the bank see `bits` bit errors in every ECC chunk on each pad
    // whose first read-level value (the first row of the bank's last
    // EQUALIZE, a signed byte; 0 until one came) lies outside [lo, hi]. The
    // levels are the card's until it is powered off.
    void set_read_level_errors(unsigned bank, unsigned bits, int lo, int hi);
    // The pad's reads return garbage; only rebuilding it from parity
    // recovers its data.
    void set_pad_dead(unsigned bank, unsigned pad, bool on);
    // The DMA engines' busy bits (0x600 and 0x800000 of each engine control
    // word) read set, as an engine that does not stop.
    void set_dma_busy(bool on);
    // The controller reports a single-event upset in its own logic on the
    // completion ring: single-bit, fatal or multi-bit (type 0x64), or a
    // single-bit upset in a write-path page buffer (type 0x63); nothing while
    // the interrupt mask hides upset reports (0x8000000).
    enum class Upset { single_bit, fatal, multi_bit, page_buffer };
    void post_upset(Upset kind);
    // A system-monitor alert (type 0x5E) with these status bits (0x100
    // temperature, 0x200 core supply, 0x400 aux supply, 0x800
    // over-temperature, 0x1000 / 0x2000 capacitor bad / good); nothing while
    // the interrupt mask hides alerts (0x1000000).
    void post_sysmon_alert(u32 status);
    // The card powered on after a reset that did not finish: the reset
    // state register (0xC88) reads bit 0 set until the driver writes 1 to
    // the flush trigger (0xC84). Not removed by clear().
    void set_incomplete_reset();
    // The system monitor reads these supplies (mV) instead of the settings'
    // (a negative value keeps the settings').
    void set_supplies_mv(int core_mv, int aux_mv);
    // The die temperature the system monitor reads (-1: the settings').
    void set_die_temp_c(int c);
    // The function records PCI Express errors: `bits` (1 correctable, 2
    // non-fatal, 4 fatal, 8 unsupported request) are set in the Device
    // Status word of its PCI Express capability, which the driver clears by
    // writing ones. Only while plugged (false otherwise). The status bits
    // as they stand now: pcie_error_status().
    bool raise_pcie_errors(u16 bits);
    u16 pcie_error_status() const;
    // Removes every fault (a power cut cannot be undone: reopen the card).
    void clear();

private:
    detail::Model &m_;
};

}  // namespace card

#endif
