// The public card: construction, register access entry points, execution
// modes and the worker thread, fault injection and inspection.
#include "model.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace card {
namespace detail {

NandShape nand_shape(const Settings &s)
{
    const NandPart *p = find_nand_part(s.nand_id.data());
    NandShape shape;
    shape.banks = s.banks;
    shape.pads = s.total_pads();
    shape.dies = p ? p->dies : s.dies;
    shape.block_shift = p ? p->block_shift : s.block_shift;
    shape.pages_shift = p ? p->pages_shift : s.pages_shift;
    shape.raw_page_bytes = p ? p->page_bytes + p->spare_bytes : s.page_bytes + s.spare_bytes;
    return shape;
}

Model::Model(const Settings &settings, std::string d, std::unique_ptr<NandStore> st)
    : mode(settings.exec), s(settings), dir(std::move(d)), store(std::move(st))
{
    win_init();
    nand_init();
    nor_init();
    board_bus_init();
}

void Model::log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = "card " + s.name + ": " + buf;
    if (sink) sink(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

void Model::bad(const char *fmt, ...)
{
    ++counters.bad_accesses;
    if (counters.bad_accesses > 256) return;  // the count goes on, the log stops
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log("ignored: %s", buf);
}

void Model::fail_loud(const char *fmt, ...)
{
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (errors.size() < 1024) errors.emplace_back(buf);
    log("ERROR: %s", buf);
}

void *Model::dma(u64 bus_addr, std::size_t len, bool card_writes)
{
    if (!port) return nullptr;
    return port->dma(bus_addr, len, card_writes);
}

bool Model::has_work() const
{
    if (faults.powered_off) return false;
    // The bank workers, when they run, look after the banks.
    return ring_has_work() || (!bank_workers_run() && banks_have_work()) || stream_engines_runnable() ||
           (!cpl.fifo.empty() && (eng.pcie[pcie::kCplEnable / 4] & 1) && cpl.base &&
            cpl.produced - cpl.acked + cpl.fifo.front().size() + kCplSafetyGap <= cpl.bytes / 4);
}

bool Model::process_all(unsigned budget)
{
    bool any = false;
    const u64 gen = rec_gen;
    for (;;) {
        bool ran = false;
        take_posted();
        unsigned n = consume_ring(budget);
        budget -= n;
        ran |= n > 0;
        ran |= run_packetizer();
        ran |= execute_banks() > 0;
        ran |= run_depacketizer();
        ran |= flush_completions();
        any |= ran;
        if (!ran || budget == 0) break;
    }
    work = has_work();
    if (!work) done_gen = gen;
    return any;
}

void Model::kick()
{
    if (!work) return;
    if (mode == ExecMode::thread) {
        ++rec_gen;
        behind.store(true, std::memory_order_release);
        wake_pending.store(true, std::memory_order_relaxed);
    }
    else if (mode == ExecMode::inline_) process_all();
}

void Model::wake_worker()
{
    // The flag went up under mu before it was let go, and a worker that did
    // not see the work then waits already: asleep is up.
    if (wake_pending.exchange(false, std::memory_order_seq_cst) &&
        worker_asleep.load(std::memory_order_seq_cst))
        cv.notify_all();
}

void Model::catch_up(std::chrono::steady_clock::time_point end)
{
    if (!behind.load(std::memory_order_acquire) && !posted_any.load(std::memory_order_seq_cst)) return;
    // The workers never wait for a lock a delaying thread may hold: they take
    // mu (let go by the wait below), irq_mu and the interrupt line's lock
    // (held by no driver code; handlers run on the line's thread), and DMA
    // mappings' lookups. Only their own threads must not wait for them.
    const std::thread::id me = std::this_thread::get_id();
    if (me == worker.get_id()) return;
    for (const BankWorker &bw : bank_workers)
        if (me == bw.thread.get_id()) return;
    std::unique_lock<std::mutex> lk(mu);
    take_posted();
    if (!irq_events.empty()) cv.notify_all();  // edges a posted write raised: the worker delivers them
    const u64 target = rec_gen;
    // Every bank command recorded before `end` executed, and with NAND
    // latencies every one whose operation ends by then; the stream engines'
    // and completions' work those made done too.
    auto caught_up = [&] { return stop || mode != ExecMode::thread || (done_gen >= target && !banks_due(end)); };
    if (caught_up()) return;
    if (hold) {
        hold = false;
        wake_all();
    }
    ++cv_waiters;
    cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(2), caught_up);
    --cv_waiters;
}

void Model::wake_all()
{
    cv.notify_all();
    for (unsigned w = 0; w < s.banks; ++w) {
        bank_workers[w].poke = true;
        bank_workers[w].cv.notify_one();
    }
}

void Model::settle()
{
    if (worker_asleep.load(std::memory_order_relaxed) && !work && banks_idle())
        behind.store(false, std::memory_order_relaxed);
}

bool Model::post_write(u64 off, u32 v)
{
    if (!posting.load(std::memory_order_acquire)) return false;
    {
        std::lock_guard<QueueLock> g(posted_mu);
        posted.emplace_back(off, v);
        posted_any.store(true, std::memory_order_seq_cst);
    }
    return true;
}

void Model::take_posted()
{
    if (!posted_any.load(std::memory_order_seq_cst)) return;
    {
        std::lock_guard<QueueLock> g(posted_mu);
        posted_taking.swap(posted);
        posted_any.store(false, std::memory_order_seq_cst);
    }
    counters.posted_writes += posted_taking.size();
    for (const auto &w : posted_taking) bar_write(w.first, w.second, false);
    posted_taking.clear();
    kick();
    // Waiters for the card to go idle count posted writes as work: a write
    // that makes no work of its own must still let them look again. The
    // worker asleep wakes only for work: a write that made none (an
    // acknowledge, an interrupt clear) leaves it asleep, and an edge it
    // raised is delivered by the writer (catch_up's wait wakes the worker
    // for it).
    if (cv_waiters || (work && worker_asleep.load(std::memory_order_relaxed))) cv.notify_all();
}

void Model::deliver_irq()
{
    std::lock_guard<std::mutex> d(irq_mu);
    std::vector<bool> &ev = irq_delivering;  // empty, keeps its room
    HostPort *p;
    {
        std::lock_guard<std::mutex> g(mu);
        ev.swap(irq_events);
        p = port;
    }
    if (p)
        for (bool up : ev) p->set_irq(up);
    ev.clear();
}

}  // namespace detail

