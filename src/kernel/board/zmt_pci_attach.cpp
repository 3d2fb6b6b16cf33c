// The driver's PCI probe and remove: one card record per PCI function, one
// controller device per pipeline, the BAR mapping, the interrupt mode, the
// paged-register detection, the card reset, and the hand-over of each
// pipeline to controller start and post-register. Remove undoes it all.
//
// Probe and remove run in the PCI core's thread, one card at a time, and may
// sleep. The card's interrupt handler may run as soon as pipeline 0 has
// registered it; it services only the channels entered in the card's
// interrupt record.
#include <errno.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_steps.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_regs.h"
#include "kzmt_config.h"
#include "kzmt_errors.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "kzmt_time.h"

namespace {

// Brings a PCI function up as a card through an ordered table of steps, each working on one
// attach_ctx, and takes it down through the undo functions of the same table. Control runs from
// brevon_pci_probe through brevon_pci_attach to the steps, and the pipeline steps call
// brevon_probe_pipeline, which allocates a device, starts it and retries when asked to. The card
// record, kept as the PCI driver data, is the shared state: mapping, register window, interrupt
// record and pipeline slots. The window needs the mapping, the reset needs the window and the
// chosen interrupt mode, and the pipelines come after the reset.
u32 g_next_card_number = 0;

constexpr u32 k_pipelines = 2;

// Truncates to cap - 1 characters and terminates the result: with cap 4, "abcdef" becomes "abc". A
// null src gives an empty string. cap must be at least 1, since the terminator is written in every
// case.
void copy_name(char *dst, size_t cap, const char *src)
{
    size_t i = 0;
    if (src)
        for (; i + 1 < cap && src[i]; i++)
            dst[i] = src[i];
    dst[i] = 0;
}

// "Brevon" and the PCI name, as probe and attach name the card before the
// card record exists.
void local_name(struct pci_dev *pdev, char *out, size_t cap)
{
    kzmt_snprintf(out, cap, "%.128s %.127s", "Brevon", kzmt_pci_name(pdev));
}

// A negative node means no preference and takes the plain allocator. The memory comes back zeroed,
// which the undo functions rely on: flags such as msi_enabled, csr_ready and irq_registered read
// as "not done" until their step sets them.
void *zalloc_node(size_t bytes, int node)
{
    void *p = node >= 0 ? kzmt_malloc_node(bytes, node) : kzmt_malloc(bytes);
    if (p)
        kzmt_memset(p, 0, bytes);
    return p;
}

// ---- the steps of card attach ------------------------------------------------------------

struct attach_ctx {
    // Lives on the stack of brevon_pci_attach or brevon_pci_detach. Detach fills in only pdev and
    // card, so an undo function must not use name, node or card_number.
    struct pci_dev *pdev;
    u32 card_number;
    int node;
    char name[256];
    struct brevon_pci_card *card;
};

int step_card_record(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    a->card = (struct brevon_pci_card *)zalloc_node(sizeof(struct brevon_pci_card), a->node);
    if (!a->card) {
        kzmt_print(KZMT_ERR "%s: failed to get memory for control structure\n", a->name);
        return -ENOMEM;
    }
    copy_name(a->card->name, sizeof a->card->name, a->name);
    a->card->pdev = a->pdev;
    // From here brevon_pci_detach and zamtrel_fw_gen_too_old can find the card through its PCI
    // device.
    kzmt_pci_set_drvdata(a->pdev, a->card);
    return 0;
}

void undo_card_record(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    if (!a->card)
        return;
    // The driver data is cleared before the record is freed, so that a later look-up finds null
    // and not a stale pointer.
    kzmt_pci_set_drvdata(a->pdev, nullptr);
    kzmt_free(a->card, sizeof(struct brevon_pci_card));
    a->card = nullptr;
}

int step_map_bar(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    int rc = brevon_map_bar(a->pdev, a->card->name, a->card);
    if (rc)
        kzmt_print(KZMT_ERR "%s: failed to get memory regions\n", a->card->name);
    return rc;
}

void undo_map_bar(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    if (a->card)
        brevon_unmap_bar(a->pdev, a->card);
}

// Cannot fail: when MSI is disabled by option or refused by the PCI core, the card falls back to
// its legacy line. The result in msi_enabled is used later by brevon_card_reset and by the
// interrupt request of pipeline 0, so this step has to precede both.
int step_interrupt_mode(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    struct brevon_pci_card *c = a->card;
    // MSI-X is not used in this port; disable_msix has no effect.
    if (disable_msi == 0 && kzmt_pci_enable_msi(a->pdev) == 0) {
        c->msi_enabled = 1;
        kzmt_print(KZMT_INFO "%s: MSI enabled\n", c->name);
    }
    if (c->msi_enabled) {
        // The legacy line is switched off under MSI and on without it, so that one signalling path
        // is in use.
        kzmt_brevon_intx(a->pdev, 0);
        kzmt_print(KZMT_INFO "%s: using MSI interrupts\n", c->name);
    } else {
        kzmt_brevon_intx(a->pdev, 1);
        kzmt_print(KZMT_INFO "%s: using legacy interrupts\n", c->name);
    }
    return 0;
}

// The handler must already be freed here, since Linux does not allow MSI to be disabled while an
// interrupt of it is still requested. undo_pipelines does that.
void undo_interrupt_mode(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    if (a->card && a->card->msi_enabled) {
        kzmt_pci_disable_msi(a->pdev);
        a->card->msi_enabled = 0;
    }
}

int step_card_window(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    // The card's own window is that of pipeline 0. The reset and the reads of the board registers
    // go through it before a pipeline device exists.
    brevon_window_fill(&a->card->csr, (volatile u8 *)a->card->bar, 0);
    a->card->csr.cookie = a->card->bar_cookie;
    a->card->csr_ready = 1;
    return 0;
}

void undo_card_window(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    // csr_ready keeps the DMA stop from writing through a window that was never filled. The BAR
    // must still be mapped at this point.
    if (a->card && a->card->csr_ready) {
        brevon_card_dma_stop(a->card);
        a->card->csr_ready = 0;
    }
}

int step_card_reset(void *p) { return brevon_card_reset(((attach_ctx *)p)->card); }

int step_master_pipeline(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    int rc = brevon_probe_pipeline(a->pdev, a->card, 0, a->card_number, a->node);
    // Only negative values are failures; a positive result of the probe is turned into 0 for the
    // step runner.
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: Master pipeline failed\n", a->card->name);
        return rc;
    }
    return 0;
}

