// The card model's state: one object per card, one mutex for all of it. Each
// hardware block keeps its registers and state in its own member struct and
// implements its handlers in its own source file:
//   pci_function.cpp     BAR decode, PCI identity, lost bus
//   register_window.cpp  window register table, paged layout, side effects
//   dma_engines.cpp      DMA engine blocks (engine controls, descriptors)
//   command_ring.cpp     doorbell and ring consumer
//   completion_ring.cpp  completion producer, acknowledge, interrupt
//   nand_array.cpp       banks, their command queues, NAND chips
//   nand_bus.cpp         direct NAND bus
//   clock_manager.cpp    clock manager and its reconfiguration port
//   card.cpp             the public Card, execution modes, worker thread
#ifndef CARD_MODEL_H
#define CARD_MODEL_H

#include <card/bch_parity.h>
#include <card/bus_timeline.h>
#include <card/card.h>
#include <card/nand_parts.h>
#include <card/regs.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace card::detail {

// The NAND array's shape for a card's settings.
NandShape nand_shape(const Settings &s);

// Hardware queue depths: the budgets the driver sizes its work to.
constexpr u32 kBankCmdDepth = 462;
constexpr u32 kBankParamDepth = 462;
constexpr u32 kEqDataDepth = 60;
constexpr u32 kPktCmdDepth = 462;
constexpr u32 kDepktCmdDepth = 462;
constexpr u32 kFlushPageDepth = 126;
constexpr u32 kDmaDescDepth = 510;
// Completion entries the card holds while the ring has no room.
constexpr u32 kCplFifoDepth = 4096;
constexpr u32 kCplSpareKept = kCplFifoDepth;  // written entries whose buffers wait for reuse: as many as wait to be written
// Words the producer keeps free behind the host's acknowledged position: the
// host gives used words back lazily, up to 64 words behind its read index.
constexpr u32 kCplSafetyGap = 128;
constexpr unsigned kMaxBanks = 8;
constexpr unsigned kMaxPads = 32;

// One NAND chip (all dies of one package at one pad of one bank) as its bus
// interface sees it.
struct NandChip {
    enum class Out : u8 { none, status, id, feature, signature };
    u8 status = kNandStatusReady;
    u8 cmd = 0;
    Out out = Out::none;
    unsigned out_pos = 0;
    u8 feature_addr = 0;
    std::vector<u8> addr;
    std::vector<u8> din;
    std::array<std::array<u8, 4>, 256> features{};
    std::vector<u8> other_cmds;
};

struct PadFault {
    bool wp = false;
    bool dead = false;          // reads of this pad return garbage
    u32 read_bit_errors = 0;    // bit errors per chunk on this pad's bytes
    bool first_chunk_only = false;
    bool erase_fail = false;    // erases report failure on this pad, the block stays
    bool program_fail = false;  // programs report failure on this pad, the page stays
    bool id_override = false;
    std::array<u8, 8> id{};
};

struct FaultState {
    bool pg_missing = false;
    bool pg2_missing = false;
    bool clock_unlocked = false;
    bool lost_bus = false;
    std::array<u32, kMaxBanks> answering{};  // pads that answer, per bank
    std::array<bool, kMaxBanks> stalled{};
    bool erases_held = false;                // an erase at a bank's front does not start
    std::map<u32, PadFault> pads;            // key bank * 32 + pad
    bool ring_stalled = false;               // the fetch engine performs no entry
    bool dma_busy = false;                   // the DMA engines read busy
    int corrupt_record = 0;                  // next record: 1 bad trailer, 2 no trailer
    long cut_after = -1;                     // array operations before a power cut
    bool cut_tear = false;
    bool powered_off = false;                // after a power cut: the card is dead
    u32 chunk_bit_errors = 0;                // bit errors per chunk read, any pad
    // Per board bank: reads see `bits` errors per chunk on every pad whose
    // first read-level value lies outside [lo, hi].
    struct LevelFault {
        u32 bits = 0;
        int lo = 0, hi = 0;
    };
    std::array<LevelFault, kMaxBanks> levels{};
    // System monitor readings that replace the settings' (-1: the settings').
    int vccint_mv = -1;
    int vccaux_mv = -1;
    int die_temp_c = -1;
    // NOR words that read this value whatever is erased or programmed (word
    // address -> value).
    std::map<u32, u16> nor_stuck;
    bool nor_busy = false;  // the NOR status never reads ready
};

// The ECC code of the engine's registers (ecc_engine.cpp).
struct EccCode {
    u32 key[4] = {0, 0, 0, 0};
    bool valid = false;
    u32 n = 0, k = 0, t = 0, hw_t = 0, m = 0, q = 0;
    u32 D = 0, E = 0;      // data and check bytes of a chunk
    u32 w = 0, words = 0;  // parity bits, 64-bit words of the remainder
    std::vector<u16> exp, log;
    BchParity parity;  // check bytes of the code
    u16 mul(u16 a, u16 b) const { return a && b ? exp[log[a] + log[b]] : 0; }
    u16 div(u16 a, u16 b) const { return a ? exp[log[a] + q - log[b]] : 0; }
};

struct HeldChunk {
    u64 slot;      // read slot the chunk's data belongs to
    u32 data_off;  // its first data byte in that slot's data
};

// How a chunk reads, as found before its check: not yet known, erased (all
// ones but for a few bits), clean (its check bytes match), or with errors.
enum class ChunkRead : u8 { unknown, erased, clean, errors };

