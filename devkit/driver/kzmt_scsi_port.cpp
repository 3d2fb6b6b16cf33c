// The SCSI host port: host template, one host per target id, the
// queue-command entry, completion with its host byte, the abort and reset
// entries, and the scatter-list copies.
#include "kzmt_scsi_port.h"

#include <errno.h>

#include <vmk/scsi.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "kzmt_storage_if.h"

struct kzmt_port_cmd : vmk_scsi_cmnd {};

namespace {

struct port_host {
    vmk_scsi_host *host;      // equals the host itself only while registered
    zamtrel_spinlock lock;    // "scsi_port_host": device binding, command front-end pointers
    port_host *next;
    port_host *prev;
    volatile u32 lu_count;
    u32 target_id;
};

vmk_scsi_host_template g_templ;
port_host g_hosts = {nullptr, {}, &g_hosts, &g_hosts, 0, 0};
zamtrel_spinlock g_hosts_lock;  // "scsi_port_hosts_lock"
bool g_hosts_lock_made = false;
int g_max_requests = 1;

const kzmt_storage_frontend_ops *fe() { return kzmt_storage_frontend(); }

port_host *priv_of(vmk_scsi_host *h) { return static_cast<port_host *>(h->hostdata); }
bool registered(vmk_scsi_host *h) { return h && priv_of(h)->host == h; }

// g_hosts_lock held.
port_host *lookup_locked(u32 tid) {
    for (port_host *p = g_hosts.next; p != &g_hosts; p = p->next)
        if (p->target_id == tid)
            return p;
    return nullptr;
}

port_host *lookup(u32 tid) {
    zamtrel_spin_lock(&g_hosts_lock);
    port_host *p = lookup_locked(tid);
    zamtrel_spin_unlock(&g_hosts_lock);
    return p;
}

void unhook_one(vmk_scsi_device *d, void *) { d->hostdata = nullptr; }

void unhook_devices(port_host *p) {
    zamtrel_spin_lock_irqsave(&p->lock);
    vmk_scsi_host_for_each_device(p->host, unhook_one, nullptr);
    zamtrel_spin_unlock_irqrestore(&p->lock);
}

void immediate_error(vmk_scsi_cmnd *c, u32 host_byte) {
    c->result = host_byte << 16;
    c->scsi_done(c);
}

void destroy_host(port_host *p) {
    vmk_scsi_host *h = p->host;
    p->host = nullptr;
    vmk_scsi_remove_host(h);
    zamtrel_destroy_spin(&p->lock);
    vmk_scsi_host_put(h);
}

int queuecommand(vmk_scsi_cmnd *c, vmk_scsi_done_fn done) {
    c->scsi_done = done;
    vmk_scsi_host *h = c->device->host;
    if (!registered(h)) {
        immediate_error(c, KZMT_DID_NO_CONNECT);
        return 0;
    }
    port_host *p = priv_of(h);
    if (c->device->id != p->target_id) {
        immediate_error(c, KZMT_DID_NO_CONNECT);
        return 0;
    }
    const kzmt_storage_frontend_ops *ops = fe();
    // The unit is found, bound and held under the host lock, which its
    // unbinding takes before a detach frees it; the hold lasts until the
    // unit has counted the command with its record, which keeps it from
    // then on.
    zamtrel_spin_lock_irqsave(&p->lock);
    void *lu = c->device->hostdata;
    bool bound_now = false;
    if (!lu && ops && ops->lu_lookup) {
        lu = ops->lu_lookup(c->device->id, c->device->lun);
        if (lu) {
            c->device->hostdata = lu;
            ops->lu_set_port_lu(lu, c->device);
            bound_now = true;
        }
    }
    if (lu)
        ops->lu_hold(lu);
    zamtrel_spin_unlock_irqrestore(&p->lock);
    if (!lu) {
        immediate_error(c, KZMT_DID_TIME_OUT);
        return 0;
    }
    if (bound_now) {
        u32 count = p->lu_count ? p->lu_count : 1;
        vmk_scsi_adjust_queue_depth(c->device, 0, static_cast<int>(g_max_requests / count));
    }
    void *record = nullptr;
    int rc = ops->cmd_alloc(&record, c->cmnd, lu, static_cast<kzmt_port_cmd *>(c));
    ops->lu_release(lu);
    if (rc == -ENOMEM)
        return KZMT_PORT_HOST_BUSY;
    if (rc) {
        // A unit that stopped running: time-out. Any other failure (a failed
        // channel's -EIO) will not pass with a retry: no connection.
        immediate_error(c, rc == -ENOENT ? KZMT_DID_TIME_OUT : KZMT_DID_NO_CONNECT);
        return 0;
    }
    c->result = 0;
    c->host_scribble = record;
    // The front end may end the command before this returns: nothing here
    // touches it afterwards.
    rc = ops->cmd_rcvd(record);
    if (rc != -ENOMEM)
        return 0;
    // The record went with its bio: nothing may abort it.
    zamtrel_spin_lock_irqsave(&p->lock);
    c->host_scribble = nullptr;
    zamtrel_spin_unlock_irqrestore(&p->lock);
    return KZMT_PORT_HOST_BUSY;
}

int eh_abort(vmk_scsi_cmnd *c) {
    vmk_scsi_host *h = c->device->host;
    const kzmt_storage_frontend_ops *ops = fe();
    if (!registered(h) || !ops)
        return KZMT_PORT_EH_FAILED;
    port_host *p = priv_of(h);
    // The record is read while the command still holds it (its end takes
    // it away under this lock before the record can go): the front end
    // checks the identity again before it aborts anything. The unit is
    // held from here until the abort is back: its binding goes under this
    // lock before a detach frees it.
    zamtrel_spin_lock_irqsave(&p->lock);
    void *record = c->host_scribble;
    void *lu = c->device->hostdata;
    const bool same_lu = record && lu && ops->cmd_get_lu(record) == lu;
    const u32 seq = same_lu ? ops->cmd_get_seq(record) : 0;
    if (same_lu)
        ops->lu_hold(lu);
    zamtrel_spin_unlock_irqrestore(&p->lock);
    if (!same_lu)
        return KZMT_PORT_EH_FAILED;
    const int rc = ops->lu_abort_cmd(lu, record, seq);
    ops->lu_release(lu);
    return rc == 0 ? KZMT_PORT_EH_SUCCESS : KZMT_PORT_EH_FAILED;
}

int reset_target(vmk_scsi_cmnd *c, int last_resort) {
    const kzmt_storage_frontend_ops *ops = fe();
    if (!ops || !ops->lu_reset_all_in_target)
        return KZMT_PORT_EH_FAILED;
    return ops->lu_reset_all_in_target(c->device->id, last_resort) == 0 ? KZMT_PORT_EH_SUCCESS
                                                                        : KZMT_PORT_EH_FAILED;
}

// The device and bus resets give up after the front end's bound (the
// mid-layer then escalates, still holding the commands).
int eh_reset(vmk_scsi_cmnd *c) { return reset_target(c, 0); }

// The host reset is the mid-layer's last step: when it fails, the mid-layer
// ends the commands itself and takes their buffers back while bios may
// still move data into them. It answers only once every command has ended.
int eh_host_reset(vmk_scsi_cmnd *c) { return reset_target(c, 1); }

int format_name(char *out, size_t size, const char *prefix, u32 n) {
    // "<prefix><n>" within size bytes, terminator included.
    char digits[12];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    size_t at = 0;
    for (const char *q = prefix; *q && at + 1 < size; q++)
        out[at++] = *q;
    while (nd && at + 1 < size)
        out[at++] = digits[--nd];
    out[at] = 0;
    return static_cast<int>(at);
}

}  // namespace