// Every pipeline device goes: first each one's data path stops and its
// channel leaves the interrupt record, then the card's interrupt is freed,
// and only then are the devices unregistered and freed, so that no handler
// can run on memory being freed.
void undo_pipelines(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    struct brevon_pci_card *c = a->card;
    if (!c)
        return;
    // An automatic attach still running is stopped and waited for first: its
    // waits end with an error even on a card that no longer answers. Then the
    // attached devices go down while their channels still run: the detach's
    // checkpoint and the agents' last barriers need the media.
    for (u32 i = 0; i < k_pipelines; i++) {
        // A slot is null when its pipeline was never probed or its probe failed, so each of the
        // three loops tests it again.
        if (!c->pipeline[i])
            continue;
        zmt_auto_attach_abort(c->pipeline[i]);
        brevon_detach_attached(c->pipeline[i]);
    }
    for (u32 i = 0; i < k_pipelines; i++) {
        struct zamtrel_nand_device *dev = c->pipeline[i];
        if (!dev)
            continue;
        if (dev->channel_up && !dev->minimal) {
            brevon_channel_teardown(&dev->channel);
            dev->channel_up = 2;   // torn down, not yet released
        }
        if (dev->channel.intr_on)
            brevon_pipeline_intr_off(&dev->channel);
        brevon_pipeline_irq_unhook(dev);
    }
    if (c->irq_registered) {
        kzmt_free_irq(a->pdev, &c->irq);
        c->irq_registered = 0;
    }
    for (u32 i = 0; i < k_pipelines; i++) {
        struct zamtrel_nand_device *dev = c->pipeline[i];
        if (!dev)
            continue;
        // The slot and the count are cleared before the device is freed, so the card record never
        // points at freed memory.
        c->pipeline[i] = nullptr;
        c->pipeline_count--;
        if (dev->start_steps_done)
            kzmt_print(KZMT_INFO "%s: removing %s\n", dev->bus_name, dev->name);
        brevon_unregister(dev);
        kzmt_free(dev, sizeof(*dev));
    }
}

