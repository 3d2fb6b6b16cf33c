// Request-engine throughput and host CPU cost through the whole request path
// (validation, queues, issue, command ring, card model, completion ring,
// interrupt, worker, completion) for erase, page program and raw read,
// side by side with a bare baseline that does only the necessary work with
// the same threads: a submitting thread per card hands requests to a worker
// thread per card that copies the bytes to or from a memory-backed NAND
// array and completes them to the waiting submitter. A benchmark program,
// not a test.
//
//   bench_request_engine [--requests N] [--depth D] [--repeat R] [--quick]
//                        [--table main|latency|depth|cards] [--kind erase|program|read]
//                        [--bypass-ecc] [--latency] [--load N]
//                        [--geometry small|realistic]
//
// Tables: engine against baseline on the zero-latency model, small and
// realistic geometry, with the card's ECC engine on and bypassed; with NAND
// latencies on, the model's channel limit (from its array times, bus
// cycles, pads, planes and banks) and the achieved fraction of it, on the
// small and the realistic geometry, ECC on and bypassed (beside what one
// core can copy, and the limit as if the bus took no time); scaling over
// queue depth and over cards (--latency: with latencies on, beside the
// share of the limit). --bypass-ecc keeps only the bypassed main and
// latency tables.
//
// Like for like: both sides follow one page pattern (Pattern below), so
// n page requests of a kind touch the same min(n, pages of LEBs 1..L-1)
// distinct pages on both; the baseline's array holds exactly those pages'
// data bytes (the card model keeps each programmed page's raw bytes on
// every pad). Every figure is the median of R timed runs of each kind
// (erase, program, read, in that order), after one untimed warm-up run of
// each on both sides: the card's store allocates a page at its first
// program, and the warm-up makes both sides hold and have touched all
// their memory before timing. The baseline runs on the engine's cards'
// geometry, each of its runs right after the engine's run of that kind, so
// both sides see the same machine (the idle card and driver threads cost
// a few microseconds of CPU per millisecond). Host CPU (the process's CPU
// clock) and context switches (voluntary and involuntary, from getrusage)
// are the whole process's, per request. Beside them, the CPU of the
// threads by who made them: the engine's driver side (every thread the card
// models did not start: submitters, the driver's workers and interrupt
// threads, the platform's timers) apart from the card models' own threads,
// and the baseline's submit and complete threads alone (each thread's CPU
// clock), so the driver's cost compares with the baseline's without the
// model's.
//
// --geometry keeps the main and latency tables to one geometry.
// --load N starts a process that keeps N cores busy (N spinning threads)
// for the whole run, so the figures show what a loaded host gives. The
// latency tables print, beside each kind's share of the limit, the CPU per
// request of the driver's side and of the card models' threads, and how
// long each side's threads waited for a processor while runnable (the
// kernel's scheduler statistics): on a host with more runnable threads than
// processors, the second figure is where the share of the limit goes.
// An erase moves no data: its MB/s (the LEB's data capacity erased per
// second) is printed under each table, not in the MB/s columns.
//
// --quick is the suite's short run: few requests, one timed run (and the
// warm-up) of each mode (zero latency on both geometries with the
// baseline, latencies on with the ECC engine on and bypassed, queue depth
// 256, two cards), no timing
// goals. The exit status is non-zero when any run did not complete every
// request, a request failed, or a card reported a loud failure (a queue
// overflow among them).
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "bench_median.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "src/kernel/channel/card_probe.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/pci.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <new>
#include <utility>
#include <vector>

// Every operator new of the process is counted, so a run can report how many
// allocations a request costs (model, stand-ins and this bench alike).
namespace {
std::atomic<unsigned long long> g_news{0};
}  // namespace

// The replacements pair malloc with free; inlined into a container's code,
// g++ cannot see that they pair and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double clock_seconds(clockid_t id)
{
    timespec ts;
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time of a live thread of this process.
double thread_seconds(std::thread &t)
{
    clockid_t id;
    return pthread_getcpuclockid(t.native_handle(), &id) == 0 ? clock_seconds(id) : 0;
}

// What the scheduler says of a thread (/proc/.../schedstat): seconds on a
// processor and seconds runnable but waiting for one.
struct Sched {
    double run = 0, wait = 0;
};

bool read_sched(const char *path, Sched *out)
{
    FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    unsigned long long run = 0, wait = 0;
    bool ok = std::fscanf(f, "%llu %llu", &run, &wait) == 2;
    std::fclose(f);
    if (ok)
        *out = {run / 1e9, wait / 1e9};
    return ok;
}

// The calling thread's.
Sched own_sched()
{
    Sched s;
    read_sched("/proc/thread-self/schedstat", &s);
    return s;
}

// The live threads of the process summed by who made them: the card
// models' (named "card-...") and every other one but the calling thread
// (the driver's workers and interrupt threads, the platform's timers).
struct SchedSplit {
    Sched card, other;
};

SchedSplit sched_split()
{
    SchedSplit out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    const long self = (long)gettid();
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::atol(e->d_name) == self)
            continue;
        char path[320], comm[32] = {};
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE *f = std::fopen(path, "r")) {
            if (!std::fgets(comm, sizeof comm, f))
                comm[0] = 0;
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
        Sched t;
        if (!read_sched(path, &t))
            continue;
        Sched &into = std::strncmp(comm, "card-", 5) == 0 ? out.card : out.other;
        into.run += t.run;
        into.wait += t.wait;
    }
    closedir(d);
    return out;
}