struct EccState {
    u32 chunk_tag = 1;                                            // 24 bits
    std::deque<HeldChunk> held;                                   // correction mode 1
    std::map<u64, std::pair<std::vector<u8>, unsigned>> pending;  // slot: data, held chunks
    std::vector<u32> positions;                                   // written for the front chunk
    std::map<u64, std::vector<u32>> pending_whiten;               // slot: read whitening words
    std::map<u64, std::vector<u32>> pending_erased;               // slot: offsets of erased chunks
    std::vector<u32> write_whiten, read_whiten;                   // words not yet taken by a command
};

// One plane descriptor: length word, data-pad mask, and the parity-pad entry
// (write side) or the start word (read side).
struct PlaneDesc {
    u32 len_word = 0;
    u32 mask = 0;
    u32 third = 0;
};

// A parameter FIFO word and whether it came as the first word of a pair.
struct ParamWord {
    u32 value;
    bool first;
};

struct BankCmd {
    u32 word = 0;
    u32 seq = 0;     // the bank's command number (24 bits)
    u32 params = 0;  // address words that came with it (its parameter slots)
    std::vector<ParamWord> pwords;  // parameter FIFO words, in order
    std::vector<u8> addr;           // address cycle bytes, in order
    std::vector<PlaneDesc> rpd;     // read plane descriptors (reads)
    u32 rlen[2] = {0, 0};           // read transfer lengths at the command word
    u64 read_slot = ~u64{0};        // read stream slot that its data fills
    u32 chunk_tag = 0;              // ECC chunk tag of its first whole chunk (reads)
    std::vector<u32> whiten;        // read whitening command words before it
    u64 page = ~u64{0};             // flush: the page buffer it programs
    std::vector<std::array<u8, kMaxPads>> eq_rows;  // EQUALIZE: the value rows written before it
    std::chrono::steady_clock::time_point ready{};  // latency mode: when it was accepted
    std::chrono::steady_clock::time_point done{};   // latency mode: when its operation ends (once it could start)
};

// The page register of a bank's chips: what the last array read loaded.
struct PageReg {
    bool valid = false;
    u32 row[2] = {~0u, ~0u};  // row loaded per plane (~0: none)
    unsigned plane = 0;       // plane of the last read
    u32 next_col[2] = {0, 0}; // column after the last read's bytes
};

// A bank's accepted commands in order: a ring whose slots stay allocated, so
// commands come and go without allocating once it has grown to the depth.
struct BankQueue {
    std::vector<BankCmd> slot;  // size a power of two (or 0)
    std::size_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    BankCmd &front() { return slot[head]; }
    const BankCmd &front() const { return slot[head]; }
    BankCmd &at(std::size_t i) { return slot[(head + i) & (slot.size() - 1)]; }
    void push_back(BankCmd &&c)
    {
        if (count == slot.size()) {
            std::vector<BankCmd> grown(slot.empty() ? 16 : 2 * slot.size());
            for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(slot[(head + i) & (slot.size() - 1)]);
            slot.swap(grown);
            head = 0;
        }
        slot[(head + count) & (slot.size() - 1)] = std::move(c);
        ++count;
    }
    void pop_front()  // the front slot keeps what was moved out of it, nothing else
    {
        slot[head] = BankCmd{};
        head = (head + 1) & (slot.size() - 1);
        --count;
    }
    void clear()
    {
        while (count) pop_front();
        head = 0;
    }
};

struct BankState {
    BankQueue queue;  // accepted, not executed
    u32 seq = 0;                // number of the last accepted command
    u32 executed = 0;           // number of the last executed command
    u32 queued_params = 0;      // address words of the queued commands
    u32 addr_cycles = 0;        // address words written since the last command
    std::vector<u8> addr;       // their bytes
    u32 setup_cmds = 0;         // program set-ups not yet covered by their flush's count
    u32 setup_params = 0;
    std::vector<std::array<u8, kMaxPads>> eq_rows;  // value rows for the bank's next EQUALIZE
    PageReg reg;
    std::chrono::steady_clock::time_point busy_until{};  // array busy (latency mode)
};

// Data DMA descriptors of one direction.
struct DmaDesc {
    u64 bus;
    u32 len;
    bool last;
};

struct DmaState {
    std::deque<DmaDesc> w, r;  // host-to-card, card-to-host
    u32 w_off = 0, r_off = 0;  // bytes of the front descriptor done
    u64 w_bytes = 0, r_bytes = 0;  // bytes of the queued descriptors
    u32 r_done = 0;            // card-to-host descriptors completed (24 bits)
};

// A packetizer or depacketizer command with the header words it latched.
struct StreamCmd {
    u32 word;
    u32 hdr_lo;
    u32 hdr_hi;
    u16 tag;
};

struct PktState {
    std::deque<StreamCmd> q;
    u64 pos = 0;         // bytes of the front command done
    u32 done = 0;        // commands completed (23 bits)
};

struct DepktState {
    std::deque<StreamCmd> q;
    u64 pos = 0;
    u16 next_tag = 0;
    bool mismatch_reported = false;  // the front command reported a mismatch
};

// The channel-wide read stream: the data of read commands in the order the
// commands were accepted, filled when each executes.
struct ReadSlot {
    u64 id;
    bool filled = false;
    std::vector<u8> data;
    // Chunks the ECC engine found erased on the media: their data offsets
    // in `data`, each `blank_len` bytes. A packet of the depacketizer's
    // header-check mode that takes a byte of one is reported as a mismatch.
    std::vector<u32> blank;
    u32 blank_len = 0;
};

struct ReadStream {
    std::deque<ReadSlot> slots;
    u64 next_id = 0;
    u32 front_off = 0;  // bytes of the front slot consumed
    u32 rber_seq = 0;   // bit-flip reports posted
    std::vector<std::vector<u8>> spare;  // consumed slots' buffers, for reuse
};