int step_further_pipelines(void *p)
{
    attach_ctx *a = (attach_ctx *)p;
    struct brevon_pci_card *c = a->card;
    // Only the low 7 bits of the board id are compared, so 0x83 passes as 3 does. Other boards
    // stay with the one master pipeline.
    if ((brevon_win_read(&c->csr, CSR_BOARD_ID) & 0x7F) != 3)
        return 0;
    // The paged-layout magic read back here is not a count and is treated like a single
    // controller.
    u32 count = brevon_win_read(&c->csr, CSR_CONTROLLER_COUNT);
    if (count == KZMT_CSR_PAGED_LAYOUT_MAGIC || count < 2)
        return 0;
    // The card has two pipeline slots; the interrupt handler scans two.
    if (count > k_pipelines)
        count = k_pipelines;
    // With a count of 4 clamped to 2 the loop runs once, for pipeline 1. A failure there is
    // ignored on purpose of the cast: the card goes on with pipeline 0. The card number taken for
    // the attempt is not given back.
    for (u32 i = 1; i < count; i++)
        (void)brevon_probe_pipeline(a->pdev, c, i, brevon_next_card_number(), a->node);
    return 0;
}

// The order matters: the window reads registers through the BAR, the reset writes through the
// window and looks at msi_enabled, and the pipelines start on a card that has been reset. Further
// pipelines have no undo of their own because undo_pipelines walks every slot.
const struct zmt_step k_attach_steps[] = {
    {"card record", step_card_record, undo_card_record},
    {"BAR mapping", step_map_bar, undo_map_bar},
    {"interrupt mode", step_interrupt_mode, undo_interrupt_mode},
    {"card window", step_card_window, undo_card_window},
    {"card reset", step_card_reset, nullptr},
    {"master pipeline", step_master_pipeline, undo_pipelines},
    {"further pipelines", step_further_pipelines, nullptr},
};
constexpr u32 k_attach_step_count = sizeof k_attach_steps / sizeof k_attach_steps[0];

// ---- pipeline probe ------------------------------------------------------------------------

void fill_device_identity(struct zamtrel_nand_device *dev, struct pci_dev *pdev, struct brevon_pci_card *card,
                          u32 pipeline, u8 slot, int node)
{
    // Clears whatever an earlier attempt left in the record, so a retry starts like a first
    // attempt. The register window and its cookie are wiped too and must be filled again after
    // this call.
    kzmt_memset(dev, 0, sizeof(*dev));
    kzmt_snprintf(dev->irq_name, sizeof dev->irq_name, "brevon-%s-%u", kzmt_pci_name(pdev), pipeline);
    dev->pipeline = pipeline;
    kzmt_snprintf(dev->bus_name, sizeof dev->bus_name, "%s %s.%d", "Brevon", kzmt_pci_name(pdev), (int)pipeline);
    dev->pdev = pdev;
    dev->card = card;
    dev->slot = slot;
    dev->numa_node = node;
}

}  // namespace

// Numbers start at 0 and are never returned, so a failed probe leaves a gap in the sequence.
u32 brevon_next_card_number(void) { return g_next_card_number++; }

// The next number is 0 again, so calling this while cards are attached would hand out their
// numbers a second time.
void brevon_card_numbers_reset(void) { g_next_card_number = 0; }

// Reads depend on w->paged, so brevon_window_fill must have run on this window first.
u32 brevon_win_read(const struct brevon_csr_window *w, u32 reg)
{
    return kzmt_csr_read_reg((volatile void *)w->regs, reg, w->paged);
}

void brevon_win_write(const struct brevon_csr_window *w, u32 reg, u32 value)
{
    kzmt_csr_write_reg((volatile void *)w->regs, reg, value);
}

// Any non-zero pipeline selects the second set of offsets: pipeline 1 has its registers at bar +
// 0x10000, pipeline 0 at bar + 0x8000. The cookie is not set here; the callers copy it in
// afterwards.
void brevon_window_fill(struct brevon_csr_window *w, volatile u8 *bar, u32 pipeline)
{
    w->base = bar;
    w->regs = bar + (pipeline ? 0x10000 : 0x8000);
    w->blk0 = bar + (pipeline ? 0x200 : 0x0);
    w->blk1 = bar + (pipeline ? 0x2100 : 0x2000);
    w->dma = bar + (pipeline ? 0x4100 : 0x4000);
    // The layout is not known yet, so the version register is read directly and not through
    // brevon_win_read, which would need the flag being worked out. The page select has to be
    // written before that read. A card that answers with the magic uses the paged layout.
    kzmt_csr_write_reg((volatile void *)w->regs, KZMT_CSR_PAGE_SELECT, 0xFFC);
    w->paged = kzmt_csr_read_direct(w->regs + CSR_FW_VERSION) == KZMT_CSR_PAGED_LAYOUT_MAGIC;
}