Card::Card(const Settings &s, std::string dir, std::unique_ptr<NandStore> store)
    : m_(std::make_unique<detail::Model>(run_time_settings(s), std::move(dir), std::move(store))),
      faults_(std::make_unique<Faults>(*m_)),
      board_(std::make_unique<BoardBus>(*m_))
{
    m_->posting.store(m_->mode == ExecMode::thread);
    m_->worker = std::thread([this] { worker_main(); });
    for (unsigned w = 0; w < m_->s.banks && w < detail::kMaxBanks; ++w)
        m_->bank_workers[w].thread = std::thread([this, w] { bank_worker_main(w); });
}

std::unique_ptr<Card> Card::create(const Settings &s)
{
    if (!validate(s).empty()) return nullptr;
    return std::unique_ptr<Card>(new Card(s, {}, std::make_unique<NandStore>(detail::nand_shape(s))));
}

Card::~Card()
{
    if (unplug_) unplug_(this);
    {
        std::lock_guard<std::mutex> g(m_->mu);
        m_->stop = true;
        m_->wake_all();
    }
    m_->worker.join();
    for (auto &bw : m_->bank_workers)
        if (bw.thread.joinable()) bw.thread.join();
    if (dir_lock_ >= 0) ::close(dir_lock_);
}

void Card::worker_main()
{
    pthread_setname_np(pthread_self(), "card-worker");
    std::unique_lock<std::mutex> lk(m_->mu);
    while (!m_->stop) {
        if (m_->hold) {
            // Held, it performs no posted write: a writer that finds mu
            // held (by a bank worker) performs its write itself.
            m_->worker_asleep.store(true, std::memory_order_seq_cst);
            m_->take_posted();
            m_->cv.wait(lk, [&] { return !m_->hold || m_->stop; });
            m_->worker_asleep.store(false, std::memory_order_relaxed);
            continue;
        }
        m_->take_posted();
        if (!m_->work || m_->mode != ExecMode::thread) {
            m_->busy = false;
            m_->cv.notify_all();
            // A writer that still finds the flag down has posted before it
            // went up: the second look performs that write.
            m_->worker_asleep.store(true, std::memory_order_seq_cst);
            m_->take_posted();
            if (!m_->irq_events.empty()) {
                m_->worker_asleep.store(false, std::memory_order_relaxed);
                lk.unlock();
                m_->deliver_irq();
                lk.lock();
                continue;
            }
            if (m_->work && m_->mode == ExecMode::thread) {
                m_->worker_asleep.store(false, std::memory_order_relaxed);
                continue;
            }
            // The bank workers time the banks' operations themselves.
            m_->poke_banks();
            m_->settle();
            if (m_->poke_mask) {
                lk.unlock();
                m_->notify_banks();
                lk.lock();
                m_->worker_asleep.store(false, std::memory_order_relaxed);
                continue;
            }
            m_->cv.wait(lk);
            m_->worker_asleep.store(false, std::memory_order_relaxed);
            ++m_->counters.worker_wakeups;
            continue;
        }
        m_->busy = true;
        m_->main_lk = &lk;     // array work runs with mu released
        m_->process_all(512);  // bounded, so register accesses interleave
        m_->main_lk = nullptr;
        m_->poke_banks();      // commands accepted, pages filled
        lk.unlock();
        m_->notify_banks();
        m_->deliver_irq();
        lk.lock();
    }
    m_->busy = false;
    m_->cv.notify_all();
}