// Context switches of the whole process so far, voluntary and involuntary
// (every thread's, those that ended included).
double context_switches()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_nvcsw + (double)ru.ru_nivcsw;
}

// One plugged card and the channel the test probe brought up on it.
struct Slot : zmt_test::probed_card {};

std::vector<std::unique_ptr<Slot>> g_slots;
// Requests in each channel's pool: what the queue depth needs and a little
// more, so that a submitter that keeps finished requests starves at once.
u32 g_pool = 128;
bool g_bypass_ecc = false;  // channels bypass the card's ECC engine

int probe(pci_dev *pdev, const pci_device_id *)
{
    for (auto &p : g_slots)
        if (!p->pdev)
            return zmt_test::probe_card_channel(p.get(), pdev,
                                                [](zamtrel_channel *ch) {
                                                    ch->params.max_requests = (int)g_pool;
                                                    ch->params.bypass_ecc = g_bypass_ecc ? 1 : 0;
                                                });
    return -19;
}

void remove(pci_dev *pdev)
{
    for (auto &p : g_slots)
        if (p->pdev == pdev)
            zmt_test::remove_card_channel(p.get());
}

pci_device_id ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                       {0, 0, 0, 0, 0, 0, 0}};
pci_driver driver = {"zmt-bench", ids, probe, remove, nullptr, nullptr, nullptr};

enum Kind { kErase, kProgram, kRead, kKinds };
const char *const kKindName[kKinds] = {"erase", "page program", "read"};
const u32 kKindType[kKinds] = {BREVON_REQ_ERASE, BREVON_REQ_PAGE_PROGRAM, BREVON_REQ_READ};

struct Config {
    bool realistic = false;
    bool bypass_ecc = false;
    bool latency = false;
    u32 cards = 1;
    u32 depth = 64;
    u32 read_span = 0;  // reads go over the first read_span pages only (0: all), those a program run wrote
};

struct Result {
    bool ok = false;
    double reqs = 0;      // requests per second, all cards
    double mbs = 0;       // MB/s, all cards
    double cpu_us = 0;    // host CPU per request
    double drv_us = 0;    // engine: CPU of every thread but the card models'; baseline: its submit and complete threads'
    double card_us = 0;   // engine: CPU of the card models' threads
    double drv_wait_us = 0;   // engine: time the threads of drv_us waited for a processor while runnable
    double card_wait_us = 0;  // engine: the same of the card models' threads
    double csw = 0;       // context switches per request, whole process
    double bytes = 0;     // bytes a request moves (erase: the LEB's data capacity)
    double bus_cols = 0;  // columns the cards' NAND bus moved per request
    double allocs = 0;    // operator new calls per request, whole process
};

// What a run costs the whole process: wall time, CPU and context switches
// from start() to finish(), per request.
struct Meter {
    double cpu0 = 0, csw0 = 0;
    Clock::time_point t0;
    void start()
    {
        csw0 = context_switches();
        cpu0 = cpu_seconds();
        t0 = Clock::now();
    }
    // Fills the rates of `requests` requests of `bytes` each.
    void finish(Result *r, double requests, u64 bytes) const
    {
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpu_seconds() - cpu0;
        r->csw = (context_switches() - csw0) / requests;
        r->reqs = requests / secs;
        r->bytes = (double)bytes;
        r->mbs = r->reqs * r->bytes / 1e6;
        r->cpu_us = cpu * 1e6 / requests;
    }
};

// The page pattern both sides follow. Request i of a run works on position
// k = i (a read run given a span: i % span, so that it reads what a program
// run of span requests wrote). An erase erases LEB 1 + k % (L - 1); a page
// request takes page k % P of LEB 1 + (k / P) % (L - 1). LEB 0 is left
// alone, and n page requests touch min(n, (L - 1) P) distinct pages.
struct Pattern {
    u32 lebs = 2, pages = 1;  // L, P
    u32 position(Kind kind, u32 i, u32 read_span) const { return kind == kRead && read_span ? i % read_span : i; }
    u32 erase_leb(u32 k) const { return 1 + k % (lebs - 1); }
    u32 page_leb(u32 k) const { return 1 + (k / pages) % (lebs - 1); }
    u32 page(u32 k) const { return k % pages; }
    // The page's place among the distinct pages, 0 .. distinct_pages(n) - 1
    // for the first n positions.
    u32 page_slot(u32 k) const { return (page_leb(k) - 1) * pages + page(k); }
    u32 distinct_pages(u32 n) const { return (u32)std::min<u64>(n, u64{lebs - 1} * pages); }
};

Pattern pattern_of(zamtrel_channel *ch)
{
    return Pattern{ch->geom.num_erase_blocks, ch->geom.block_num_pages};
}

// Completions hand finished requests to the waiting submitter.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<brevon_request *> finished;
    u32 failed = 0;
};

void on_done(brevon_request *r)
{
    auto *w = static_cast<Waiter *>(r->callback_arg);
    std::lock_guard<std::mutex> g(w->mu);
    if (r->status)
        w->failed++;
    w->finished.push_back(r);
    w->cv.notify_one();
}