// Compares whole comma-separated items, so "ab" is found in "abc,ab" at the second item and not as
// a prefix of the first. Blanks are not trimmed, and an empty item never matches because an empty
// name is turned away at the start.
int kzmt_device_list_match(const char *name, const char *list)
{
    if (!name || !list || !*name || !*list)
        return 0;
    size_t n = kzmt_strlen(name);
    const char *p = list;
    for (;;) {
        const char *e = p;
        while (*e && *e != ',')
            e++;
        // The length is compared first, so the memory compare stays inside the item.
        if ((size_t)(e - p) == n && kzmt_memcmp(p, name, n) == 0)
            return 1;
        if (!*e)
            return 0;
        p = e + 1;
    }
}

int kzmt_ignore_pci_device(struct pci_dev *pdev)
{
    const char *name = kzmt_pci_name(pdev);
    bool skip;
    // The exclude list wins over the include list. An empty include list admits every device not
    // excluded, while a non-empty one admits only the devices it names.
    if (kzmt_device_list_match(name, exclude_devices))
        skip = true;
    else if (!include_devices[0])
        skip = false;
    else
        skip = !kzmt_device_list_match(name, include_devices);
    if (skip) {
        kzmt_print(KZMT_INFO "ignoring device %s\n", name);
        return -ENODEV;
    }
    return 0;
}

int brevon_map_bar(struct pci_dev *pdev, const char *name, struct brevon_pci_card *card)
{
    int bar = 0;
    // A non-zero start address means that BAR 5 is populated, and it is then preferred to BAR 0.
    if (kzmt_pci_resource_start(pdev, 5)) {
        kzmt_print(KZMT_INFO "%s: mapping controller on BAR 5\n", name);
        bar = 5;
    } else {
        kzmt_print(KZMT_INFO "%s: mapping controller on BAR 0\n", name);
    }
    u64 len = kzmt_pci_resource_len(pdev, bar);
    // A zero length is not passed to the mapping call; it ends in the same -ENOMEM as a mapping
    // that fails.
    card->bar = len ? kzmt_ioremap_nocache(kzmt_pci_resource_start(pdev, bar), len) : nullptr;
    if (!card->bar) {
        kzmt_print(KZMT_ERR "%s: failed to map PCI BAR\n", name);
        return -ENOMEM;
    }
    card->bar_len = len;
    card->bar_cookie = 0;
    return 0;
}

// Clearing the pointer makes a second call do nothing, and a card whose mapping failed passes
// through as well.
void brevon_unmap_bar(struct pci_dev *, struct brevon_pci_card *card)
{
    if (!card->bar)
        return;
    kzmt_iounmap(card->bar);
    card->bar = nullptr;
    card->bar_len = 0;
}

// brevon_card_reset calls this between writing 1 and 0 to CSR_CTRL_RESET. Offset 0x8 is set and
// cleared first, then the receive buffer option goes to offset 0x4, and the write of 3 to offset
// 0x0 comes last, after the set-up it depends on.
void brevon_pcie_dma_init(const struct brevon_csr_window *w)
{
    kzmt_csr_write(0x80000000u, w->dma + 0x8);
    kzmt_csr_write(0, w->dma + 0x8);
    kzmt_csr_write(use_large_pcie_rx_buffer ? 0 : 0x800000u, w->dma + 0x4);
    kzmt_csr_write(3, w->dma + 0x0);
}

void brevon_pcie_dma_stop(const struct brevon_csr_window *w)
{
    kzmt_csr_write(1, w->dma + 0x64);
    kzmt_csr_write(2, w->dma + 0x0);
}

void brevon_card_dma_stop(struct brevon_pci_card *card) { brevon_pcie_dma_stop(&card->csr); }

// Walks the capability list in configuration space from the pointer at 0x34 and returns the offset
// of the PCI Express capability (id 0x10), or 0 when there is none or a read fails. A next pointer
// of 0 ends the list.
int brevon_pcie_capability(struct pci_dev *pdev)
{
    u8 pos = 0;
    if (kzmt_pci_read_config_byte(pdev, 0x34, &pos) != 0)
        return 0;
    // A malformed list cannot hold the walk: at most 48 capabilities fit.
    for (int guard = 0; guard < 48; guard++) {
        // The upper bound keeps the read at pos + 1 inside the first 256 bytes of configuration
        // space.
        if (pos < 1 || pos > 254)
            return 0;
        u8 id = 0, next = 0;
        if (kzmt_pci_read_config_byte(pdev, pos, &id) != 0)
            return 0;
        if (id == 0x10)
            return pos;
        if (kzmt_pci_read_config_byte(pdev, pos + 1, &next) != 0)
            return 0;
        pos = next;
    }
    return 0;
}