void kzmt_port_scsi_init(int max_requests) {
    g_max_requests = max_requests > 0 ? max_requests : 1;
    g_templ.module = nullptr;
    g_templ.name = "zmt";
    g_templ.queuecommand = queuecommand;
    g_templ.eh_abort_handler = eh_abort;
    g_templ.eh_device_reset_handler = eh_reset;
    g_templ.eh_bus_reset_handler = eh_reset;
    g_templ.eh_host_reset_handler = eh_host_reset;
    g_templ.proc_name = "zmt";
    g_templ.can_queue = g_max_requests;
    g_templ.this_id = -1;
    g_templ.sg_tablesize = 255;
    g_templ.max_sectors = KZMT_PORT_MAX_SECTORS;
    g_templ.cmd_per_lun = static_cast<int16_t>(g_max_requests > 32767 ? 32767 : g_max_requests);
    g_hosts.next = g_hosts.prev = &g_hosts;
    zamtrel_init_spin(&g_hosts_lock, "scsi_port_hosts_lock");
    g_hosts_lock_made = true;
}

const vmk_scsi_host_template *kzmt_port_scsi_template(void) { return &g_templ; }

void kzmt_port_scsi_teardown(void) {
    if (g_hosts_lock_made)
        zamtrel_destroy_spin(&g_hosts_lock);
    g_hosts_lock_made = false;
}