// Submits n requests of one kind to one channel, keeping at most `depth`
// outstanding, and gives every request back before returning. False when
// a request failed, could not be had, or the run did not complete within
// the limit (the channel is then failed, which completes everything
// outstanding: the callbacks never outlive the waiter).
bool submit_all(Slot *s, Kind kind, u32 n, u32 depth, u32 read_span, std::vector<u8> &buf)
{
    zamtrel_channel *ch = s->ch.get();
    Pattern pat = pattern_of(ch);
    u32 page_bytes = zmt_page_capacity(ch, 1, 0);
    Waiter w;
    u32 submitted = 0, outstanding = 0;
    bool ok = true, failed_channel = false;
    auto limit = Clock::now() + std::chrono::seconds(60);
    std::vector<brevon_request *> done;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(w.mu);
            bool more = ok && submitted < n;
            if (w.finished.empty() && (outstanding == depth || !more) && outstanding > 0) {
                if (w.cv.wait_until(lk, limit) == std::cv_status::timeout && w.finished.empty()) {
                    lk.unlock();
                    if (failed_channel) {
                        std::fprintf(stderr, "requests still outstanding after the channel failed\n");
                        std::abort();
                    }
                    std::fprintf(stderr, "%s: %u %s requests outstanding after 60 s; failing the channel\n",
                                 s->name.c_str(), outstanding, kKindName[kind]);
                    brevon_fail_channel(ch);
                    failed_channel = true;
                    ok = false;
                    limit = Clock::now() + std::chrono::seconds(30);
                    continue;
                }
            }
            done.swap(w.finished);
            if (w.failed)
                ok = false;
        }
        for (brevon_request *r : done)
            brevon_request_put(r);
        outstanding -= (u32)done.size();
        done.clear();
        if (outstanding == 0 && (!ok || submitted == n))
            break;
        while (ok && submitted < n && outstanding < depth) {
            zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
            if (!ctx) {
                ok = false;
                break;
            }
            brevon_request *r = ctx->request;
            r->type = kKindType[kind];
            r->callback = on_done;
            r->callback_arg = &w;
            u32 k = pat.position(kind, submitted, read_span);
            if (kind == kErase) {
                r->leb = (u16)pat.erase_leb(k);
            } else {
                r->leb = (u16)pat.page_leb(k);
                r->offset = zmt_page_nv_offset(ch, r->leb, (u16)pat.page(k));
                r->length = page_bytes;
                r->data_op = BREVON_OP_RAW_DATA;
                if (kind == kProgram)
                    zmt_request_set_flush_queue(r, 2);
                kzmt_sgl_map_bytes(r->sgl, buf.data(), r->length);
            }
            outstanding++;
            submitted++;
            brevon_submit_request(r);
        }
    }
    return ok;
}

// The cards of one configuration, plugged and brought up: the channels'
// pool and ECC setting come from the configuration, never from the rig
// before.
struct Rig {
    bool up = false;
    explicit Rig(const Config &c)
    {
        g_pool = c.depth + 64;
        g_bypass_ecc = c.bypass_ecc;
        for (u32 i = 0; i < c.cards; i++) {
            card::Settings st = c.realistic ? card::Settings{} : card::small_card_settings();
            st.name = "bench" + std::to_string(i);
            st.exec = card::ExecMode::thread;
            st.nand_latency = c.latency;
            auto s = std::make_unique<Slot>();
            s->card = card::Card::create(st);
            s->card->set_log_sink([](const std::string &) {});
            g_slots.push_back(std::move(s));
        }
        for (u32 i = 0; i < c.cards; i++) {
            Slot *s = g_slots[i].get();
            if (!s->card->plug(0, 1 + i) || s->init_rc != 0) {
                std::fprintf(stderr, "card %u: channel bring-up failed (%d); the host log's last records:\n", i,
                             s->init_rc);
                std::vector<std::string> log = vmk::log_lines();
                for (size_t l = log.size() > 12 ? log.size() - 12 : 0; l < log.size(); l++)
                    std::fprintf(stderr, "  %s\n", log[l].c_str());
                return;
            }
            if (brevon_start_worker(s->ch.get()) != 0) {
                std::fprintf(stderr, "card %u: worker start failed\n", i);
                return;
            }
        }
        up = true;
    }
    ~Rig()
    {
        for (auto &s : g_slots)
            if (s->card)
                s->card->unplug();
        g_slots.clear();
    }
    // Loud failures of every card since the last call; printed.
    bool card_errors()
    {
        bool any = false;
        for (auto &s : g_slots)
            for (const std::string &e : s->card->errors()) {
                std::fprintf(stderr, "%s: card error: %s\n", s->name.c_str(), e.c_str());
                any = true;
            }
        return any;
    }
};

// Bytes one request of the kind moves (erase: the LEB's data capacity).
u64 request_bytes(zamtrel_channel *ch, Kind kind)
{
    return kind == kErase ? zmt_leb_capacity(ch, 1) : zmt_page_capacity(ch, 1, 0);
}

