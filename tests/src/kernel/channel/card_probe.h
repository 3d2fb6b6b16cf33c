// A test PCI driver's probe and remove for a channel on a plugged card model,
// standing in for the card bring-up until the driver has its own probe: map
// BAR 0, fill the channel's register window and board words, install the
// interrupt and run channel init (which resets and configures the channel).
#ifndef TESTS_SRC_KERNEL_CARD_PROBE_H
#define TESTS_SRC_KERNEL_CARD_PROBE_H

#include "kscatter.h"
#include "kzmt_pci.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"

#include <card/card.h>
#include <card/pci_ids.h>

#include <functional>
#include <memory>
#include <string>

namespace zmt_test {

// One plugged card and the channel the test probe brought up on it.
struct probed_card {
    std::unique_ptr<card::Card> card;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    zmt_irq_card irq{};
    pci_dev *pdev = nullptr;
    void *bar = nullptr;
    u64 bar_len = 0;
    int init_rc = 1;  // channel init's result; 1 until it ran
    bool irq_on = false;
    // Set once the slot was removed. The host may hand the freed pci_dev's
    // address to the next card, so a removed slot must never match again.
    bool removed = false;
    std::string name;

    // The slot that a remove of `dev` is for: probed on it and not removed.
    bool owns(const pci_dev *dev) const { return pdev == dev && !removed; }
};

// Brings the channel of `s` up on `pdev`; `before_init`, when given, adjusts
// the channel (board words, parameters) just before channel init. Returns
// the probe's result; channel init's own result is kept in s->init_rc.
inline int probe_card_channel(probed_card *s, pci_dev *pdev,
                              const std::function<void(zamtrel_channel *)> &before_init = {})
{
    s->pdev = pdev;
    if (kzmt_pci_enable_device(pdev) != 0)
        return -5;
    kzmt_pci_set_master(pdev);
    s->bar_len = kzmt_pci_resource_len(pdev, 0);
    s->bar = kzmt_ioremap_nocache(kzmt_pci_resource_start(pdev, 0), s->bar_len);
    if (!s->bar)
        return -12;
    volatile u8 *bar = (volatile u8 *)s->bar;
    zamtrel_channel *ch = s->ch.get();
    s->name = std::string("Brevon ") + kzmt_pci_name(pdev) + ".0";
    ch->bus_name = s->name.c_str();
    ch->pci_name = kzmt_pci_name(pdev);
    ch->pdev = pdev;
    ch->win.bar = bar;
    ch->win.regs = bar + 0x8000;
    ch->win.blk0 = bar;
    ch->win.blk1 = bar + 0x2000;
    ch->win.dma = bar + 0x4000;
    kzmt_csr_write_reg((void *)ch->win.regs, KZMT_CSR_PAGE_SELECT, 0xFFC);
    ch->win.paged = kzmt_csr_read_direct(ch->win.regs + 0x1208) == KZMT_CSR_PAGED_LAYOUT_MAGIC;
    zmt_chan_board_defaults(ch);
    zmt_chan_params_load(ch);
    ch->board.leb_range_base = s->card->settings().leb_range_base;
    ch->board.leb_range_num = s->card->settings().leb_range_num;
    if (before_init)
        before_init(ch);
    s->irq.pipeline[0] = ch;
    s->irq.pipeline_count = 1;
    int msi = kzmt_pci_enable_msi(pdev) == 0;
    // Stands in for the board layer, which hands the channel's interrupt
    // entry to the platform's PCI client.
    static const kzmt_pci_client_ops client = {nullptr, nullptr, brevon_intr_fast};
    kzmt_pci_set_client(&client);
    s->irq_on = kzmt_request_irq(pdev, "zmt-test", &s->irq, msi) == 0;
    s->init_rc = brevon_channel_init(ch, nullptr);
    return 0;
}

// Takes the channel down again: masks and DMA stop first, then no more
// interrupts, then the channel's memory.
inline void remove_card_channel(probed_card *s)
{
    if (s->removed)
        return;
    s->removed = true;
    zamtrel_channel *ch = s->ch.get();
    bool up = s->init_rc == 0 || s->init_rc == -12;
    if (up)
        brevon_channel_teardown(ch);
    if (s->irq_on)
        kzmt_free_irq(s->pdev, &s->irq);
    s->irq.pipeline[0] = nullptr;
    if (up)
        brevon_channel_release(ch);
    if (s->bar)
        kzmt_iounmap(s->bar);
    kzmt_pci_disable_msi(s->pdev);
    kzmt_pci_disable_device(s->pdev);
    s->bar = nullptr;
}

// A synchronous-style request of 512-byte packets (520 bytes on the media)
// over len bytes of buf, at (leb, offset) for reads; null when the channel
// gives no request (a failed channel).
inline zamtrel_ioctx *packet_request(zamtrel_channel *ch, u32 type, u8 packet_type, u64 lba, u16 leb, u32 offset,
                                     void *buf, u32 len)
{
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return nullptr;
    brevon_request *r = ctx->request;
    r->type = type;
    r->data_op = BREVON_OP_PACKETS;
    r->packet_size = 512;
    r->packet_stride = 520;
    r->packet_type = packet_type;
    r->first_lba = lba;
    r->leb = leb;
    r->offset = offset;
    r->length = len;
    kzmt_sgl_map_bytes(r->sgl, buf, len);
    return ctx;
}

}  // namespace zmt_test

#endif
