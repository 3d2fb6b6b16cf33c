// Request-engine throughput on the zero-latency card model: erase, page
// program and raw read through the whole request path (validation, queues,
// issue, command ring, completion ring, worker, completion), reported in
// MB/s and requests per second. A benchmark program, not a test.
//
//   bench_request_engine [requests-per-phase]
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "zmt_brevon_chan.h"
#include "zmt_chan_fail.h"
#include "zmt_channel.h"
#include "zmt_completion.h"
#include "zmt_lebmap.h"
#include "zmt_req_engine.h"
#include "zmt_request.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/pci.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Bench {
    std::unique_ptr<card::Card> card;
    zamtrel_channel ch{};
    zmt_irq_card irq{};
    void *bar = nullptr;
    int init_rc = 1;
    std::string name;
} g;

int probe(pci_dev *pdev, const pci_device_id *)
{
    if (kzmt_pci_enable_device(pdev) != 0)
        return -5;
    kzmt_pci_set_master(pdev);
    g.bar = kzmt_ioremap_nocache(kzmt_pci_resource_start(pdev, 0), kzmt_pci_resource_len(pdev, 0));
    if (!g.bar)
        return -12;
    volatile u8 *bar = (volatile u8 *)g.bar;
    zamtrel_channel *ch = &g.ch;
    g.name = std::string("Brevon ") + kzmt_pci_name(pdev) + ".0";
    ch->bus_name = g.name.c_str();
    ch->pci_name = kzmt_pci_name(pdev);
    ch->pdev = pdev;
    ch->win.bar = bar;
    ch->win.regs = bar + 0x8000;
    ch->win.blk0 = bar;
    ch->win.blk1 = bar + 0x2000;
    ch->win.dma = bar + 0x4000;
    zmt_chan_board_defaults(ch);
    zmt_chan_params_load(ch);
    ch->params.max_requests = 1024;
    g.irq.pipeline[0] = ch;
    g.irq.pipeline_count = 1;
    int msi = kzmt_pci_enable_msi(pdev) == 0;
    kzmt_request_irq(pdev, "zmt-bench", &g.irq, msi);
    g.init_rc = brevon_channel_init(ch, nullptr);
    return 0;
}

void remove(pci_dev *pdev)
{
    brevon_worker_thread_stop(&g.ch);
    zmt_engine_destroy(&g.ch);
    if (g.init_rc == 0) {
        brevon_channel_teardown(&g.ch);
        brevon_channel_release(&g.ch);
    }
    kzmt_free_irq(pdev, &g.irq);
    if (g.bar)
        kzmt_iounmap(g.bar);
    kzmt_pci_disable_msi(pdev);
    kzmt_pci_disable_device(pdev);
}

pci_device_id ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                       {0, 0, 0, 0, 0, 0, 0}};
pci_driver driver = {"zmt-bench", ids, probe, remove, nullptr, nullptr, nullptr};

std::atomic<u32> done{0};
std::atomic<u32> failed{0};
// Completion marks the request's slot; the submitting thread gives
// finished requests back to the pool (the pool holds fewer requests than a
// phase submits).
void on_done(brevon_request *r)
{
    if (r->status)
        failed++;
    static_cast<std::atomic<bool> *>(r->callback_arg)->store(true);
    done++;
}

struct Phase {
    const char *name;
    u32 type;
};

// Submits n requests of one type (keeping at most `depth` outstanding) and
// waits for them; false when they did not complete within the limit.
bool run(const Phase &p, u32 n, u32 depth, u64 bytes_each, std::vector<u8> &buf, double *secs)
{
    zamtrel_channel *ch = &g.ch;
    u32 leb_count = ch->geom.num_erase_blocks;
    u32 pages = ch->geom.block_num_pages;
    struct Slot {
        brevon_request *req;
        std::atomic<bool> finished{false};
    };
    std::deque<Slot> reqs;
    auto give_back = [&reqs](bool all) {
        while (!reqs.empty() && (all || reqs.front().finished.load())) {
            brevon_request_put(reqs.front().req);
            reqs.pop_front();
        }
    };
    done = 0;
    failed = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto limit = t0 + std::chrono::seconds(30);
    u32 submitted = 0;
    while (done < n) {
        while (submitted < n && submitted - done < depth) {
            zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
            if (!ctx)
                return false;
            brevon_request *r = ctx->request;
            reqs.emplace_back();
            reqs.back().req = r;
            r->type = p.type;
            r->callback = on_done;
            r->callback_arg = &reqs.back().finished;
            u32 k = submitted;
            if (p.type == BREVON_REQ_ERASE) {
                r->leb = (u16)(1 + k % (leb_count - 1));
            } else {
                u16 leb = (u16)(1 + (k / pages) % (leb_count - 1));
                u16 page = (u16)(k % pages);
                r->leb = leb;
                r->offset = zmt_page_nv_offset(ch, leb, page);
                r->length = (u32)bytes_each;
                r->data_op = BREVON_OP_RAW_DATA;
                if (p.type == BREVON_REQ_PAGE_PROGRAM)
                    zmt_request_set_flush_queue(r, 2);
                kzmt_sgl_map_bytes(r->sgl, buf.data(), r->length);
            }
            brevon_submit_request(r);
            submitted++;
        }
        if (std::chrono::steady_clock::now() > limit) {
            // Fail the channel so that every request completes, then give
            // them back; later phases find the channel failed.
            brevon_fail_channel(ch);
            auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (done < submitted && std::chrono::steady_clock::now() < stop)
                std::this_thread::yield();
            if (done == submitted)
                give_back(true);
            return false;
        }
        give_back(false);
        std::this_thread::yield();
    }
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    give_back(true);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 n = argc > 1 ? (u32)std::strtoul(argv[1], nullptr, 0) : 2000;
    if (izmt_init_memory() || brevon_request_caches_init())
        return 1;
    kzmt_indir_read_init();
    if (pci_register_driver(&driver) != 0)
        return 1;
    card::Settings st = card::small_card_settings();
    g.card = card::Card::create(st);
    g.card->set_log_sink([](const std::string &) {});
    if (!g.card->plug(0, 1) || g.init_rc != 0) {
        std::fprintf(stderr, "channel bring-up failed (%d)\n", g.init_rc);
        return 1;
    }
    zamtrel_channel *ch = &g.ch;
    brevon_start_worker(ch);   // closes the start-up window, starts "%s-worker"
    u32 page = zmt_page_capacity(ch, 1, 0);
    std::vector<u8> buf(page, 0x6B);
    const Phase phases[] = {{"erase", BREVON_REQ_ERASE},
                            {"page program", BREVON_REQ_PAGE_PROGRAM},
                            {"read", BREVON_REQ_READ}};
    std::printf("%-14s %10s %12s %12s\n", "phase", "requests", "MB/s", "requests/s");
    for (const Phase &p : phases) {
        u64 bytes_each = p.type == BREVON_REQ_ERASE ? zmt_leb_capacity(ch, 1) : page;
        double secs = 0;
        if (!run(p, n, 64, bytes_each, buf, &secs)) {
            std::printf("%-14s %10u %12s %12s  (did not complete within 30 s; the channel was failed)\n", p.name, n,
                        "-", "-");
            continue;
        }
        double mb = (double)bytes_each * n / 1e6;
        std::printf("%-14s %10u %12.1f %12.0f%s\n", p.name, n, mb / secs, n / secs,
                    failed ? "  (some failed)" : "");
    }
    g.card->unplug();
    pci_unregister_driver(&driver);
    kzmt_indir_read_destroy();
    brevon_request_caches_destroy();
    izmt_cleanup_memory();
    return 0;
}