// Runs n requests of a kind on every card of the rig at once.
Result run_engine(Rig &rig, Kind kind, u32 n, u32 depth, u32 read_span)
{
    Result r;
    u32 cards = (u32)g_slots.size();
    std::vector<std::vector<u8>> bufs(cards);
    for (u32 i = 0; i < cards; i++)
        bufs[i].assign(zmt_page_capacity(g_slots[i]->ch.get(), 1, 0), 0x6B);
    std::vector<char> oks(cards, 0);
    u64 cols0 = 0, cols1 = 0;
    for (auto &s : g_slots)
        cols0 += s->card->counters().bus_columns;
    unsigned long long news0 = g_news.load();
    auto card_cpu = [] {
        double sum = 0;
        for (auto &s : g_slots)
            sum += (double)s->card->thread_cpu_ns() / 1e9;
        return sum;
    };
    std::vector<Sched> submit_sched(cards);  // each submitter's own, over its run
    SchedSplit sched0 = sched_split();
    double card0 = card_cpu(), cpu0 = cpu_seconds();
    Meter m;
    m.start();
    std::vector<std::thread> th;
    for (u32 i = 0; i < cards; i++)
        th.emplace_back([&, i] {
            Sched own0 = own_sched();
            oks[i] = submit_all(g_slots[i].get(), kind, n, depth, read_span, bufs[i]);
            Sched own1 = own_sched();
            submit_sched[i] = {own1.run - own0.run, own1.wait - own0.wait};
        });
    for (auto &t : th)
        t.join();
    m.finish(&r, (double)n * cards, request_bytes(g_slots[0]->ch.get(), kind));
    double card_s = card_cpu() - card0, all_s = cpu_seconds() - cpu0;
    SchedSplit sched1 = sched_split();
    r.card_us = card_s * 1e6 / (n * cards);
    r.drv_us = (all_s - card_s) * 1e6 / (n * cards);
    double drv_wait = sched1.other.wait - sched0.other.wait;
    for (const Sched &x : submit_sched)
        drv_wait += x.wait;
    r.drv_wait_us = drv_wait * 1e6 / (n * cards);
    r.card_wait_us = (sched1.card.wait - sched0.card.wait) * 1e6 / (n * cards);
    r.allocs = (double)(g_news.load() - news0) / (n * cards);
    r.ok = std::all_of(oks.begin(), oks.end(), [](char o) { return o; }) && !rig.card_errors();
    for (auto &s : g_slots)
        cols1 += s->card->counters().bus_columns;
    r.bus_cols = (double)(cols1 - cols0) / (n * cards);
    return r;
}

// The baseline: per card a submitting thread and a worker thread; the
// worker copies the bytes to or from a memory-backed NAND array (erase
// marks the LEB's pages erased) and completes to the waiting submitter.
// The array holds the data bytes of the distinct pages the pattern
// touches, filled before any run.
struct BaseReq {
    Kind kind;
    u32 slot;  // page slot of the pattern (erase: the LEB)
    u8 *buf;
    u32 bytes;
};

struct BaseCard {
    Pattern pat;
    std::vector<u8> array;   // slots x page bytes
    std::vector<u8> erased;  // per slot
    u32 slots = 0, page_bytes = 0;
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<BaseReq> queue;
    u32 finished = 0;  // of the current run
    bool stop = false;
    std::thread worker;

    BaseCard(const Pattern &p, u32 n_slots, u32 bytes)
        : pat(p), array((size_t)n_slots * bytes, 0xFF), erased(n_slots, 1), slots(n_slots), page_bytes(bytes)
    {
        worker = std::thread([this] { run(); });
    }
    ~BaseCard()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        work_cv.notify_one();
        worker.join();
    }
    void run()
    {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            work_cv.wait(lk, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            BaseReq q = queue.front();
            queue.pop_front();
            lk.unlock();
            if (q.kind == kErase) {
                u32 first = (q.slot - 1) * pat.pages;
                if (first < slots)
                    std::memset(erased.data() + first, 1, std::min(pat.pages, slots - first));
            } else if (q.kind == kProgram) {
                std::memcpy(array.data() + (size_t)q.slot * page_bytes, q.buf, q.bytes);
                erased[q.slot] = 0;
            } else {
                std::memcpy(q.buf, array.data() + (size_t)q.slot * page_bytes, q.bytes);
            }
            lk.lock();
            finished++;
            done_cv.notify_one();
        }
    }
};

using BaseCards = std::vector<std::unique_ptr<BaseCard>>;

// A baseline card per card of the rig, for runs of at most n page requests
// of a kind.
BaseCards make_baseline(u32 n)
{
    BaseCards bc;
    for (auto &s : g_slots) {
        Pattern pat = pattern_of(s->ch.get());
        bc.push_back(std::make_unique<BaseCard>(pat, pat.distinct_pages(n), zmt_page_capacity(s->ch.get(), 1, 0)));
    }
    return bc;
}

Result run_baseline(BaseCards &bc, Kind kind, u32 n, u32 depth, u32 read_span)
{
    Result r;
    u32 cards = (u32)bc.size();
    std::vector<std::vector<u8>> bufs(cards);
    for (u32 i = 0; i < cards; i++) {
        bufs[i].assign(bc[i]->page_bytes, 0x6B);
        bc[i]->finished = 0;  // the worker is idle between runs
    }
    std::vector<double> submit_s(cards, 0);
    double workers0 = 0;
    for (auto &b : bc)
        workers0 += thread_seconds(b->worker);
    Meter m;
    m.start();
    std::vector<std::thread> th;
    for (u32 i = 0; i < cards; i++)
        th.emplace_back([&, i] {
            double own0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
            BaseCard &b = *bc[i];
            u32 submitted = 0;
            std::unique_lock<std::mutex> lk(b.mu);
            while (b.finished < n) {
                while (submitted < n && submitted - b.finished < depth) {
                    u32 k = b.pat.position(kind, submitted, read_span);
                    u32 slot = kind == kErase ? b.pat.erase_leb(k) : b.pat.page_slot(k);
                    b.queue.push_back({kind, slot, bufs[i].data(), b.page_bytes});
                    submitted++;
                    b.work_cv.notify_one();
                }
                b.done_cv.wait(lk, [&] { return b.finished == n || (submitted < n && submitted - b.finished < depth); });
            }
            submit_s[i] = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - own0;
        });
    for (auto &t : th)
        t.join();
    m.finish(&r, (double)n * cards, request_bytes(g_slots[0]->ch.get(), kind));
    double threads_s = -workers0;
    for (auto &b : bc)
        threads_s += thread_seconds(b->worker);
    for (double x : submit_s)
        threads_s += x;
    r.drv_us = threads_s * 1e6 / (n * cards);
    r.ok = true;
    return r;
}