void Card::bank_worker_main(unsigned w)
{
    detail::Model &m = *m_;
    detail::Model::BankWorker &bw = m.bank_workers[w];
    detail::Model::ArrayCtx &x = m.actx[w];
    using tp = std::chrono::steady_clock::time_point;
    char name[16];
    std::snprintf(name, sizeof name, "card-bank%u", w);
    pthread_setname_np(pthread_self(), name);
    std::unique_lock<std::mutex> lk(m.mu);
    x.cv = &bw.cv;
    x.worker = w;
    while (!m.stop) {
        bw.poke = false;
        const bool runs = !m.hold && m.bank_workers_run();
        if (runs) {
            x.lk = &lk;  // array work runs with mu released
            bool ran = m.bank_worker_pass(w, x);
            x.lk = nullptr;
            if (ran) continue;
        }
        // A command its pass left (it stopped early) starts now; else
        // whoever makes one startable pokes this worker.
        if (runs && m.worker_next(w) != tp::max()) continue;
        bw.wake_at = tp::max();
        bw.asleep = true;
        m.settle();
        if (m.cv_waiters) m.cv.notify_all();
        bw.cv.wait(lk, [&] { return bw.poke || m.stop; });
        bw.asleep = false;
        bw.wake_at = tp{};
    }
}

void Card::hold_worker(bool on)
{
    std::lock_guard<std::mutex> g(m_->mu);
    m_->hold = on;
    m_->wake_all();
}

const Settings &Card::settings() const { return m_->s; }
const std::string &Card::dir() const { return m_->dir; }

u32 Card::mmio_read32(int bar, u64 offset)
{
    u32 v;
    bool edges;
    {
        std::lock_guard<std::mutex> g(m_->mu);
        if (m_->arrays_running) ++m_->counters.reg_accesses_in_array_work;
        m_->take_posted();  // a read sees every write posted before it
        if (bar != 0) {
            m_->bad("read of BAR %d at 0x%llx", bar, static_cast<unsigned long long>(offset));
            v = 0xFFFFFFFFu;
        } else {
            v = m_->bar_read(offset);
        }
        edges = !m_->irq_events.empty();
    }
    m_->wake_worker();
    if (edges) m_->deliver_irq();
    return v;
}