void brevon_clear_pcie_errors(struct pci_dev *pdev)
{
    const int pos = brevon_pcie_capability(pdev);
    if (!pos)
        return;
    u16 status = 0;
    if (kzmt_pci_read_config_word(pdev, pos + 0x0A, &status) != 0)
        return;
    // The low four bits of the PCI Express Device Status register are the detected errors:
    // correctable, non-fatal, fatal and unsupported request. Mask 0x6 picks non-fatal and fatal
    // for the log, so a status of 0x9 is cleared silently.
    u32 errors = status & 0xF;
    if (!errors)
        return;
    if (errors & 0x6)
        kzmt_print(KZMT_INFO "%02x:%02x.%02x: Clearing PCIe errors (0x%x)\n", kzmt_pci_get_bus(pdev),
                   kzmt_pci_get_devicenum(pdev), kzmt_pci_get_function(pdev), errors);
    // These error bits are cleared by writing ones, so writing the value just read clears exactly
    // the errors that were seen.
    kzmt_pci_write_config_word(pdev, pos + 0x0A, status);
}

// Clears the card first and then each bridge towards the root. The vendor is tested after the
// clearing, so the first bridge of another vendor is still cleared and then ends the walk.
void brevon_clear_pcie_errors_path(struct pci_dev *pdev)
{
    brevon_clear_pcie_errors(pdev);
    kzmt_pci_bus *bus = kzmt_bus_from_pci_dev(pdev);
    while (bus && !kzmt_pci_bus_istop(bus)) {
        struct pci_dev *bridge = kzmt_pci_bus_self(bus);
        if (!bridge)
            return;
        brevon_clear_pcie_errors(bridge);
        u32 vendor = kzmt_pci_get_vendor(bridge);
        if (vendor != KZMT_PCI_VENDOR_ID && vendor != BREVON_BRIDGE_VENDOR_ID)
            return;
        bus = kzmt_pci_bus_parent(bus);
    }
}

// A user-space firmware update holds the tool-busy register non-zero while
// it programs the card. The wait is bounded: a tool that died holding it
// (or a card that reads it stuck) fails this card's probe after the bound
// instead of holding the PCI core, and every other card, for ever.
u32 brevon_tool_busy_limit_ms = BREVON_TOOL_BUSY_LIMIT_MS;

int brevon_card_reset(struct brevon_pci_card *card)
{
    const struct brevon_csr_window *w = &card->csr;
    brevon_clear_pcie_errors_path(card->pdev);
    u32 v = brevon_win_read(w, CSR_TOOL_BUSY);
    // The paged-layout magic is no busy indication, so it skips the wait, as does 0.
    if (v != KZMT_CSR_PAGED_LAYOUT_MAGIC && v != 0) {
        kzmt_print(KZMT_INFO "%s: waiting for userspace tool(s)\n", card->name);
        u64 start = zamtrel_getmicrotime();
        while (v) {
            // The clock counts microseconds and the limit milliseconds. The cast comes before the
            // multiplication, so a large limit does not wrap in 32 bits: 5,000,000 ms gives
            // 5,000,000,000. The test precedes the sleep, so a limit of 0 gives up at once.
            if (zamtrel_getmicrotime() - start >= (u64)brevon_tool_busy_limit_ms * 1000) {
                kzmt_print(KZMT_ERR "%s: userspace tool(s) still busy after %u ms, giving up on the card\n",
                           card->name, brevon_tool_busy_limit_ms);
                return -ETIMEDOUT;
            }
            kzmt_msleep(1);
            v = brevon_win_read(w, CSR_TOOL_BUSY);
        }
        kzmt_print(KZMT_INFO "%s: done waiting for userspace tool(s)\n", card->name);
    }
    // Bit 0 tells that an earlier reset did not complete. It is flushed, with 10 ms between
    // setting and clearing the trigger, before a new reset is started.
    if (brevon_win_read(w, CSR_RESET_STATE) & 1) {
        kzmt_print(KZMT_INFO "%s: incomplete reset detected - flushing.\n", card->name);
        brevon_win_write(w, CSR_FLUSH_TRIGGER, 1);
        kzmt_msleep(10);
        brevon_win_write(w, CSR_FLUSH_TRIGGER, 0);
    }
    // The reset register goes through all ones and 0 first, and then through 1 and 0 around the
    // DMA set-up. CSR_ERR1 is cleared between the two rounds, and each return to 0 is followed by
    // 10 ms for the card to settle.
    brevon_win_write(w, CSR_CTRL_RESET, 0xFFFFFFFFu);
    brevon_win_write(w, CSR_CTRL_RESET, 0);
    kzmt_msleep(10);
    brevon_win_write(w, CSR_ERR1, 0);
    brevon_win_write(w, CSR_CTRL_RESET, 1);
    brevon_pcie_dma_init(w);
    brevon_win_write(w, CSR_CTRL_RESET, 0);
    kzmt_msleep(10);
    // Only a card on its legacy line gets this write, which is why the interrupt mode is chosen
    // before the reset.
    if (!card->msi_enabled)
        brevon_win_write(w, CSR_LEGACY_INTR, 0);
    return 0;
}