Result median(std::vector<Result> v)
{
    Result m;
    m.ok = std::all_of(v.begin(), v.end(), [](const Result &r) { return r.ok; });
    auto pick = [&](double Result::*f) {
        std::vector<double> x;
        for (const Result &r : v)
            x.push_back(r.*f);
        return bench_median(x);
    };
    m.reqs = pick(&Result::reqs);
    m.mbs = pick(&Result::mbs);
    m.cpu_us = pick(&Result::cpu_us);
    m.drv_us = pick(&Result::drv_us);
    m.card_us = pick(&Result::card_us);
    m.drv_wait_us = pick(&Result::drv_wait_us);
    m.card_wait_us = pick(&Result::card_wait_us);
    m.csw = pick(&Result::csw);
    m.bytes = pick(&Result::bytes);
    m.bus_cols = pick(&Result::bus_cols);
    m.allocs = pick(&Result::allocs);
    return m;
}

struct Opts {
    u32 requests = 2000;
    u32 depth = 64;
    u32 repeat = 3;
    bool quick = false;
    std::string table;  // one table only: main, latency, depth, cards
    int kind = -1;      // one kind only (for profiling)
    bool bypass_ecc = false;  // the main and latency tables with the ECC engine bypassed only
    bool latency = false;     // the depth and cards tables with latencies on
    u32 load = 0;             // cores another process keeps busy
    int geometry = -1;        // the main and latency tables on one geometry only: 0 small, 1 realistic
};

// The load process: `n` threads spinning until it is killed; it dies with
// the benchmark. Started before any other thread of the benchmark.
pid_t start_load(u32 n)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        std::_Exit(0);
    std::vector<std::thread> th;
    auto spin = [] {
        volatile u64 x = 1;
        for (;;)
            x = x * 6364136223846793005ull + 1;
    };
    for (u32 i = 1; i < n; i++)
        th.emplace_back(spin);
    spin();
    return 0;
}

bool g_all_ok = true;

// The model's channel limit for a kind in requests per second. Every bank
// works on its own; an erase request erases the LEB's block on every bank
// at once (the erase time), a page request is one operation on one bank
// (both planes of a two-plane page at once). A page's columns cross the
// NAND bus, every pad's lane at once, one column per bus cycle, and the
// banks take turns on the bus: a program moves them in before it programs,
// a read moves them out after the array read. So a bank finishes a page
// every array time + transfer, and the bus one every transfer.
double page_columns(Slot *s)
{
    const zmt_nand_geometry &g = s->ch->geom;
    return g.data_pads ? (double)((g.raw_page_bytes + g.data_pads - 1) / g.data_pads) : 0;
}

double channel_limit(Slot *s, Kind kind, bool with_bus = true)
{
    card::Card::ArrayTimes t = s->card->nand_array_times();
    u32 banks = s->ch->geom.banks ? s->ch->geom.banks : 1;
    if (kind == kErase)
        return t.erase_ns ? 1e9 / (double)t.erase_ns : 0;
    double cols = page_columns(s);
    double xfer = with_bus ? cols * (double)(kind == kProgram ? t.write_cycle_ps : t.read_cycle_ps) / 1000 : 0;
    double per_bank = (kind == kProgram ? (double)t.program_ns : (double)t.read_ns) + xfer;
    if (per_bank <= 0)
        return 0;
    double limit = banks * 1e9 / per_bank;
    return xfer > 0 ? std::min(limit, 1e9 / xfer) : limit;
}

// What one core copies, MB/s (memcpy of 1 MiB blocks, best of a few).
double copy_mbs()
{
    std::vector<u8> a(1 << 20, 1), b(1 << 20, 0);
    double best = 0;
    for (int round = 0; round < 5; round++) {
        auto t0 = Clock::now();
        for (int i = 0; i < 200; i++) {
            std::memcpy(b.data(), a.data(), a.size());
            a[(size_t)i * 4099 % a.size()] ^= b[(size_t)i * 97 % b.size()];
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, 200.0 * a.size() / s / 1e6);
    }
    return best;
}

// Medians per kind of the engine and, when asked for, the baseline.
struct Sides {
    std::vector<Result> engine, baseline;
};

