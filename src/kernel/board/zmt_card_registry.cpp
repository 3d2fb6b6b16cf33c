// Device registration: the card registry of the driver (under "zmt_layer"),
// the control device a registered device gets through the control layer's
// seam, its info nodes, and the automatic attach after registration.
//
// Probe and remove context; may sleep.
#include <errno.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_proc_info.h"
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "kzmt_errors.h"
#include "kzmt_thread.h"
#include "channel/zmt_req_engine.h"
#include "datapath/zmt_attach.h"
#include "zmt_init.h"

namespace {

const struct zmt_control_device_ops *g_control_ops = nullptr;

int registry_shutdown(void *card)
{
    struct zamtrel_nand_device *dev = (struct zamtrel_nand_device *)card;
    return dev->ops && dev->ops->shutdown ? dev->ops->shutdown(dev) : 0;
}

}  // namespace

void zmt_control_device_ops_set(const struct zmt_control_device_ops *ops) { g_control_ops = ops; }

const struct zmt_control_device_ops *zmt_control_device_ops_get(void) { return g_control_ops; }

// A registration that fails part-way takes back what it did, so the device
// is never left in the registry (or with info nodes) when post-register
// frees it.
int zamtrel_register_device(struct zamtrel_nand_device *dev)
{
    dev->reg.name = dev->name;
    dev->reg.card = dev;
    dev->reg.shutdown = registry_shutdown;
    zmt_card_list_add(&dev->reg);
    dev->registered = 1;
    int rc = 0;
    if (g_control_ops && g_control_ops->create)
        rc = g_control_ops->create(dev);
    if (rc < 0) {
        zmt_card_list_remove(&dev->reg);
        dev->registered = 0;
        return rc;
    }
    struct zamtrel_channel *chans[1] = {&dev->channel};
    (void)zmt_nand_kinfo_create(&dev->kinfo, dev->name, kzmt_pci_name(dev->pdev), chans, 1);
    smp_info_create(dev);
    if (brevon_proc_setup(dev) < 0)
        kzmt_print(KZMT_ERR "%s: Failed to setup proc\n", dev->name);
    return 0;
}

int zamtrel_unregister_device(struct zamtrel_nand_device *dev)
{
    if (!dev->registered)
        return 0;
    brevon_proc_teardown(dev);
    smp_info_remove(dev);
    zmt_nand_kinfo_remove(&dev->kinfo);
    if (g_control_ops && g_control_ops->destroy && dev->control)
        g_control_ops->destroy(dev);
    zmt_card_list_remove(&dev->reg);
    dev->registered = 0;
    return 0;
}

namespace {

// One automatic attach: the card's first channel under the card's number,
// exposed and marked automatic. A failure other than -EAGAIN is logged; the
// pending count falls either way.
int auto_attach_one(void *arg)
{
    struct zamtrel_nand_device *dev = (struct zamtrel_nand_device *)arg;
    struct zamtrel_channel *ch = dev->channels ? dev->channels[0] : &dev->channel;
    int rc = zmt_attach_device(ch, dev->devnum, ZMT_ATTACH_EXPOSE | ZMT_ATTACH_AUTO, nullptr);
    if (rc && rc != -EAGAIN)
        kzmt_print(KZMT_ERR "%s: auto attach failed with error %s: %s\n", dev->bus_name,
                   izmt_strerror_sym(rc), izmt_strerror(rc));
    __atomic_store_n(&dev->auto_attach_running, 0, __ATOMIC_SEQ_CST);
    zmt_auto_attach_end();
    return rc;
}

}  // namespace

void zmt_auto_attach_abort(struct zamtrel_nand_device *dev)
{
    if (!__atomic_load_n(&dev->auto_attach_running, __ATOMIC_SEQ_CST))
        return;
    struct zamtrel_channel *ch = dev->channels ? dev->channels[0] : &dev->channel;
    // The attach stops at its next look; its waits on the card end with an
    // error even when the card no longer answers, so it cannot hold the
    // removal. Once it has ended, the channel's waits are ordinary again
    // (a device it attached still detaches with its checkpoint).
    (void)zmt_attach_abort(ch);
    zmt_ioctx_waits_abort(ch, 1);
    zmt_auto_attach_wait_for(&dev->auto_attach_running);
    zmt_ioctx_waits_abort(ch, 0);
}

int zmt_auto_attach(struct zamtrel_nand_device *dev)
{
    // A device in minimal mode has no data path to attach.
    if (dev->flags & ZMT_MINIMAL)
        return 0;
    if (!auto_attach) {
        kzmt_print(KZMT_INFO "%s: not auto attaching device %s.\n", dev->bus_name, dev->name);
        return 0;
    }
    zmt_auto_attach_begin();
    __atomic_store_n(&dev->auto_attach_running, 1, __ATOMIC_SEQ_CST);
    if (parallel_attach &&
        zamtrel_create_kthread(auto_attach_one, dev, -1, "%s-attach", dev->name) > 0)
        return 0;
    return auto_attach_one(dev);
}