// A page being written: set up by a program command word, filled by the
// packetizer, programmed by a flush command.
struct PageBuf {
    unsigned bank = 0;
    u32 word = 0;
    unsigned planes = 1;
    u32 rows[2] = {0, 0};
    u32 prog_mask[2] = {0, 0};
    PlaneDesc pd[2];
    u32 raw[2] = {0, 0};  // raw bytes of each plane
    u32 data_cap = 0;     // data bytes the page takes
    u32 params = 0;
    bool bound = false;   // a flush command names it
    // Thread execution: a full page's data whitened and its check bytes
    // computed ahead of its program by its bank's worker, while that worker
    // waits out an earlier command's operation: the code used (null: not
    // done) and the whitening unit; `preparing` while the data is out for it.
    std::shared_ptr<const EccCode> prepared;
    u32 prep_unit = 0;
    bool preparing = false;
    std::vector<u32> whiten;  // write whitening command words before its set-up
    // The data as the ECC engine lays it for the media when it was on at the
    // set-up (chunk data bytes, then `gap` check bytes, erased until the
    // program computes them; the raw bytes past the last whole chunk erased,
    // then 8 bytes more), else data_cap bytes as they came. The first `fill`
    // data bytes are written.
    std::vector<u8> data;
    u32 chunk = 0, gap = 0;  // data and check bytes of a chunk; 0, 0: as they came
    u32 fill = 0;
    bool full() const { return fill >= data_cap; }
    // Where data byte f lies, and how many data bytes follow it in its chunk.
    u8 *at(u32 f) { return data.data() + (chunk ? f / chunk * (chunk + gap) + f % chunk : f); }
    u32 run(u32 f) const { return chunk ? chunk - f % chunk : data_cap - f; }
    std::chrono::steady_clock::time_point filled{};  // latency mode: when the last byte came
};

struct WriteBufState {
    std::map<u64, PageBuf> pages;  // by set-up order
    u64 next_id = 0;
    u64 fill_id = 0;               // the page the packetizer fills
    std::vector<PlaneDesc> wpd;    // write plane descriptors since the last set-up
    u32 setup_params = 0;          // program address and mask words since then
    std::vector<std::vector<u8>> spare;  // programmed pages' buffers, for reuse
    std::vector<std::map<u64, PageBuf>::node_type> node_spare;  // programmed pages' map nodes, for reuse
    std::vector<PlaneDesc> setup_pd;  // a set-up's plane descriptors
    // Write path: programmed pages' whitening word lists, for reuse.
    std::vector<std::vector<u32>> whiten_spare;
};

struct CmdRingState {
    u64 base = 0;
    u32 bytes = 0;
    u32 consumer = 0;       // entry index
    u64 pending_bytes = 0;  // announced, not performed
};

// Completion entries waiting for room in the ring, oldest first: a ring of
// kCplFifoDepth slots made once, so that posting an entry allocates nothing.
struct CplFifo {
    std::vector<std::vector<u32>> slot = std::vector<std::vector<u32>>(kCplFifoDepth);
    std::size_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    std::vector<u32> &front() { return slot[head]; }
    const std::vector<u32> &front() const { return slot[head]; }
    void push_back(std::vector<u32> &&e)  // the caller keeps size() below kCplFifoDepth
    {
        slot[(head + count) % kCplFifoDepth] = std::move(e);
        ++count;
    }
    void pop_front()
    {
        slot[head] = std::vector<u32>();
        head = (head + 1) % kCplFifoDepth;
        --count;
    }
    void clear()
    {
        while (count) pop_front();
        head = 0;
    }
};

struct CplRingState {
    u64 base = 0;
    u32 bytes = 0;
    u32 producer = 0;  // word index of the next entry
    u64 produced = 0;  // words written since the ring was set
    u64 acked = 0;     // words the host acknowledged
    bool armed = false;
    bool asserted = false;
    CplFifo fifo;  // type word + payload, waiting for room
    std::vector<std::vector<u32>> spare;  // written entries' buffers, for reuse
};

struct EngineState {
    u32 write_ctl = 0, fetch_ctl = 0, read_ctl = 0;
    u32 desc_w[3] = {}, desc_r[3] = {};
    std::array<u32, kBlockSpan / 4> pcie{};
};

struct ClockState {
    std::array<u16, 128> drp{};
    u32 cmd = 0;
    u16 data = 0;
    bool ready = false;
    bool locked = true;
    std::vector<DrpAccess> log;
};

struct BusState {
    u32 mode = 0;
    u32 ctrl = 0;
    std::array<u8, kMaxPads> data{};
};

class Model {
public:
    Model(const Settings &s, std::string dir, std::unique_ptr<NandStore> store);

    // Everything below is guarded by mu.
    mutable std::mutex mu;
    std::condition_variable cv;  // worker: work to do / idle
    bool work = false;
    bool stop = false;
    bool busy = false;
    std::thread worker;
    ExecMode mode;

    Settings s;
    std::string dir;
    std::unique_ptr<NandStore> store;
    const NandPart *part = nullptr;  // null: generic chip from the settings
    HostPort *port = nullptr;
    std::function<void(const std::string &)> sink;

    CardCounters counters;
    std::vector<std::string> errors;
    FaultState faults;

    // Interrupt line changes, decided under mu in order and carried out
    // after it, in that order, under irq_mu (never taken inside mu).
    std::vector<bool> irq_events;
    std::mutex irq_mu;
    std::vector<bool> irq_delivering;  // under irq_mu: the edges being handed to the host
    void irq_set(bool asserted)
    {
        if (!faults.lost_bus) irq_events.push_back(asserted);
    }
    // Carries out the interrupt changes; called without mu.
    void deliver_irq();

