// The card model: one PCI function with its register BAR, command and
// completion rings in host memory, the NAND array behind its banks and pads,
// and the card directory that keeps its settings and contents.
//
// Use:
//   card::create_card_dir(dir, settings)    a new card directory
//   auto c = card::Card::open(dir, &err)    power the card on from it
//   c->plug(bus, slot)                      put it on the host's PCI bus
//   ... the driver probes and drives it ...
//   c->unplug(); c.reset();                 power off (contents stay in dir)
//
// Register accesses reach the model through the host's MMIO accessors (or
// mmio_read32 / mmio_write32 directly in tests). A doorbell or acknowledge
// only records and starts work; the work runs by the card's ExecMode: on its
// worker thread, inline on the writing thread, or only when a test steps it.
#ifndef CARD_CARD_H
#define CARD_CARD_H

#include <card/board_bus.h>
#include <card/faults.h>
#include <card/nand_store.h>
#include <card/settings.h>
#include <vmk/pci_model.h>
#include <zamtrel/zmt_types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace card {

namespace detail {
class Model;
}

// Where the card's DMA and interrupt go. When the card is plugged into the
// host this is the host (vmk::dma_bus_to_host and the function's interrupt);
// a unit test may install its own.
class HostPort {
public:
    virtual ~HostPort() = default;
    // Host memory behind [bus, bus + len), or null when the card may not
    // reach it (not mapped for that direction, or bus mastering off).
    // `card_writes` tells the direction of the access.
    virtual void *dma(u64 bus, std::size_t len, bool card_writes) = 0;
    // Asserts (true) or deasserts (false) the card's interrupt. With MSI an
    // assert is one message.
    virtual void set_irq(bool asserted) = 0;
};

// One access of the clock manager's reconfiguration port.
struct DrpAccess {
    u8 reg;
    bool write;
    u16 value;  // written value, or the value read
};

// Counters of the model for tests and zmt-sim's status.
struct CardCounters {
    u64 ring_entries = 0;       // command-ring entries performed
    u64 doorbells = 0;
    u64 bank_commands = 0;      // bank commands executed
    u64 completions = 0;        // completion entries written to the ring
    u64 completion_words = 0;
    u64 irqs_raised = 0;
    u64 bad_accesses = 0;       // accesses logged and ignored
    u64 ecc_flagged = 0;        // chunks flagged to the driver (more errors than the hardware corrects)
    u64 bus_columns = 0;        // columns the NAND bus moved on every lane (what latency mode times)
    u64 reg_accesses_in_array_work = 0;  // register reads and writes served while a bank command's array work ran
    u64 posted_writes = 0;      // register writes posted because the model was busy (thread execution)
    u64 seu_acks = 0;           // upset reports acknowledged (window 0x088 written 1)
    u64 pages_prepared = 0;     // pages whitened and encoded ahead of their program (latency mode)
    u64 worker_wakeups = 0;     // times the card's worker woke from its idle wait (thread execution)
};

// What the data path holds, for tests and zmt-sim's status.
struct DataPathState {
    u32 packetizer_cmds = 0;    // queued, not completed
    u32 depacketizer_cmds = 0;
    u32 page_buffers = 0;       // set up, not programmed
    u64 read_stream_bytes = 0;  // read data no depacketizer command took yet
    u32 write_descriptors = 0;  // host-to-card DMA descriptors not consumed
    u32 read_descriptors = 0;
    u32 bank_cmds = 0;          // bank commands queued or in their operation, not yet done
    bool powered_off = false;   // a power cut happened
};

class Card final : public vmk::pci_device_model {
public:
    // Powers a card on from its directory. Null with *err set when the
    // directory holds no valid card.
    static std::unique_ptr<Card> open(const std::string &dir, std::string *err);
    // A card without a directory: its NAND lives in memory and is lost with it.
    static std::unique_ptr<Card> create(const Settings &s);
    ~Card() override;
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    const Settings &settings() const;
    // The card directory, empty for a card made by create().
    const std::string &dir() const;

    // Puts the card on the host's PCI bus (vmk::pci_add_device); the driver,
    // when registered, probes it before this returns. Null when the host
    // refuses the place.
    ::pci_dev *plug(u8 bus, u8 slot, u8 function = 0);
    // Takes it off the bus (the driver's remove runs first). 0 or -ENODEV.
    int unplug();
    // Replaces the host as DMA and interrupt target (unit tests); null
    // restores the host.
    void set_host_port(HostPort *port);

    // vmk::pci_device_model.
    vmk::pci_model_info describe() const override;
    void config_init(vmk::pci_config_space &cfg) override;
    u32 mmio_read32(int bar, u64 offset) override;
    void mmio_write32(int bar, u64 offset, u32 value) override;
    void plugged(vmk::pci_function_port &port) override;
    void unplugged() override;