// Enters the channel where the card's handler looks for it. The count is copied from the card, so
// brevon_probe_pipeline must have counted the pipeline already: for pipeline 1 beside a running
// pipeline 0 it is 2.
void brevon_pipeline_irq_hook(struct zamtrel_nand_device *dev)
{
    struct brevon_pci_card *c = dev->card;
    if (!c || dev->pipeline >= k_pipelines)
        return;
    c->irq.pipeline[dev->pipeline] = &dev->channel;
    c->irq.pipeline_count = c->pipeline_count;
}

void brevon_pipeline_irq_unhook(struct zamtrel_nand_device *dev)
{
    struct brevon_pci_card *c = dev->card;
    // The slot is compared with this device's own channel, so a second call, or one for a device
    // never hooked, changes nothing.
    if (!c || dev->pipeline >= k_pipelines || c->irq.pipeline[dev->pipeline] != &dev->channel)
        return;
    // The slot is emptied first and running handlers are waited for second. In the other order a
    // handler could pick up the channel after the wait and still be using it while the device is
    // freed. The wait also means that this must not be called from the handler itself.
    __atomic_store_n(&c->irq.pipeline[dev->pipeline], nullptr, __ATOMIC_SEQ_CST);
    if (c->irq_registered)
        kzmt_synchronize_irq(c->pdev);
}