// Runs the three kinds (erase first, so that the pages programmed are
// erased) once untimed and then R times on one configuration's cards; with
// the baseline, each engine run is followed by the baseline's run of the
// same kind, so both see the same machine.
Sides run_config(const Opts &o, const Config &c, u32 n_by_kind[kKinds], bool with_baseline = false)
{
    std::vector<Result> runs[2][kKinds];  // [engine, baseline][kind]
    Sides out;
    Rig rig(c);
    if (!rig.up) {
        g_all_ok = false;
        out.engine = out.baseline = std::vector<Result>(kKinds);
        return out;
    }
    BaseCards bc;
    if (with_baseline)
        bc = make_baseline(std::max(n_by_kind[kProgram], n_by_kind[kRead]));
    for (u32 rep = 0; rep <= o.repeat; rep++)
        for (int k = 0; k < kKinds; k++) {
            if (o.kind >= 0 && k != o.kind)
                continue;
            for (int side = 0; side < (with_baseline ? 2 : 1); side++) {
                Result r = side ? run_baseline(bc, (Kind)k, n_by_kind[k], c.depth, c.read_span)
                                : run_engine(rig, (Kind)k, n_by_kind[k], c.depth, c.read_span);
                if (!r.ok) {
                    g_all_ok = false;
                    std::fprintf(stderr,
                                 "%s run of %u %s requests (%u card(s), depth %u%s%s) did not complete cleanly\n",
                                 side ? "baseline" : "engine", n_by_kind[k], kKindName[k], c.cards, c.depth,
                                 c.latency ? ", latencies on" : "", c.realistic ? ", realistic geometry" : "");
                }
                if (rep > 0)  // run 0 is the warm-up
                    runs[side][k].push_back(r);
            }
        }
    for (int k = 0; k < kKinds; k++) {
        out.engine.push_back(median(runs[0][k]));
        if (with_baseline)
            out.baseline.push_back(median(runs[1][k]));
    }
    return out;
}

// A cell of a figure that only page requests have ("-" for an erase): an
// erase moves no data, its MB/s (the LEB's data capacity erased per
// second) goes in the note under the table, where its size does not swamp
// the columns, and it copies nothing.
struct PageCell {
    char text[24];
    PageCell(int kind, double v, int decimals = 1)
    {
        if (kind == kErase)
            std::snprintf(text, sizeof text, "-");
        else
            std::snprintf(text, sizeof text, "%.*f", decimals, v);
    }
};

// The note under a table: the erase MB/s of each labelled figure.
void erase_note(double leb_bytes, std::initializer_list<std::pair<const char *, double>> figures)
{
    std::printf("  erase MB/s (the LEB's data capacity, %.0f KiB, erased per second):", leb_bytes / 1024);
    for (auto &f : figures)
        std::printf(" %s %.0f", f.first, f.second);
    std::printf("\n");
}

// Engine against baseline; with bypass_ecc the card's ECC engine is left
// out, so the figures show the request path and the card's data path alone.
void main_table(const Opts &o, bool realistic, bool bypass_ecc)
{
    Config c;
    c.realistic = realistic;
    c.depth = o.depth;
    c.bypass_ecc = bypass_ecc;
    u32 n[kKinds] = {o.requests, o.requests, o.requests};
    Sides sides = run_config(o, c, n, true);
    const std::vector<Result> &e = sides.engine, &b = sides.baseline;
    std::printf("Zero-latency %s card%s, depth %u, %u requests per kind, median of %u (per request: host CPU, "
                "context switches, allocations)\n",
                realistic ? "realistic" : "small", bypass_ecc ? ", ECC engine bypassed" : "", o.depth, o.requests,
                o.repeat);
    std::printf("%-13s | %10s %9s %8s %6s %8s | %10s %9s %8s %6s | %9s %9s | %8s %8s %8s %7s\n", "kind",
                "engine r/s", "MB/s", "cpu us/r", "csw/r", "allocs/r", "base r/s", "MB/s", "cpu us/r", "csw/r",
                "cpu b/e", "r/s e/b", "drv us/r", "card", "base thr", "drv/b");
    for (int k = 0; k < kKinds; k++)
        std::printf("%-13s | %10.0f %9s %8.1f %6.2f %8.2f | %10.0f %9s %8.2f %6.2f | %9.3f %9.3f | %8.2f %8.1f %8.2f "
                    "%7.2f\n",
                    kKindName[k], e[k].reqs, PageCell(k, e[k].mbs).text, e[k].cpu_us, e[k].csw, e[k].allocs,
                    b[k].reqs, PageCell(k, b[k].mbs).text, b[k].cpu_us, b[k].csw,
                    e[k].cpu_us > 0 ? b[k].cpu_us / e[k].cpu_us : 0, b[k].reqs > 0 ? e[k].reqs / b[k].reqs : 0,
                    e[k].drv_us, e[k].card_us, b[k].drv_us, b[k].drv_us > 0 ? e[k].drv_us / b[k].drv_us : 0);
    std::printf("  drv: CPU of every thread but the card model's (submitters, driver, platform); card: the card "
                "model's threads; base thr: the baseline's submit and complete threads; drv/b: drv over base thr\n");
    erase_note(e[kErase].bytes, {{"engine", e[kErase].mbs}, {"baseline", b[kErase].mbs}});
    std::printf("\n");
}

// The channel limits of a latency configuration, from the timing registers
// the driver programmed on its first card; false when it did not come up.
struct Limits {
    double limit[kKinds], array_limit[kKinds];  // array_limit: as if the bus took no time
    u64 bytes[kKinds];
    double cols;  // bus columns of a page (on every lane)
    char timing[256];
};