    // Posted register writes (thread execution). A BAR write that finds mu
    // held is queued here, in the order of its arrival, and returns at once,
    // the way the bus posts writes: no writer waits for the card's work.
    // Whoever next holds mu for a register access, and the worker before
    // every pass and before it sleeps, performs them before anything else,
    // so an access of any thread sees every write posted before it. A
    // writer that finds the worker asleep performs them itself.
    // The queue's own lock, held for a push or a swap only: a waiter spins,
    // giving the processor away while the holder does not let go.
    struct QueueLock {
        std::atomic<bool> held{false};
        void lock()
        {
            while (held.exchange(true, std::memory_order_acquire))
                for (unsigned n = 0; held.load(std::memory_order_relaxed); ++n)
                    if (n >= 64) std::this_thread::yield();
        }
        void unlock() { held.store(false, std::memory_order_release); }
    };
    QueueLock posted_mu;                                // never held with mu taken after it
    std::vector<std::pair<u64, u32>> posted;            // under posted_mu
    std::vector<std::pair<u64, u32>> posted_taking;     // under mu: the writes being performed
    std::atomic<bool> posted_any{false};
    std::atomic<bool> posting{false};       // mode == thread, readable without mu
    std::atomic<bool> worker_asleep{false}; // set under mu just before the worker's wait
    // Work made known under mu wakes the worker once mu is let go
    // (wake_worker), so that the worker does not wake to wait for mu.
    std::atomic<bool> wake_pending{false};
    void wake_worker();
    // Queues one write; false when it must be performed with mu held.
    bool post_write(u64 off, u32 v);

    // Host delays' catch-up (thread execution). Every kick of recorded work
    // counts in rec_gen; a pass (process_all) that leaves no work moves done_gen
    // to the count it started with. `behind` is up from a kick until the
    // worker sleeps with nothing left or timed, so that a delay with
    // nothing pending costs one load.
    u64 rec_gen = 0;   // under mu
    u64 done_gen = 0;  // under mu
    std::atomic<bool> behind{false};
    // Test switch: while up the worker runs no pass (a host that does not
    // schedule it); the first catch-up that has to wait lets go of it.
    bool hold = false;  // under mu
    // Returns once the worker has executed every command recorded before
    // `end` and, with NAND latencies, every one whose modelled completion
    // is at or before `end`; gives up silently after a bounded wait. Called
    // without mu, never on the worker's own thread.
    void catch_up(std::chrono::steady_clock::time_point end);
    // Performs the posted writes; mu held.
    void take_posted();
    // Wakes every worker to look again (stop, hold, execution mode); mu held.
    void wake_all();
    // Lowers `behind` once the card has nothing executing, runnable or
    // timed, and its worker sleeps; mu held.
    void settle();

    // board_control.cpp: the reset state, the pipeline 1 slot, PCIe errors
    bool reset_incomplete = false;   // 0xC88 bit 0 until the flush trigger completes it
    u32 pcie_cap = 0;                // configuration offset of the PCI Express capability
    vmk::pci_function_port *pci_port = nullptr;  // while plugged
    u32 reset_state_read() const;
    void flush_trigger_write(u32 v);
    // True when `off` lies in a pipeline 1 block that the card decodes as a
    // pipeline that is not configured (*v = 0 for a read).
    bool p1_access(u64 off) const;
    // Whether the pad's group is masked in the pad group register (0x1038,
    // bit g = 0 masks group g; 4 pads a group, 10 on a 30-pad card).
    bool pad_group_masked(unsigned pad) const;

    // sysmon.cpp: system monitor readings
    u32 sysmon_read(u32 off) const;

    // board_bus.cpp: the board's I2C bus, its chips and the write-protect
    // line of the board EEPROMs
    struct I2cChip {
        u8 addr = 0;             // 8-bit address (an EEPROM's base)
        bool eeprom = false;     // four 256-byte pages at addr .. addr + 6
        bool absent = false;     // acknowledges nothing
        // wide: 16-bit registers, word r at bytes 2r (high) and 2r + 1;
        // bridge: the PCIe switch's sideband (4 command bytes, 4 answer bytes)
        bool wide = false, bridge = false;
        // smp: a system-monitor processor, whose registers 17 and 19 read
        // its temperature and power records (samples) as one stream each
        bool smp = false;
        std::array<std::vector<u8>, 2> samples;
        int stream = -1;         // smp: the records the current read gives
        std::vector<u8> mem;     // 1,024 bytes (EEPROM) or 256 registers
        unsigned pos = 0;        // bridge and smp: bytes of the current phase
        u32 bridge_reg = 0;
    };
    struct I2cState {
        u32 reg = 0;             // bits 0-2 as written
        bool m_scl = true, m_sda = true;  // the controller's outputs (released = true)
        bool s_sda = true;       // the addressed chip's SDA output
        bool hold_scl = false, hold_sda = false;
        unsigned stretch = 0;    // reads of a stretched clock rise
        unsigned stretch_left = 0;
        bool rise_pending = false;
        enum class Ph : u8 { idle, addr, write, read, ignore } ph = Ph::idle;
        u8 shift = 0;
        unsigned bit = 0;
        bool ackclk = false, acked = false, master_ack = false, first = true;
        int chip = -1;
        u8 addr = 0, out = 0;
        std::array<u8, 128> ptr{};  // register pointer per 7-bit address
        // What the bus carried: START (and repeated START) and STOP
        // conditions, bytes the controller clocked out (address bytes
        // included) and bytes a chip sent, and reads of the line register
        // that found the clock held low by a stretching chip.
        u64 starts = 0, stops = 0, bytes_out = 0, bytes_in = 0, held_reads = 0;
        // A line to hold low (0 SCL, 1 SDA; -1 none) once the bytes
        // carried reach hold_at.
        int hold_line = -1;
        u64 hold_at = 0;
    } i2c;
    std::vector<I2cChip> i2c_chips;
    bool eeprom_wp = true;
    bool eeprom_dirty = false;   // the controller EEPROM changed since it was stored
    void eeprom_load(std::vector<u8> &mem);
    void eeprom_store();
    void board_bus_init();
    int i2c_find(u8 addr) const;
    I2cChip *i2c_chip(u8 addr);
    bool i2c_scl() const { return i2c.m_scl && !i2c.hold_scl && !i2c.rise_pending; }
    bool i2c_sda() const { return i2c.m_sda && i2c.s_sda && !i2c.hold_sda; }
    u32 i2c_lines_read();
    void i2c_lines_write(u32 v);
    void i2c_set_scl(bool m);
    void i2c_set_sda(bool m);
    void i2c_rise();
    void i2c_fall();
    void i2c_byte_done();
    void i2c_counted();
    bool i2c_chip_write(u8 b);
    u8 i2c_chip_read();
    // The byte engine (0x1000 command, 0x1004 status): one register access
    // performed at once.
    u32 i2c_engine_status = 0;
    void i2c_engine_write(u32 v);
    // The power monitor: its readings from the board's draw, the word
    // writes with side effects, the alarm (window 0x73C bit 14, latched
    // while window 0xC00 enables it and re-armed through 0xC04).
    u32 board_power_mw = 0;
    bool power_alarm = false;
    u32 power_alarm_count = 0;
    void power_monitor_refresh();
    void power_monitor_word(u8 reg);
    void power_alarm_eval();
    u32 bridge_read(u32 reg) const;