// Allocates and starts one pipeline device and leaves it in the card's slot on success; on failure
// the slot, the count and the memory are given back. Pipeline 0 has to come first, because it
// requests the interrupt that the whole card shares. Returns what brevon_post_register gave when
// that is not negative.
int brevon_probe_pipeline(struct pci_dev *pdev, struct brevon_pci_card *card, u32 pipeline, u32 devnum,
                          int node)
{
    int rc;
    struct zamtrel_nand_device *dev =
        (struct zamtrel_nand_device *)zalloc_node(sizeof(struct zamtrel_nand_device), node);
    if (!dev) {
        kzmt_print(KZMT_ERR "%s: failed to get memory for device control structure\n", card->name);
        return -ENOMEM;
    }
    // The name is needed by the interrupt request below, before the identity is filled in.
    // fill_device_identity later writes the same text again.
    kzmt_snprintf(dev->irq_name, sizeof dev->irq_name, "brevon-%s-%u", kzmt_pci_name(pdev), pipeline);
    if (pipeline == 0) {
        rc = kzmt_request_irq(pdev, dev->irq_name, &card->irq, card->msi_enabled);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: IRQ request failed\n", card->name);
            // The device is in no slot yet, so freeing it is all there is to undo.
            kzmt_free(dev, sizeof(*dev));
            return rc;
        }
        card->irq_registered = 1;
    }
    u8 slot = (u8)kzmt_pci_get_slot(pdev);
    card->pipeline_count++;
    // Done before the start, since brevon_controller_start is given card->pipeline[0], which for
    // pipeline 0 is this very device, and since brevon_pipeline_irq_hook copies the count.
    card->pipeline[pipeline] = dev;

    // Attempts 0 to 3, so at most four starts: the first one and three retries. Only -EAGAIN from
    // brevon_post_register leads to another round; any other error leaves the loop at once.
    for (u32 attempt = 0;; attempt++) {
        fill_device_identity(dev, pdev, card, pipeline, slot, node);
        brevon_window_fill(&dev->csr, (volatile u8 *)card->bar, pipeline);
        dev->csr.cookie = card->csr.cookie;
        if (brevon_win_read(&dev->csr, CSR_FW_BUILD_EXT) == 0) {
            kzmt_print(KZMT_ERR "%s: pipeline %d not fully configured\n", dev->bus_name, (int)pipeline);
            rc = -EINVAL;
            break;
        }
        dev->blk_pre_init = 0;  // the block layer's pre-init hook: nothing in this build
        if (attempt > 0)
            kzmt_print(KZMT_INFO "%s: stuck flush request on startup detected, retry iteration %u of %u...\n",
                       dev->bus_name, attempt, 3u);
        // Only the low 8 bits of the number are passed on, so device number 256 starts as 0.
        rc = brevon_controller_start(dev, devnum & 0xFF, pipeline, card->pipeline[0]);
        if (rc < 0)
            break;
        // Replaces the provisional bus name of fill_device_identity. It has to follow the start,
        // because the product name was zeroed with the rest of the record.
        brevon_set_bus_name(dev);
        kzmt_print(KZMT_INFO "%s: Found device %s (%s) on pipeline %d\n", card->name, dev->name, dev->bus_name,
                   (int)pipeline);
        rc = brevon_post_register(dev);
        if (rc == -EAGAIN) {
            // The last permitted retry leaves with rc still -EAGAIN, which is then logged and
            // returned.
            if (attempt == 3)
                break;
            continue;
        }
        if (rc < 0)
            break;
        if (attempt > 0)
            kzmt_print(KZMT_INFO "%s: stuck flush request got better on retry.\n", dev->name);
        kzmt_print(KZMT_INFO "%s: probed %s\n", dev->bus_name, dev->name);
        return rc;
    }
    // The slot and the count are changed together, and only while the slot still holds this
    // device.
    if (card->pipeline[pipeline] == dev) {
        card->pipeline[pipeline] = nullptr;
        card->pipeline_count--;
    }
    if (pipeline == 0 && card->irq_registered) {
        // Nothing else of the card runs without pipeline 0: its interrupt
        // goes with it, before the card is taken down.
        kzmt_free_irq(pdev, &card->irq);
        card->irq_registered = 0;
    }
    // Comes after the interrupt is freed, so that for pipeline 0 no handler can still reach the
    // channel inside this record.
    kzmt_free(dev, sizeof(*dev));
    kzmt_print(KZMT_ERR "%s: Driver probe on pipeline %d failed with error %d: %s\n", card->name, (int)pipeline,
               rc, izmt_strerror(rc));
    return rc;
}

int brevon_pci_attach(struct pci_dev *pdev, u32 card_number)
{
    attach_ctx a = {};
    a.pdev = pdev;
    a.card_number = card_number;
    local_name(pdev, a.name, sizeof a.name);
    char devname[33];
    kzmt_snprintf(devname, sizeof devname, "zmc%d", (int)card_number);
    int node = -1;
    // An override given for the name "zmc" plus the card number, such as "zmc0", wins over the
    // node the PCI core reports.
    if (kzmt_get_numa_node_override(nullptr, devname, &node) != 0)
        node = kzmt_pci_get_node(pdev);
    a.node = node;
    u32 done = 0;
    int rc = zmt_steps_run("pci attach", k_attach_steps, k_attach_step_count, &a, &done);
    // Steps that all succeeded are not enough: without one pipeline in place the card is of no
    // use, and the steps are undone here.
    if (rc == 0 && a.card->pipeline_count)
        return 0;
    if (rc == 0)
        zmt_steps_undo(k_attach_steps, done, &a);
    // Lack of memory is reported as such only when no card record is left; other failures are
    // folded into -EINVAL, and the log holds the details.
    if (rc == -ENOMEM && !a.card)
        return -ENOMEM;
    kzmt_print(KZMT_ERR "%s: Driver probe failed on all pipelines\n", a.name);
    return -EINVAL;
}

void brevon_pci_detach(struct pci_dev *pdev)
{
    attach_ctx a = {};
    a.pdev = pdev;
    a.card = (struct brevon_pci_card *)kzmt_pci_get_drvdata(pdev);
    if (!a.card)
        return;
    // Passes the whole table, which works because the undo functions check the state recorded in
    // the card before they act.
    zmt_steps_undo(k_attach_steps, k_attach_step_count, &a);
}