bool latency_limits(const Config &c, Limits *l)
{
    Config one = c;
    one.cards = 1;
    Rig rig(one);
    if (!rig.up) {
        g_all_ok = false;
        return false;
    }
    for (int k = 0; k < kKinds; k++) {
        l->limit[k] = channel_limit(g_slots[0].get(), (Kind)k);
        l->array_limit[k] = channel_limit(g_slots[0].get(), (Kind)k, false);
        l->bytes[k] = request_bytes(g_slots[0]->ch.get(), (Kind)k);
    }
    l->cols = page_columns(g_slots[0].get());
    card::Card::ArrayTimes t = g_slots[0]->card->nand_array_times();
    const zmt_nand_geometry &g = g_slots[0]->ch->geom;
    std::snprintf(l->timing, sizeof l->timing,
                  "%u bank(s), %u+%u pads; tR %.1f us, tPROG %.1f us, tERASE %.0f us; bus cycles read %.1f ns, "
                  "write %.1f ns; %u raw bytes per page",
                  g.banks, g.data_pads, g.parity_width, t.read_ns / 1e3, t.program_ns / 1e3, t.erase_ns / 1e3,
                  t.read_cycle_ps / 1e3, t.write_cycle_ps / 1e3, g.raw_page_bytes);
    return true;
}

// Requests per kind for a latency run of about `secs` at the limit, at
// least `least` and at most `most`; the reads go over the pages the program
// run wrote.
void latency_counts(const Limits &l, double secs, u32 least, u32 most, Config *c, u32 n[kKinds])
{
    for (int k = 0; k < kKinds; k++) {
        double want = l.limit[k] > 0 ? l.limit[k] * secs : most;
        n[k] = (u32)std::clamp<double>(want, least, most);
    }
    c->read_span = n[kProgram];
}

void latency_table(const Opts &o, bool realistic, bool bypass_ecc, double copy)
{
    Config c;
    c.latency = true;
    c.realistic = realistic;
    c.bypass_ecc = bypass_ecc;
    c.depth = o.depth;
    Limits l;
    if (!latency_limits(c, &l))
        return;
    const double *limit = l.limit, *array_limit = l.array_limit;
    const u64 *bytes = l.bytes;
    // About half a second of requests at the limit, at most --requests.
    u32 n[kKinds];
    latency_counts(l, 0.5, o.quick ? 20 : 100, o.requests, &c, n);
    std::vector<Result> e = run_config(o, c, n).engine;
    std::printf("Latencies on, %s geometry%s, depth %u, median of %u; one core copies %.0f MB/s\n",
                realistic ? "realistic" : "small", bypass_ecc ? ", ECC engine bypassed" : "", o.depth, o.repeat,
                copy);
    std::printf("  %s; bus columns per page %.0f, moved per request: program %.0f, read %.0f\n", l.timing, l.cols,
                e[kProgram].bus_cols, e[kRead].bus_cols);
    std::printf("%-13s %7s | %10s %9s | %10s %9s %7s | %10s %7s | %10s %7s | %8s %8s %8s %8s\n", "kind", "reqs",
                "engine r/s", "MB/s", "limit r/s", "MB/s", "of lim", "copy r/s", "of min", "array r/s", "of arr",
                "drv us/r", "wait", "card", "wait");
    for (int k = 0; k < kKinds; k++) {
        double copy_rs = k == kErase ? 0 : copy * 1e6 / (double)bytes[k];
        double low = copy_rs > 0 ? std::min(limit[k], copy_rs) : limit[k];
        std::printf("%-13s %7u | %10.0f %9s | %10.0f %9s %6.1f%% | %10s %6.1f%% | %10.0f %6.1f%% | %8.1f %8.1f %8.1f "
                    "%8.1f\n",
                    kKindName[k], n[k], e[k].reqs, PageCell(k, e[k].mbs).text, limit[k],
                    PageCell(k, limit[k] * (double)bytes[k] / 1e6).text,
                    limit[k] > 0 ? 100 * e[k].reqs / limit[k] : 0, PageCell(k, copy_rs, 0).text, low > 0 ? 100 * e[k].reqs / low : 0,
                    array_limit[k], array_limit[k] > 0 ? 100 * e[k].reqs / array_limit[k] : 0, e[k].drv_us,
                    e[k].drv_wait_us, e[k].card_us, e[k].card_wait_us);
    }
    std::printf("  per request: drv: CPU of every thread but the card model's, card: the card model's threads; "
                "wait: the time those threads were runnable but waited for a processor\n");
    erase_note((double)bytes[kErase],
               {{"engine", e[kErase].mbs}, {"limit", limit[kErase] * (double)bytes[kErase] / 1e6}});
    std::printf("\n");
}

// One row per value of the scaled setting: requests per second of all cards
// and host CPU per request for each kind; with latencies on, also the
// share of the channel limit of all cards.
void scaling_table(const Opts &o, const char *what, const char *title, std::initializer_list<u32> values,
                   void (*set)(Config *, u32))
{
    std::printf("%s, median of %u (r/s; cpu us/r; context switches/r%s)\n", title, o.repeat,
                o.latency ? "; share of the limit" : "");
    std::printf("%6s | %10s %8s %5s | %10s %8s %5s | %10s %8s %5s", what, "erase", "cpu", "csw", "program", "cpu",
                "csw", "read", "cpu", "csw");
    if (o.latency)
        std::printf(" | %6s | %6s | %6s", "e lim", "p lim", "r lim");
    std::printf("\n");
    for (u32 v : values) {
        Config c;
        c.depth = o.depth;
        c.latency = o.latency;
        set(&c, v);
        u32 n[kKinds] = {o.requests, o.requests, o.requests};
        Limits l;
        if (o.latency) {
            if (!latency_limits(c, &l))
                return;
            latency_counts(l, 0.25, 20, o.requests, &c, n);
        }
        std::vector<Result> e = run_config(o, c, n).engine;
        std::printf("%6u", v);
        for (int k = 0; k < kKinds; k++)
            std::printf(" | %10.0f %8.1f %5.2f", e[k].reqs, e[k].cpu_us, e[k].csw);
        if (o.latency)
            for (int k = 0; k < kKinds; k++)
                std::printf(" | %5.1f%%", l.limit[k] > 0 ? 100 * e[k].reqs / (l.limit[k] * c.cards) : 0);
        std::printf("\n");
    }
    std::printf("\n");
}