    // nor_flash.cpp: the NOR flash, its command set and its port
    enum class NorMode : u8 { array, ident, status };
    enum class NorStage : u8 { idle, erase_setup, lock_setup, buf_count, buf_data, buf_confirm };
    struct NorState {
        u32 addr = 0;        // word address
        u32 data = 0xFFFF;   // the word the last read latched
        u32 wdata = 0xFFFF;  // the word the next write cycle puts on the bus
        u32 ctl = 0;         // last control value (a strobe acts on its first write)
        NorMode mode = NorMode::array;
        NorStage stage = NorStage::idle;
        u8 status = 0x80;    // bit 7 ready, 5 erase error, 4 program error, 1 locked
        u32 buf_block = 0;   // block of a buffered program
        u32 buf_left = 0;    // words still to come
        std::vector<std::pair<u32, u16>> buf;
        std::vector<bool> locked;  // per block
        std::unordered_map<u32, u16> words;  // words that do not read erased (0xFFFF)
    } nor;
    void nor_init();
    u16 nor_word(u32 word_addr) const;
    void nor_set_word(u32 word_addr, u16 w);
    void nor_write_bytes(u32 byte_off, const u8 *p, u32 n);
    void nor_port_write(u32 off, u32 v);
    // The block holding a word address and the block's first word and size.
    u32 nor_block_of(u32 word_addr, u32 *first, u32 *words) const;
    void nor_bus_write(u32 word_addr, u16 v);
    u16 nor_bus_read(u32 word_addr) const;

    // pci_function.cpp
    u32 bar_read(u64 off);
    void bar_write(u64 off, u32 v, bool from_ring);

    // register_window.cpp
    std::vector<u32> win;    // register image, indexed by offset / 4
    std::vector<u8> win_kind;
    u32 page_select = 0;
    void win_init();
    u32 win_read(u32 off, bool direct);
    void win_write(u32 off, u32 v, bool from_ring);
    u32 intr_mask() const { return win[win::kIntrMask / 4]; }
    void controller_reset();

    // dma_engines.cpp
    EngineState eng;
    u32 blk_read(u64 off);
    void blk_write(u64 off, u32 v, bool from_ring);

    // command_ring.cpp
    CmdRingState cmd;
    void cmd_ring_set();
    void doorbell(u32 bytes);
    unsigned consume_ring(unsigned max);
    bool ring_has_work() const;

    // completion_ring.cpp
    CplRingState cpl;
    void cpl_ring_set();
    void post(u32 type_word, const u32 *payload = nullptr, std::size_t words = 0);
    bool flush_completions();
    void cpl_ack(u32 v);
    void cpl_irq_clear();
    u32 pipe_intr_status() const;
    u32 intr_status() const;