// Ignored devices are turned away before anything is enabled and before a card number is used up.
// Later failures release the regions and disable the device, in the reverse order of acquiring
// them.
int brevon_pci_probe(kzmt_pci_dev *pdev)
{
    if (kzmt_ignore_pci_device(pdev))
        return -ENODEV;
    char name[256];
    local_name(pdev, name, sizeof name);
    int rc = kzmt_pci_enable_device(pdev);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: failed to enable pci device\n", name);
        return rc;
    }
    kzmt_pci_set_master(pdev);
    rc = kzmt_pci_request_regions(pdev, "brevon");
    if (rc) {
        kzmt_print(KZMT_ERR "%s: failed to get memory regions\n", name);
        kzmt_pci_disable_device(pdev);
        return rc;
    }
    (void)kzmt_pci_set_dma_mask(pdev, ~0ull);
    rc = brevon_pci_attach(pdev, brevon_next_card_number());
    if (rc) {
        kzmt_pci_release_regions(pdev);
        kzmt_pci_disable_device(pdev);
        return rc;
    }
    return 0;
}

// The detach comes first because it still talks to the card through its registers, which needs the
// regions held and the device enabled.
void brevon_pci_remove(kzmt_pci_dev *pdev)
{
    brevon_pci_detach(pdev);
    kzmt_pci_release_regions(pdev);
    kzmt_pci_disable_device(pdev);
}

namespace {

// The bus-name table: only the OEM row has a label.
struct bus_name_row {
    u16 subsystem_vendor;
    u16 subsystem_device;
    const char *label;
};
const bus_name_row k_bus_names[3] = {
    {0x1cf2, 0x1001, nullptr},
    {0x1cf2, 0x1002, nullptr},
    {0x103c, 0x178b, "Slot "},
};

}  // namespace

void brevon_set_bus_name(struct zamtrel_nand_device *dev)
{
    u32 sv = kzmt_pci_get_subsystem_vendor(dev->pdev), sd = kzmt_pci_get_subsystem_device(dev->pdev);
    const char *product = dev->product_name[0] ? dev->product_name : "Brevon";
    for (const bus_name_row &r : k_bus_names) {
        // Needs both a labelled row and a non-zero slot. Subsystem 0x103c/0x178b in slot 3 with no
        // product name gives "Brevon Slot 3"; the same card with slot 0 falls through to its PCI
        // name.
        if (r.label && r.subsystem_vendor == sv && r.subsystem_device == sd && dev->slot) {
            kzmt_snprintf(dev->bus_name, sizeof dev->bus_name, "%s %s%d", product, r.label, (int)dev->slot);
            return;
        }
    }
    kzmt_snprintf(dev->bus_name, sizeof dev->bus_name, "%s %s", product, kzmt_pci_name(dev->pdev));
}

int brevon_get_pci_id(struct zamtrel_nand_device *dev, struct zamtrel_ioctl_pci_id *out)
{
    // Clears the whole structure, padding included, so that no old memory contents are left in
    // what the caller receives.
    kzmt_memset(out, 0, sizeof(*out));
    out->bus = (u8)kzmt_pci_get_bus(dev->pdev);
    out->device = (u8)kzmt_pci_get_devicenum(dev->pdev);
    out->function = (u8)kzmt_pci_get_function(dev->pdev);
    out->slot = dev->slot;
    out->vendor = (u16)kzmt_pci_get_vendor(dev->pdev);
    out->device_id = (u16)kzmt_pci_get_devnum(dev->pdev);
    out->subsystem_vendor = (u16)kzmt_pci_get_subsystem_vendor(dev->pdev);
    out->subsystem_device = (u16)kzmt_pci_get_subsystem_device(dev->pdev);
    return 0;
}

// Returns 2 when there is no card record or no pipeline 0 to ask, so a caller must not treat every
// non-zero value as "too old".
int zamtrel_fw_gen_too_old(struct pci_dev *pdev)
{
    struct brevon_pci_card *c = (struct brevon_pci_card *)kzmt_pci_get_drvdata(pdev);
    if (!c || !c->pipeline[0])
        return 2;
    u32 v = zmt_csr_read(&c->pipeline[0]->channel, CSR_FW_VERSION);
    // Takes bits 20 to 29 of the version: 0x00500000 gives 5 and the result 1, 0x00600000 gives 6
    // and the result 0. The bits above and below do not count.
    return ((v >> 20) & 0x3FF) <= 5 ? 1 : 0;
}