int kzmt_port_scsi_new_lu(void *lu, u32 tid, u32 lun, struct pci_dev *pdev) {
    (void)lu;
    port_host *p = lookup(tid);
    if (!p) {
        vmk_scsi_host *h = vmk_scsi_host_alloc(&g_templ, sizeof(port_host));
        if (!h)
            return -ENOMEM;
        port_host *np = priv_of(h);
        *np = port_host{};
        zamtrel_init_spin(&np->lock, "scsi_port_host");
        np->target_id = tid;
        np->next = np->prev = np;
        h->max_id = 64;
        h->max_lun = 1;
        h->max_channel = 0;
        h->max_cmd_len = 16;
        h->unique_id = tid;
        format_name(h->adapter_name, sizeof h->adapter_name, "zmtvxm", tid);
        h->use_adapter_name = 1;
        h->vmk_queue_hint = 8;
        h->adapter->queue_depth_hint = 8;
        // The mid-layer shows the adapter under its PCI device's name.
        if (pdev)
            format_name(kzmt_pci_name(pdev), 20, "zmt", tid);
        if (vmk_scsi_add_host(h, pdev) != 0) {
            kzmt_print(KZMT_ERR "Failed to register SCSI host\n");
            zamtrel_destroy_spin(&np->lock);
            vmk_scsi_host_put(h);
            return -ENOMEM;
        }
        np->host = h;
        zamtrel_spin_lock(&g_hosts_lock);
        port_host *other = lookup_locked(tid);
        if (!other) {
            np->prev = g_hosts.prev;
            np->next = &g_hosts;
            g_hosts.prev->next = np;
            g_hosts.prev = np;
        }
        zamtrel_spin_unlock(&g_hosts_lock);
        if (other) {
            destroy_host(np);
            p = other;
        } else {
            p = np;
        }
    }
    kzmt_atomic_add(1, &p->lu_count);
    unhook_devices(p);
    return vmk_scsi_add_device(p->host, 0, tid, lun);
}

void kzmt_port_scsi_lu_hidden(void *lu, u32 tid, u32 lun) {
    port_host *p = lookup(tid);
    if (!p)
        return;
    vmk_scsi_device *d = vmk_scsi_device_lookup(p->host, 0, tid, lun);
    if (!d)
        return;
    zamtrel_spin_lock_irqsave(&p->lock);
    d->hostdata = nullptr;
    zamtrel_spin_unlock_irqrestore(&p->lock);
    const kzmt_storage_frontend_ops *ops = fe();
    if (ops && ops->lu_set_port_lu)
        ops->lu_set_port_lu(lu, nullptr);
    vmk_scsi_device_put(d);
}

void kzmt_port_scsi_lu_gone(void *lu, u32 tid, u32 lun) {
    (void)lu;
    port_host *p = lookup(tid);
    if (!p)
        return;
    vmk_scsi_device *d = vmk_scsi_device_lookup(p->host, 0, tid, lun);
    if (d) {
        vmk_scsi_remove_device(d);
        vmk_scsi_device_put(d);
    }
    if (kzmt_atomic_sub(1, &p->lu_count) != 0) {
        unhook_devices(p);
        return;
    }
    zamtrel_spin_lock(&g_hosts_lock);
    p->prev->next = p->next;
    p->next->prev = p->prev;
    p->next = p->prev = p;
    zamtrel_spin_unlock(&g_hosts_lock);
    destroy_host(p);
}