    // Bank commands run on the bank workers (thread execution): one thread
    // per board bank runs that bank's commands (and those of the banks that
    // address its further dies) in order, beside the other banks' workers
    // and the worker that runs rings, stream engines and completions. A
    // command's decisions and results are made under mu; its array work
    // (striping, check bytes, the NAND contents, joining) runs with mu
    // released, so register accesses and the other banks never wait for it.
    // Anything that drops the data path (controller reset, ring set, power
    // cut) moves reset_gen on, and a command whose array work saw it move
    // posts nothing. In the other modes the thread that runs execute_banks
    // runs the commands, mu held throughout.
    u64 reset_gen = 0;
    unsigned arrays_running = 0;  // array works with mu released
    // The scratch and lock of one bank worker (of one board bank): the
    // buffers of the command it runs (one chip page per pad, a page's joined
    // lanes, a program's raw bytes, a read's pad of each raw byte, its
    // chunks' in-page offsets and how they read, the chip status bytes, a
    // chunk's syndromes and corrections) and the ECC code its array work
    // reads, kept alive while mu is let go.
    struct ArrayCtx {
        std::unique_lock<std::mutex> *lk = nullptr;  // the worker's hold on mu; null: mu stays held
        bool busy = false;                           // a command of its banks is executing
        unsigned bank = 0;                           // whose
        std::chrono::steady_clock::time_point done_at{};  // latency mode: when that command's operation ends
        std::condition_variable *cv = nullptr;            // the bank worker's, for waiting out done_at
        unsigned worker = 0;
        bool awaiting = false;  // waiting out done_at
        u64 fills_seen = 0;     // pages_filled when it last looked for a page to prepare
        u64 fills_poked = 0;    // pages_filled when it was last poked for a page to prepare
        std::shared_ptr<const EccCode> code;
        std::vector<u8> join_scratch;
        std::vector<u8> encode_scratch;
        std::vector<u8> pad_scratch;
        std::vector<u32> chunk_scratch;
        std::vector<u8> status_scratch;
        std::vector<u8> chunk_known;         // a read's chunks known clean (1) or not
        std::vector<ChunkRead> chunk_reads;  // and how its chunks read, by the code of
        u32 chunk_reads_key[4] = {};         // these ECC registers
        std::array<std::vector<u8>, kMaxPads> chip_scratch;
        std::vector<u16> odd;    // a chunk's odd syndromes
        std::vector<u32> fixed;  // and the exponents it corrected
        u8 *chip_buf(unsigned pad, u32 bytes)
        {
            std::vector<u8> &v = chip_scratch[pad];
            if (v.size() < bytes) v.resize(bytes);
            return v.data();
        }
    };
    std::array<ArrayCtx, kMaxBanks> actx;  // by board bank
    // A bank worker is inside its pass (its context holds its lock).
    bool bank_pass_running() const
    {
        for (const ArrayCtx &x : actx)
            if (x.lk && x.cv) return true;
        return false;
    }
    // Runs f without mu when a bank worker holds it, else with it.
    template <class F> void outside_lock(ArrayCtx &x, F &&f)
    {
        if (!x.lk) {
            f();
            return;
        }
        ++arrays_running;
        x.lk->unlock();
        f();
        x.lk->lock();
        --arrays_running;
    }
    // A bank worker's state, under mu. It sleeps until `wake_at` (max:
    // until poked) once none of its banks has a command it can run;
    // whoever makes one runnable sooner pokes it (poke_banks).
    struct BankWorker {
        std::thread thread;
        std::condition_variable cv;
        bool asleep = false;
        bool poke = false;
        std::chrono::steady_clock::time_point wake_at{};
    };
    std::array<BankWorker, kMaxBanks> bank_workers;  // the first s.banks run
    bool cut_pending = false;  // a power cut is decided: no further command starts
    u64 pages_filled = 0;      // pages whose data came in whole (latency mode)
    unsigned poke_mask = 0;    // workers to notify once mu is let go
    // When bank b's front command can run: time_point::max() when it cannot
    // (none, stalled, lost bus, its page's data not all in, one of the
    // bank's commands executing), the epoch when it can now (no latencies),
    // else the end of its operation (reserved now if not yet). mu held.
    std::chrono::steady_clock::time_point bank_next(unsigned b);
    // The earliest bank_next of a worker's banks.
    std::chrono::steady_clock::time_point worker_next(unsigned w);
    // Marks the workers with a runnable command sooner than they sleep to
    // be notified (mu held); notify_banks does so once mu is let go.
    void poke_banks();
    void notify_banks();
    // Whether no bank has a command executing, runnable or timed.
    bool banks_idle();
    // Whether a bank has a command executing, or runnable at `end`.
    bool banks_due(std::chrono::steady_clock::time_point end);
    // Runs worker w's runnable commands; true when any ran. mu held (x.lk).
    bool bank_worker_pass(unsigned w, ArrayCtx &x);
    // Runs bank b's front command, taken from the queue (mu held). With
    // NAND latencies a bank worker starts it when its operation starts: its
    // array work runs then, and the command waits (mu released) until the
    // operation ends before anything it gives the driver comes out.
    void run_front(unsigned b, ArrayCtx &x);
    // Waits, mu released, until the executing command's operation ends
    // (bank worker, latency mode; a power cut or stop ends it at once),
    // preparing the next full pages of its banks meanwhile.
    void await_done(ArrayCtx &x);
    // Whitens and encodes the first full page, not yet prepared, that a
    // command of worker w's banks will program (mu released meanwhile);
    // false when there is none.
    bool prepare_page(unsigned w, ArrayCtx &x);
    // Threads waiting on cv for the card to catch up or go idle: a bank
    // worker lets them look again after its commands.
    unsigned cv_waiters = 0;
    // Chip rows (a plane of a bank's page) whose data pads were striped
    // whole from encoded chunks, by board bank << 40 | row: the code, the
    // data pads, the plane's raw bytes, the in-plane offset of its first
    // chunk, and each data pad's page version then. While every version
    // still holds, a read joining the same pads sees the chunks exactly as
    // encoded: they read clean without their check being recomputed.
    struct CleanRow {
        u32 key[4] = {};
        u32 dmask = 0, raw = 0, phase = 0;
        std::array<u64, kMaxPads> ver{};
    };
    std::unordered_map<u64, CleanRow> clean_rows;
    // A programmed page gives its data buffer and whitening list back for
    // the next set-ups. mu held.
    void recycle_page(PageBuf &pg);

    // dma_engines.cpp: data descriptors of both directions
    DmaState dmas;
    void dma_desc_queue(bool card_to_host);
    u64 dma_w_avail() const;
    u64 dma_r_room() const;
    // Moves host data into buf (n <= dma_w_avail()); false on a refused address.
    // Pulls n bytes into buf; with chunk set, buf's first chunk has `left`
    // bytes of room and every chunk is followed by `gap` bytes left alone.
    bool dma_w_pull(u8 *buf, u32 n, u32 left = ~0u, u32 chunk = 0, u32 gap = 0);
    // Moves n bytes (zeros when data is null) to the host (n <= dma_r_room()).
    bool dma_r_push(const u8 *data, u32 n);
    // A DMA the host port refused: logged loudly, the descriptor dropped,
    // the direction's engine stopped and the error posted.
    void dma_refused(bool card_to_host, u32 n, u64 bus);
    void dma_reset();