void Card::mmio_write32(int bar, u64 offset, u32 value)
{
    bool edges;
    {
        std::unique_lock<std::mutex> lk(m_->mu, std::try_to_lock);
        bool posted = false;
        if (!lk.owns_lock()) {
            // Held (most likely by the worker in its pass): post the write
            // for the holder. Only a worker asleep needs this thread to
            // perform it.
            posted = bar == 0 && m_->post_write(offset, value);
            if (posted && !m_->worker_asleep.load(std::memory_order_seq_cst)) return;
            lk.lock();
        }
        if (m_->arrays_running) ++m_->counters.reg_accesses_in_array_work;
        m_->take_posted();
        if (posted) {
        } else if (bar != 0) {
            m_->bad("write of 0x%x to BAR %d at 0x%llx", value, bar,
                    static_cast<unsigned long long>(offset));
        } else {
            m_->bar_write(offset, value, false);
        }
        m_->kick();
        // With none waiting, the write raised no edge and any taken
        // earlier are being delivered by their taker: the lock once only.
        edges = !m_->irq_events.empty();
    }
    m_->wake_worker();
    if (edges) m_->deliver_irq();
}

void Card::set_host_port(HostPort *port)
{
    std::lock_guard<std::mutex> g(m_->mu);
    m_->port = port ? port : host_port_.get();
}

void Card::set_exec_mode(ExecMode mode)
{
    {
        std::unique_lock<std::mutex> lk(m_->mu);
        m_->take_posted();
        m_->mode = mode;
        m_->posting.store(mode == ExecMode::thread, std::memory_order_release);
        m_->kick();
        m_->wake_all();
        // Out of thread mode the caller runs the banks itself (step): the
        // workers first finish the pass they are in, which lets mu go while
        // its array work runs, so no two threads ever run one bank's context.
        if (mode != ExecMode::thread) {
            ++m_->cv_waiters;
            m_->cv.wait_for(lk, std::chrono::seconds(10),
                            [&] { return m_->stop || (!m_->busy && !m_->bank_pass_running()); });
            --m_->cv_waiters;
        }
    }
    m_->wake_worker();
    m_->deliver_irq();
}

bool Card::step() { return step(~0u); }

bool Card::step(unsigned ring_entries)
{
    bool ran;
    {
        std::lock_guard<std::mutex> g(m_->mu);
        ran = m_->process_all(ring_entries);
    }
    m_->deliver_irq();
    return ran;
}

void Card::run_until_idle()
{
    while (step()) {
    }
}

unsigned Card::consume_ring(unsigned max)
{
    unsigned n;
    {
        std::lock_guard<std::mutex> g(m_->mu);
        n = m_->consume_ring(max);
    }
    m_->deliver_irq();
    return n;
}

unsigned Card::execute_banks()
{
    unsigned n;
    {
        std::lock_guard<std::mutex> g(m_->mu);
        n = m_->execute_banks();
        m_->flush_completions();
    }
    m_->deliver_irq();
    return n;
}

void Card::wait_idle()
{
    std::unique_lock<std::mutex> lk(m_->mu);
    if (m_->mode != ExecMode::thread) return;
    ++m_->cv_waiters;
    m_->cv.wait(lk, [&] {
        return m_->stop || (!m_->work && !m_->busy && !m_->posted_any.load() && m_->banks_idle());
    });
    --m_->cv_waiters;
}

Faults &Card::faults() { return *faults_; }
BoardBus &Card::board() { return *board_; }

CardCounters Card::counters() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    return m_->counters;
}

std::vector<std::string> Card::errors() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    return m_->errors;
}

u32 Card::reg_image(u32 window_offset) const
{
    std::lock_guard<std::mutex> g(m_->mu);
    if (window_offset >= kWindowSize || window_offset % 4) return 0;
    return m_->win[window_offset / 4];
}

std::vector<DrpAccess> Card::drp_log() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    return m_->clk.log;
}

u32 Card::nand_clock_period_ps() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    return m_->clock_period_ps();
}

Card::ArrayTimes Card::nand_array_times() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    return {m_->array_time_ns(win::kTRead), m_->array_time_ns(win::kTProg), m_->array_time_ns(win::kTErase),
            m_->bus_cycle_ps(false), m_->bus_cycle_ps(true)};
}

std::array<u8, 4> Card::nand_feature(unsigned bank, unsigned pad, u8 address) const
{
    std::lock_guard<std::mutex> g(m_->mu);
    if (bank >= m_->chips.size() || pad >= detail::kMaxPads) return {};
    return m_->chips[bank][pad].features[address];
}