void depth_table(const Opts &o)
{
    char title[160];
    std::snprintf(title, sizeof title, "Queue depth, %s small card, %s", o.latency ? "latencies on," : "zero-latency",
                  o.latency ? "about 0.25 s at the limit per kind" : "");
    if (!o.latency)
        std::snprintf(title + std::strlen(title), sizeof title - std::strlen(title), "%u requests per kind",
                      o.requests);
    scaling_table(o, "depth", title, {1u, 4u, 16u, 64u, 256u}, [](Config *c, u32 v) { c->depth = v; });
}

void cards_table(const Opts &o)
{
    char title[160];
    std::snprintf(title, sizeof title, "Cards, %s small cards, depth %u, %u requests per kind and card%s",
                  o.latency ? "latencies on," : "zero-latency", o.depth, o.requests,
                  o.latency ? " at most" : "");
    scaling_table(o, "cards", title, {1u, 2u, 4u, 8u}, [](Config *c, u32 v) { c->cards = v; });
}

// The suite's run: every mode once with few requests; only completion and
// cleanliness count.
void quick(const Opts &o)
{
    u32 n[kKinds] = {o.requests, o.requests, o.requests};
    Config c;
    run_config(o, c, n, true);
    c.depth = 256;
    run_config(o, c, n);
    c.depth = 64;
    c.cards = 2;
    run_config(o, c, n);
    c.cards = 1;
    Config r = c;
    r.realistic = true;
    u32 nr[kKinds] = {16, 16, 16};
    run_config(o, r, nr, true);
    c.latency = true;
    u32 nl[kKinds] = {20, o.requests, o.requests};
    run_config(o, c, nl);
    c.bypass_ecc = true;
    run_config(o, c, nl);
}

}  // namespace

int main(int argc, char **argv)
{
    Opts o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto num = [&](u32 *v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            *v = (u32)std::strtoul(argv[++i], nullptr, 0);
        };
        if (a == "--requests")
            num(&o.requests);
        else if (a == "--depth")
            num(&o.depth);
        else if (a == "--repeat")
            num(&o.repeat);
        else if (a == "--quick")
            o.quick = true;
        else if (a == "--bypass-ecc")
            o.bypass_ecc = true;
        else if (a == "--latency")
            o.latency = true;
        else if (a == "--load")
            num(&o.load);
        else if (a == "--geometry" && i + 1 < argc)
            o.geometry = std::string(argv[++i]) == "realistic" ? 1 : 0;
        else if (a == "--table" && i + 1 < argc)
            o.table = argv[++i];
        else if (a == "--kind" && i + 1 < argc)
            o.kind = std::string(argv[++i]) == "erase" ? kErase : std::string(argv[i]) == "program" ? kProgram : kRead;
        else {
            std::fprintf(stderr, "usage: %s [--requests N] [--depth D] [--repeat R] [--quick] [--table T] [--kind K] [--bypass-ecc] "
                         "[--latency] [--load N] [--geometry small|realistic]\n",
                         argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    pid_t load = 0;
    if (o.load > 0) {
        load = start_load(o.load);
        if (load < 0) {
            std::perror("fork");
            return 1;
        }
        std::printf("Load: process %d keeps %u core(s) busy (%u online)\n\n", (int)load, o.load,
                    std::thread::hardware_concurrency());
    }
    if (o.quick) {
        o.requests = std::min<u32>(o.requests, 300);
        o.repeat = 1;
    }
    if (o.requests == 0 || o.depth == 0 || o.depth > 1024 || o.repeat == 0) {
        std::fprintf(stderr, "requests and repeat must be positive, depth 1 to 1024\n");
        return 2;
    }
    if (izmt_init_memory() || brevon_request_caches_init())
        return 1;
    kzmt_indir_read_init();
    if (pci_register_driver(&driver) != 0)
        return 1;
    if (o.quick) {
        quick(o);
    } else {
        bool all = o.table.empty();
        double copy = copy_mbs();
        // Both geometries, each with the ECC engine on (unless --bypass-ecc) and bypassed.
        auto each_mode = [&](auto table) {
            for (bool realistic : {false, true})
                for (bool bypass : {false, true})
                    if ((bypass || !o.bypass_ecc) && (o.geometry < 0 || o.geometry == (int)realistic))
                        table(realistic, bypass);
        };
        if (all || o.table == "main")
            each_mode([&](bool r, bool b) { main_table(o, r, b); });
        if (all || o.table == "latency")
            each_mode([&](bool r, bool b) { latency_table(o, r, b, copy); });
        if (all || o.table == "depth")
            depth_table(o);
        if (all || o.table == "cards")
            cards_table(o);
    }
    pci_unregister_driver(&driver);
    kzmt_indir_read_destroy();
    brevon_request_caches_destroy();
    izmt_cleanup_memory();
    if (load > 0) {
        kill(load, SIGKILL);
        waitpid(load, nullptr, 0);
    }
    if (!g_all_ok)
        std::fprintf(stderr, "some runs did not complete cleanly\n");
    return g_all_ok ? 0 : 1;
}