    // packetizer.cpp: write stream and read stream engines
    PktState pkt;
    DepktState depkt;
    ReadStream rstream;
    void pkt_cmd_write(u32 v);
    void depkt_cmd_write(u32 v);
    bool run_packetizer();
    bool run_depacketizer();
    bool stream_engines_runnable() const;
    u64 rstream_avail() const;
    void rstream_take(u8 *out, u32 n);
    u64 rstream_slot();
    void rstream_fill(u64 slot, std::vector<u8> data);
    void rstream_mark_blank(u64 slot, std::vector<u32> blank, u32 len);  // before the fill
    bool rstream_front_blank(u32 n) const;  // whether the front slot's next n bytes touch an erased chunk
    std::vector<u8> rstream_buffer();  // a spare buffer for a slot's data (any size and bytes)
    void rstream_pop();                // drops the front slot, keeping its buffer
    const u8 *rstream_front(u32 *n) const;
    void streams_reset();

    // page_buffers.cpp: program set-up, page buffers, flush command
    WriteBufState wbuf;
    void data_reg_write(u32 off, u32 v);
    void wpd_push();
    void prog_setup(u32 word);
    void flush_cmd(u32 v);
    PageBuf *fill_page();
    void wbuf_reset();

    // ecc_engine.cpp: chunk layout, BCH check bytes, correction and records.
    // The code is built under mu, a new one whenever the registers change;
    // an array work reads the one its command took (ArrayCtx::code) with mu
    // released. A stream reset (eccs) leaves it alone.
    std::shared_ptr<EccCode> ecc_built = std::make_shared<EccCode>();
    EccState eccs;
    bool ecc_on() const;
    u32 ecc_data_chunk() const;
    u32 ecc_check_bytes() const;
    u32 data_bytes_of_raw(u32 raw) const;
    const EccCode &ecc_code();
    bool ecc_locate(const EccCode &c, const std::vector<u16> &S, std::vector<u32> &where) const;
    static ChunkRead ecc_classify(const EccCode &c, const u8 *raw);
    // The code of the registers, for an array work to keep (mu held).
    std::shared_ptr<const EccCode> ecc_code_ref();
    // Whether a chunk reads erased: all ones but for at most the hardware
    // strength's bits.
    static bool ecc_reads_erased(const EccCode &c, const u8 *raw);
    // How each whole chunk of a read piece reads (into chunk_reads), found
    // with mu released.
    // Chunks marked in chunk_known (when it is as long) are known clean and
    // only tested for reading erased.
    void ecc_precheck(const std::vector<u8> &raw, ArrayCtx &x);
    bool ecc_check_chunk(u8 *raw, ChunkRead pre, std::vector<u16> &odd, u32 *corrected, std::vector<u32> &fixed);
    // raw: raw_total bytes of the media (data chunks with their check bytes,
    // the rest erased), then 8 bytes more. Reads no register (mu may be let go).
    static void ecc_encode(const EccCode &c, const std::vector<u8> &data, u32 raw_total, std::vector<u8> &raw);
    // Checks and delivers one read piece into its slot; per_pad (32 entries)
    // gains the bits corrected on each pad.
    // Its chunks' tags count on from `tag`, taken when the command was
    // accepted: the tags follow the read stream's order, whichever bank
    // executes first.
    void ecc_read(u64 slot, u32 tag, std::vector<u8> raw, const std::vector<u8> &pad_of, u32 *per_pad,
                  const std::vector<u32> &whiten, ArrayCtx &x);
    // XORs data with the whitening stream the command words describe.
    void whiten(std::vector<u8> &data, const std::vector<u32> &words) const;
    // The same over n data bytes laid in chunks of d data bytes every r bytes.
    void whiten(u8 *p, std::size_t n, const std::vector<u32> &words, u32 d, u32 r) const;
    // The same with the unit given (whiten_unit(): what the registers
    // make it); reads no register.
    u32 whiten_unit() const;
    static void whiten_units(u8 *p, std::size_t n, const std::vector<u32> &words, u32 d, u32 r, u32 unit, bool gen);
    // The check bytes of the whole chunks of `fill` data bytes laid in
    // chunks of `chunk` data and `gap` check bytes; reads no register.
    static void ecc_encode_chunks(const EccCode &c, u8 *data, u32 fill, u32 chunk, u32 gap);
    // Computes the check bytes of a page buffer's whole chunks in place.
    // Reads no register (mu may be let go).
    static void ecc_encode_in_place(const EccCode &c, PageBuf &pg);
    void whiten_read(std::vector<u8> &data, const std::vector<u32> &words, const std::vector<u32> &erased) const;
    // Whether a read of the bank injects bit errors (pad_of is then needed).
    bool ecc_injects(unsigned board_bank) const;
    // Whether the ECC read after ecc_precheck may correct a chunk (whose
    // bits then count per pad through pad_of).
    bool ecc_may_correct(const ArrayCtx &x) const;
    // Injected bit errors of a read piece (chunk_start: in-page raw offset of
    // each whole chunk of the piece).
    void ecc_inject(unsigned board_bank, u32 row, std::vector<u8> &raw, const std::vector<u8> &pad_of,
                    const std::vector<u32> &chunk_start);
    void ecc_position_write(u32 v);
    void ecc_reset();