std::vector<u8> Card::nand_other_commands(unsigned bank, unsigned pad) const
{
    std::lock_guard<std::mutex> g(m_->mu);
    if (bank >= m_->chips.size() || pad >= detail::kMaxPads) return {};
    return m_->chips[bank][pad].other_cmds;
}

NandStore &Card::nand() { return *m_->store; }

DataPathState Card::data_path() const
{
    std::lock_guard<std::mutex> g(m_->mu);
    DataPathState d;
    d.packetizer_cmds = static_cast<u32>(m_->pkt.q.size());
    d.depacketizer_cmds = static_cast<u32>(m_->depkt.q.size());
    d.page_buffers = static_cast<u32>(m_->wbuf.pages.size());
    d.read_stream_bytes = m_->rstream_avail();
    d.write_descriptors = static_cast<u32>(m_->dmas.w.size());
    d.read_descriptors = static_cast<u32>(m_->dmas.r.size());
    for (const auto &bk : m_->banks) d.bank_cmds += static_cast<u32>(bk.queue.size());
    for (const auto &x : m_->actx) d.bank_cmds += x.busy ? 1 : 0;  // in its operation, not done
    d.powered_off = m_->faults.powered_off;
    return d;
}

u64 Card::thread_cpu_ns() const
{
    // The threads live as long as the card, so their handles stay good.
    auto cpu = [](std::thread &t) -> u64 {
        clockid_t id;
        timespec ts;
        if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
        return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
    };
    u64 ns = cpu(m_->worker);
    for (auto &bw : m_->bank_workers)
        if (bw.thread.joinable()) ns += cpu(bw.thread);
    return ns;
}

void Card::set_log_sink(std::function<void(const std::string &)> sink)
{
    std::lock_guard<std::mutex> g(m_->mu);
    m_->sink = std::move(sink);
    user_sink_ = static_cast<bool>(m_->sink);
}

// Fault injection.

namespace {
struct Kick {
    detail::Model &m;
    std::unique_lock<std::mutex> lk;
    explicit Kick(detail::Model &mm) : m(mm), lk(mm.mu) {}
    ~Kick()
    {
        m.kick();
        lk.unlock();
        m.wake_worker();
        m.deliver_irq();
    }
};
bool pad_ok(unsigned bank, unsigned pad) { return bank < detail::kMaxBanks && pad < detail::kMaxPads; }
}  // namespace

void Faults::set_power_good(bool present) { Kick k(m_); m_.faults.pg_missing = !present; }
void Faults::set_power_good2(bool present) { Kick k(m_); m_.faults.pg2_missing = !present; }
void Faults::set_clock_locked(bool locked) { Kick k(m_); m_.faults.clock_unlocked = !locked; }

void Faults::lose_clock_lock()
{
    Kick k(m_);
    if (!m_.clock_locked()) return;
    m_.clk.locked = false;
    if (!(m_.intr_mask() & kMaskClockLoss)) m_.post(kCplClockLoss);
}

void Faults::set_write_protected(unsigned bank, unsigned pad, bool on)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    m_.faults.pads[bank * detail::kMaxPads + pad].wp = on;
}

void Faults::set_pad_id(unsigned bank, unsigned pad, const std::array<u8, 8> &id)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    auto &f = m_.faults.pads[bank * detail::kMaxPads + pad];
    f.id_override = true;
    f.id = id;
}

void Faults::blank_pad(unsigned bank, unsigned pad, u8 fill)
{
    std::array<u8, 8> id;
    id.fill(fill);
    set_pad_id(bank, pad, id);
}

void Faults::restore_pad_id(unsigned bank, unsigned pad)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    m_.faults.pads[bank * detail::kMaxPads + pad].id_override = false;
}

void Faults::set_answering_pads(unsigned bank, unsigned n)
{
    if (bank >= detail::kMaxBanks) return;
    Kick k(m_);
    m_.faults.answering[bank] = n > detail::kMaxPads ? detail::kMaxPads : n;
}

void Faults::set_bank_stalled(unsigned bank, bool on)
{
    if (bank >= detail::kMaxBanks) return;
    Kick k(m_);
    m_.faults.stalled[bank] = on;
    if (!on) m_.work = true;
}