    // Register window shortcuts (BAR 0 + 0x8000 + offset), as a driver's
    // direct accesses.
    u32 read_reg(u32 window_offset) { return mmio_read32(0, 0x8000 + window_offset); }
    void write_reg(u32 window_offset, u32 v) { mmio_write32(0, 0x8000 + window_offset, v); }

    // Execution. step() runs one pass of everything pending (ring entries,
    // bank commands, completion writes) and returns whether it did anything;
    // step(n) does the same but performs at most n ring entries, leaving the
    // rest of the ring for later; run_until_idle() repeats step(). The parts: consume_ring performs up to
    // `max` ring entries, execute_banks runs every queued bank command.
    // In thread mode wait_idle() waits until the worker has nothing left.
    void set_exec_mode(ExecMode m);
    bool step();
    bool step(unsigned ring_entries);
    void run_until_idle();
    unsigned consume_ring(unsigned max);
    unsigned execute_banks();
    void wait_idle();
    // Test switch (thread mode): while held the worker runs nothing, as on a
    // host that does not schedule it. A host delay's catch-up (which waits
    // for the worker once the card is plugged) lets go of it.
    void hold_worker(bool on);

    Faults &faults();
    // The board's I2C bus and its chips.
    BoardBus &board();

    // Inspection.
    CardCounters counters() const;
    // Loud failures (queue overflows, ring misuse, DMA faults), oldest first.
    std::vector<std::string> errors() const;
    // The stored value of a window register (what the driver last wrote, or
    // the register's reset value), without side effects.
    u32 reg_image(u32 window_offset) const;
    std::vector<DrpAccess> drp_log() const;
    // NAND bus clock period the clock manager is programmed for, in ps (0
    // while never programmed).
    u32 nand_clock_period_ps() const;
    // The array times the timing registers give (0x090 read, 0x094 program,
    // 0x098 erase), in ns: what a bank stays busy in latency mode; and the
    // NAND bus's read and write cycles (0x0B8 + 0x0BC + 1 and 0x0C0 + 0x0C4
    // + 1 ticks of the controller clock), in ps: a cycle moves one column on
    // every pad's lane.
    struct ArrayTimes {
        u64 read_ns = 0, program_ns = 0, erase_ns = 0;
        u64 read_cycle_ps = 0, write_cycle_ps = 0;
    };
    ArrayTimes nand_array_times() const;
    // Feature value bytes of a pad (get-features answer).
    std::array<u8, 4> nand_feature(unsigned bank, unsigned pad, u8 address) const;
    // Commands of the direct NAND bus that a pad received and does not
    // implement (equalization commands and the like), oldest first.
    std::vector<u8> nand_other_commands(unsigned bank, unsigned pad) const;
    NandStore &nand();
    DataPathState data_path() const;
    // CPU time, in ns, that the card's own threads (its workers) have used
    // since the card was made: what the model costs the host, apart from
    // the threads that call into it.
    u64 thread_cpu_ns() const;

    // Every log line of the card goes here ("card <name>: ..."). Default:
    // the host log once plugged, stderr before.
    void set_log_sink(std::function<void(const std::string &)> sink);

private:
    Card(const Settings &s, std::string dir, std::unique_ptr<NandStore> store);
    // Opens the card in `dir`, whose lock `lock_fd` the caller holds; the
    // card keeps the lock for its lifetime (closed on every failure).
    static std::unique_ptr<Card> open_locked(const std::string &dir, int lock_fd,
                                             std::string *err);
    friend std::unique_ptr<Card> open_or_create_card(const std::string &, const Settings &,
                                                     std::string *);
    void worker_main();
    void bank_worker_main(unsigned w);

    std::unique_ptr<detail::Model> m_;
    std::unique_ptr<Faults> faults_;
    std::unique_ptr<BoardBus> board_;
    std::unique_ptr<HostPort> host_port_;  // the host, once plugged
    void (*unplug_)(Card *) = nullptr;     // set while plugged
    int catchup_ = -1;                     // the host delays' catch-up hook, while plugged
    bool user_sink_ = false;
    int dir_lock_ = -1;  // the card directory's exclusive lock, while open
};

// Creates a new card directory with these settings: "card.conf" and an
// empty sparse NAND image. The directory may exist but must not hold a card.
// 0, or a negative errno with *err set (-EEXIST for an existing card,
// -EINVAL for invalid settings).
int create_card_dir(const std::string &dir, const Settings &s, std::string *err);
// Reads a card directory's settings. 0 or a negative errno with *err set.
int read_card_settings(const std::string &dir, Settings *out, std::string *err);
// Opens the card in `dir`; when the directory holds no card yet (missing or
// without "card.conf"), first creates one with `settings`. What zmt-sim's
// "--card DIR" does. Null with *err set on failure, among them a directory
// another card holds open ("... is in use by another host").
std::unique_ptr<Card> open_or_create_card(const std::string &dir, const Settings &settings,
                                          std::string *err);

}  // namespace card

#endif