    // nand_array.cpp
    std::array<BankState, kMaxBanks> banks;
    std::vector<std::vector<NandChip>> chips;  // [board bank][pad]
    std::vector<ParamWord> pending_pwords;
    std::vector<PlaneDesc> pending_rpd;
    // Executed commands kept for their lists' room: a new command takes one
    // (its fields fresh, its lists empty) so accepting it allocates nothing.
    std::vector<BankCmd> cmd_spare;
    BankCmd take_cmd();
    void recycle_page_node(std::map<u64, PageBuf>::iterator it);  // removes a page, keeps its node
    void recycle_cmd(BankCmd &&c);
    std::array<bool, 16> unmodelled_logged{};
    // Read levels: the pad-group latches of the value registers, and per
    // board bank and pad the first value the last EQUALIZE set (0 at power on).
    std::array<u8, kMaxPads> eq_latch{};
    std::array<std::array<s8, kMaxPads>, kMaxBanks> eq_level{};
    void eq_row_close(u32 bank);
    void param_word_v(u32 v, bool first);
    bool exec_bank_cmd(unsigned b, BankCmd &c, ArrayCtx &x);
    void exec_erase(unsigned b, const BankCmd &c, std::vector<u8> &st);
    void exec_program(unsigned b, const BankCmd &c, std::vector<u8> &st, bool chips_exist, u32 *bus_cols,
                      ArrayCtx &x);
    void exec_read(unsigned b, const BankCmd &c, u32 *bus_cols, ArrayCtx &x);
    bool array_op_powercut(bool *tear);
    void power_off(const char *why);
    bool latency_on() const { return s.nand_latency && mode == ExecMode::thread; }
    // Latency mode: a bank command's times on its bank's timeline and on the
    // NAND bus, taken when it reaches the front of its bank's queue with its
    // page's data in. It starts when it was accepted (and its page's data
    // came in) and the bank's previous operation is over, whenever the
    // worker got to it. A program first moves its columns over the bus into
    // the chips, then programs for the time register's time; a read reads
    // the array, then moves its columns out; a column-change read only moves
    // them. The bus is one for the card: every pad has its own lane, the
    // lanes move one column per cycle of the read or write cycle registers
    // at once, and the banks take turns on it (a transfer takes the first
    // time the bus has free, `bus_timeline`). The bank stays busy until
    // both are done, and the command executes (its data, its count) then.
    // Returns when that is.
    std::chrono::steady_clock::time_point reserve(unsigned b, const BankCmd &c);
    // The columns a command moves over the bus, from its descriptors (a
    // read) or its page's (a flush).
    u32 bus_columns_of(const BankCmd &c) const;
    // ns of a number of ticks of the NAND clock (the controller clock while
    // the clock manager was never programmed).
    u64 ticks_ns(u64 ticks) const;
    // ps of one bus cycle (one column on every lane) of a direction, in
    // ticks of the controller clock.
    u64 bus_cycle_ps(bool data_in) const;
    BusTimeline bus_timeline;  // the NAND bus's transfers (latency mode)
    u32 status_group() const;
    void post_failure(unsigned b, u32 seq, const std::vector<u8> &st);
    void nand_init();
    void addr_cycle(unsigned bank, u32 v);
    void bank_cmd_word(u32 word);
    // Loud failure when `cmds` more commands and `params` more parameter
    // words would pass bank b's queue depths.
    bool bank_depth_check(unsigned b, u32 cmds, u32 params);
    // An array time register converted with the NAND clock it counts in.
    u64 array_time_ns(u32 time_reg) const;
    // Runs the banks' runnable commands, unless the bank workers run them.
    unsigned execute_banks();
    // Whether the bank workers run the bank commands: thread execution with
    // NAND latencies. Without latencies the card's worker runs them in its
    // pass, right after the ring entries that brought them, as the card runs
    // as fast as it can.
    bool bank_workers_run() const;
    std::unique_lock<std::mutex> *main_lk = nullptr;  // the card's worker's hold on mu, in its pass
    bool banks_have_work() const;
    // Whether a fault keeps bank b from starting its front command: the bank
    // is stalled, or erases are held and that command is one. mu held.
    bool bank_held(unsigned b) const;
    void bank_counters_reset();
    u32 total_pads() const { return s.total_pads(); }
    // Whether the pad of the board bank drives the bus.
    bool pad_answers(unsigned bank, unsigned pad) const;
    bool pad_refuses(unsigned board_bank, unsigned pad, bool program, u8 *status) const;
    std::array<u8, 8> pad_id(unsigned bank, unsigned pad) const;
    u8 pad_status(unsigned bank, unsigned pad) const;
    bool feature_supported(u8 addr) const;
    void chip_reset(NandChip &c);
    void chip_command(unsigned bank, unsigned pad, u8 c);
    void chip_address(unsigned bank, unsigned pad, u8 a);
    void chip_data_in(unsigned bank, unsigned pad, u8 d);
    u8 chip_data_out(unsigned bank, unsigned pad);

    // nand_bus.cpp
    BusState bus;
    void bus_ctrl_write(u32 v);

    // clock_manager.cpp
    ClockState clk;
    void drp_cmd_write(u32 v);
    u32 drp_status() const;
    bool clock_locked() const { return clk.locked && !faults.clock_unlocked; }
    u32 clock_period_ps() const;

    // card.cpp
    // Runs pending work (ring entries up to `budget`, bank commands,
    // completion writes); true when anything ran. Clears `work` when nothing
    // is left.
    bool process_all(unsigned budget = ~0u);
    // After an access that may have started work (mu held): wakes the
    // worker, or runs the work inline, by the execution mode.
    void kick();
    bool has_work() const;
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // A driver-visible misuse: logged, counted, the access is ignored.
    void bad(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // A loud failure: logged as an error and kept in `errors`.
    void fail_loud(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void *dma(u64 bus, std::size_t len, bool card_writes);
};

}  // namespace card::detail

#endif
