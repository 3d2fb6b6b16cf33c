// Test support for the card model without a host: a HostPort over plain
// memory buffers, and a ring client that drives the command and completion
// rings the way a driver does (doorbell split at the wrap, lazy give-back of
// completion words 64 behind the read index, acknowledge at the end of a
// drain).
#ifndef CARD_TEST_SUPPORT_H
#define CARD_TEST_SUPPORT_H

#include <card/card.h>
#include <card/regs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace card {

// Bus addresses are the buffers' host addresses.
class MemoryHost final : public HostPort {
public:
    // A zeroed, 4 KiB-aligned buffer of `bytes`; its bus address.
    u64 alloc(std::size_t bytes)
    {
        auto b = std::make_unique<Buf>();
        b->mem.assign((bytes + 8191) / 8, 0);
        u64 bus = (reinterpret_cast<u64>(b->mem.data()) + 4095) & ~u64{4095};
        b->bus = bus;
        b->len = bytes;
        bufs_.push_back(std::move(b));
        return bus;
    }
    void free(u64 bus)
    {
        for (auto &b : bufs_)
            if (b && b->bus == bus) b.reset();
    }
    template <class T> T *at(u64 bus) { return reinterpret_cast<T *>(bus); }

    void *dma(u64 bus, std::size_t len, bool) override
    {
        for (auto &b : bufs_)
            if (b && bus >= b->bus && bus + len <= b->bus + b->len) return reinterpret_cast<void *>(bus);
        ++bad_dma;
        return nullptr;
    }
    void set_irq(bool up) override
    {
        if (up) ++raises;
        asserted = up;
    }

    unsigned raises = 0;
    bool asserted = false;
    unsigned bad_dma = 0;

private:
    struct Buf {
        std::vector<u64> mem;
        u64 bus = 0;
        std::size_t len = 0;
    };
    std::vector<std::unique_ptr<Buf>> bufs_;
};

class RingClient {
public:
    // Ring sizes in entries (8 bytes) and words (4 bytes).
    RingClient(Card &c, MemoryHost &h, u32 cmd_entries = 0x20000, u32 cpl_words = 0x40000)
        : c_(c), h_(h), cmd_entries_(cmd_entries), cpl_words_(cpl_words)
    {
        cmd_bus_ = h_.alloc(std::size_t{cmd_entries} * 8);
        cpl_bus_ = h_.alloc(std::size_t{cpl_words} * 4);
        cpl_ = h_.at<u32>(cpl_bus_);
        for (u32 i = 0; i < cpl_words_; ++i) cpl_[i] = kCplEmpty;
    }

    // Programs both rings and starts the engines.
    void start()
    {
        blk(kBlk0Base + blk0::kCmdRingLo, static_cast<u32>(cmd_bus_));
        blk(kBlk0Base + blk0::kCmdRingHi, static_cast<u32>(cmd_bus_ >> 32));
        blk(kBlk0Base + blk0::kCmdRingBytes, cmd_entries_ * 8);
        blk(kPcieBase + pcie::kCplRingLo, static_cast<u32>(cpl_bus_));
        blk(kPcieBase + pcie::kCplRingHi, static_cast<u32>(cpl_bus_ >> 32));
        blk(kPcieBase + pcie::kCplRingBytes, cpl_words_ * 4);
        blk(kBlk0Base + blk0::kWriteEngineCtl, 0xF903);
        blk(kBlk0Base + blk0::kFetchEngineCtl, 0xF903);
        blk(kBlk1Base + blk1::kReadEngineCtl, 0xF903);
        blk(kPcieBase + pcie::kCplEnable, 1);
        blk(kPcieBase + pcie::kCplIrqClear, 1);
    }

    void push(u32 bar_target, u32 value)
    {
        u32 *e = h_.at<u32>(cmd_bus_ + u64{prod_} * 8);
        e[0] = value;
        e[1] = bar_target;
        prod_ = (prod_ + 1) % cmd_entries_;
    }
    void push_win(u32 window_offset, u32 value) { push(kWindowBase + window_offset, value); }

    // Rings the doorbell for everything pushed since the last ring.
    void ring()
    {
        if (prod_ < rung_) {
            blk(kBlk0Base + blk0::kDoorbell, (cmd_entries_ - rung_) * 8);
            rung_ = 0;
        }
        if (prod_ != rung_) {
            blk(kBlk0Base + blk0::kDoorbell, (prod_ - rung_) * 8);
            rung_ = prod_;
        }
    }

    struct Entry {
        u32 type;
        std::vector<u32> record;
        int status = 0;  // 0, -5 bad trailer, -11 trailer missing
    };
    // Payload words of the record that follows a type word (0: no record).
    std::function<u32(u32 type)> record_words = [](u32) { return 0u; };

    // Drains the completion ring: every entry up to the empty marker, then
    // the acknowledge (bit 31 set unless `enable_irq`).
    std::vector<Entry> drain(bool enable_irq = false)
    {
        blk(kPcieBase + pcie::kCplIrqClear, 1);
        std::vector<Entry> out;
        u32 consumed = 0;
        for (;;) {
            if (read_ < clean_) {
                for (u32 i = clean_; i < cpl_words_; ++i) cpl_[i] = kCplEmpty;
                clean_ = 0;
            }
            if (read_ > clean_ + 64) {
                for (u32 i = clean_; i < read_ - 64; ++i) cpl_[i] = kCplEmpty;
                clean_ = read_ - 64;
            }
            u32 w = cpl_[read_];
            if (w == kCplEmpty) break;
            Entry e{w, {}};
            u32 n = record_words(w);
            u32 start = read_;
            read_ = (read_ + 1) % cpl_words_;
            if (n) {
                u32 tr = cpl_[(read_ + n) % cpl_words_];
                if (tr != kCplTrailer) e.status = tr == kCplEmpty ? -11 : -5;
                for (u32 i = 0; i < n; ++i) e.record.push_back(cpl_[(read_ + i) % cpl_words_]);
                read_ = (read_ + n + 1) % cpl_words_;
            }
            consumed += (read_ + cpl_words_ - start) % cpl_words_;
            out.push_back(std::move(e));
        }
        blk(kPcieBase + pcie::kCplAck, consumed | (enable_irq ? 0u : kCplAckKeepOff));
        return out;
    }

    u32 read_index() const { return read_; }
    u32 *cpl_words() { return cpl_; }

private:
    void blk(u64 off, u32 v) { c_.mmio_write32(0, off, v); }

    Card &c_;
    MemoryHost &h_;
    u32 cmd_entries_, cpl_words_;
    u64 cmd_bus_ = 0, cpl_bus_ = 0;
    u32 *cpl_ = nullptr;
    u32 prod_ = 0, rung_ = 0;
    u32 read_ = 0, clean_ = 0;
};

}  // namespace card

#endif