void kzmt_port_scsi_cmd_completor(kzmt_port_cmd *cmd, u64 bytes, u32 status, s32 error) {
    vmk_scsi_host *h = cmd->device->host;
    if (!registered(h))
        return;
    port_host *p = priv_of(h);
    zamtrel_spin_lock_irqsave(&p->lock);
    if (!cmd->host_scribble) {
        zamtrel_spin_unlock_irqrestore(&p->lock);
        return;
    }
    cmd->host_scribble = nullptr;
    cmd->result = status;
    u32 host_byte = KZMT_DID_OK;
    if (error == -EAGAIN) {
        host_byte = KZMT_DID_TIME_OUT;
    } else if (error) {
        host_byte = KZMT_DID_NO_CONNECT;
    } else if (status == 2) {
        const u8 *s = cmd->sense_buffer;
        if ((s[0] & 0x7f) == 0x70)
            host_byte = (s[2] & 0x0f) == 0x04 ? KZMT_DID_BAD_TARGET : KZMT_DID_TIME_OUT;
        else
            host_byte = KZMT_DID_NO_CONNECT;
    }
    zamtrel_spin_unlock_irqrestore(&p->lock);
    cmd->result |= host_byte << 16;
    if (bytes) {
        u32 base = cmd->resid ? cmd->resid : cmd->request_bufflen;
        cmd->resid = static_cast<u32>(base - bytes);
    }
    if (error == -ENOMEM)
        return;
    cmd->scsi_done(cmd);
}

namespace {
bool check_sg(kzmt_port_cmd *cmd) {
    if (!cmd->sg) {
        kzmt_print(KZMT_ERR "SCSI opcode %02x has no SG list", cmd->cmnd[0]);
        return false;
    }
    if (cmd->sg->num_elems == 0)
        kzmt_print(KZMT_ERR "SCSI opcode %02x has an SG list with no elements", cmd->cmnd[0]);
    return true;
}
}  // namespace

int kzmt_port_scsi_cmd_copy_to_sg(kzmt_port_cmd *cmd, const void *buf, u32 length) {
    if (!check_sg(cmd))
        return -EIO;
    return vmk_SgCopyTo(cmd->sg, buf, length) == VMK_OK ? 0 : -EIO;
}

int kzmt_port_scsi_cmd_copy_from_sg(kzmt_port_cmd *cmd, void *buf, u32 length) {
    if (!check_sg(cmd))
        return -EIO;
    return vmk_SgCopyFrom(buf, cmd->sg, length) == VMK_OK ? 0 : -EIO;
}

int kzmt_port_scsi_cmd_map_sgl(kzmt_port_cmd *cmd, kzmt_sgl *sgl) {
    if (!cmd->sg)
        return -EINVAL;
    kzmt_dma_seg segs[16];
    u32 i = 0;
    while (i < cmd->sg->num_elems) {
        u32 n = 0;
        for (; n < 16 && i < cmd->sg->num_elems; n++, i++) {
            segs[n].addr = cmd->sg->elem[i].addr;
            segs[n].len = cmd->sg->elem[i].length;
        }
        int rc = kzmt_sgl_map_scatter(sgl, segs, n, nullptr);
        if (rc)
            return rc;
    }
    return 0;
}

void kzmt_port_scsi_cmd_get_sense_buffer(kzmt_port_cmd *cmd, u8 **buf, u32 *length) {
    if (buf)
        *buf = cmd->sense_buffer;
    if (length)
        *length = KZMT_PORT_SENSE_BYTES;
}

void kzmt_port_scsi_cmd_tweak_inq_response(kzmt_port_cmd *, void *, const u8 *, u8 *, u32) {}

const u8 *kzmt_port_scsi_cmd_cdb(kzmt_port_cmd *cmd) { return cmd->cmnd; }
u32 kzmt_port_scsi_cmd_data_length(kzmt_port_cmd *cmd) { return cmd->request_bufflen; }

u32 kzmt_port_scsi_cmd_data_direction(kzmt_port_cmd *cmd) {
    switch (cmd->data_direction) {
    case VMK_SCSI_DIR_TO_DEVICE:
        return KZMT_PORT_DIR_TO_DEVICE;
    case VMK_SCSI_DIR_FROM_DEVICE:
        return KZMT_PORT_DIR_FROM_DEVICE;
    default:
        return KZMT_PORT_DIR_NONE;
    }
}

int kzmt_register_blkdev_pre_init(void) { return 0; }
void kzmt_disk_stat_read_update(void *, u64, u64) {}
void kzmt_disk_stat_write_update(void *, u64, u64) {}
void kzmt_mark_lock_pending(void *) {}
void kzmt_unmark_lock_pending(void *) {}