void Faults::set_erases_held(bool on)
{
    Kick k(m_);
    m_.faults.erases_held = on;
    if (!on) m_.work = true;
}

unsigned Faults::held_erases() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    unsigned n = 0;
    for (unsigned b = 0; b < detail::kMaxBanks; ++b)
        n += m_.faults.erases_held && !m_.faults.stalled[b] && m_.bank_held(b) ? 1 : 0;
    return n;
}

void Faults::set_lost_bus(bool lost)
{
    Kick k(m_);
    m_.faults.lost_bus = lost;
    if (!lost) m_.work = true;
}

void Faults::set_nor_stuck(u32 byte_offset, u16 value)
{
    Kick k(m_);
    m_.faults.nor_stuck[(byte_offset % kNorBytes) / 2] = value;
}

void Faults::set_nor_busy(bool on)
{
    Kick k(m_);
    m_.faults.nor_busy = on;
}

void Faults::clear_nor_stuck()
{
    Kick k(m_);
    m_.faults.nor_stuck.clear();
}

void Faults::set_erase_fail(unsigned bank, unsigned pad, bool on)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    m_.faults.pads[bank * detail::kMaxPads + pad].erase_fail = on;
}

void Faults::set_program_fail(unsigned bank, unsigned pad, bool on)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    m_.faults.pads[bank * detail::kMaxPads + pad].program_fail = on;
}

void Faults::set_read_bit_errors(unsigned bank, unsigned pad, unsigned bits, bool first_chunk_only)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    detail::PadFault &f = m_.faults.pads[bank * detail::kMaxPads + pad];
    f.read_bit_errors = bits;
    f.first_chunk_only = first_chunk_only;
}

void Faults::set_read_level_errors(unsigned bank, unsigned bits, int lo, int hi)
{
    if (bank >= detail::kMaxBanks) return;
    Kick k(m_);
    m_.faults.levels[bank] = {bits, lo, hi};
}

void Faults::set_chunk_bit_errors(unsigned bits)
{
    Kick k(m_);
    m_.faults.chunk_bit_errors = bits;
}

void Faults::set_pad_dead(unsigned bank, unsigned pad, bool on)
{
    if (!pad_ok(bank, pad)) return;
    Kick k(m_);
    m_.faults.pads[bank * detail::kMaxPads + pad].dead = on;
}

void Faults::set_dma_busy(bool on)
{
    Kick k(m_);
    m_.faults.dma_busy = on;
}

void Faults::post_upset(Upset kind)
{
    Kick k(m_);
    if (m_.intr_mask() & kMaskSeu) return;
    switch (kind) {
    case Upset::single_bit: m_.post(kCplSeu); break;
    case Upset::fatal: m_.post(kCplSeu | kSeuFatal); break;
    case Upset::multi_bit: m_.post(kCplSeu | kSeuMultiBit); break;
    case Upset::page_buffer: m_.post(kCplPageBufferUpset | kPageBufferUpsetWhere); break;
    }
}

void Faults::post_sysmon_alert(u32 status)
{
    Kick k(m_);
    if (m_.intr_mask() & kMaskSysmonAlert) return;
    m_.post(kCplSysmonAlert | (status & 0x3F00u));
}

void Faults::set_ring_stalled(bool on)
{
    Kick k(m_);
    m_.faults.ring_stalled = on;
    if (!on) m_.work = true;
}

void Faults::corrupt_next_record(RecordCorruption how)
{
    Kick k(m_);
    m_.faults.corrupt_record = how == RecordCorruption::bad_trailer ? 1 : 2;
}

void Faults::power_cut_after(unsigned array_ops, bool tear)
{
    Kick k(m_);
    m_.faults.cut_after = array_ops;
    m_.faults.cut_tear = tear;
}

void Faults::power_cut()
{
    Kick k(m_);
    if (!m_.faults.powered_off) m_.power_off("now");
}

void Faults::clear()
{
    Kick k(m_);
    if (m_.faults.powered_off) return;  // a dead card stays dead
    m_.faults = detail::FaultState{};
    m_.faults.answering.fill(detail::kMaxPads);
    m_.work = true;
}

}  // namespace card
