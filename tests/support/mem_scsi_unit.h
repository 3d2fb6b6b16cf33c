// A memory-backed SCSI disk on the host's mid-layer, for testing the
// exports without the driver: one host with one device (target id, LUN 0)
// that answers the disk commands the exports send from an in-memory image,
// and error-handler entries that a test can watch. With hold() set, media
// commands are parked until release() or an abort or reset ends them.
#ifndef ZMT_TESTS_SUPPORT_MEM_SCSI_UNIT_H
#define ZMT_TESTS_SUPPORT_MEM_SCSI_UNIT_H

#include <vmk/scsi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace zmt_test {

class mem_scsi_unit {
public:
    mem_scsi_unit(uint32_t target_id, uint64_t blocks, uint32_t block_size = 512,
                  bool provisioning = true)
        : id_(target_id), blocks_(blocks), bs_(block_size), prov_(provisioning),
          image_(blocks * block_size), mapped_(blocks, 0) {
        tmpl_.name = "memunit";
        tmpl_.queuecommand = &mem_scsi_unit::queuecommand;
        tmpl_.eh_abort_handler = &mem_scsi_unit::abort;
        tmpl_.eh_device_reset_handler = &mem_scsi_unit::reset;
        tmpl_.eh_bus_reset_handler = &mem_scsi_unit::reset;
        tmpl_.eh_host_reset_handler = &mem_scsi_unit::reset;
        tmpl_.can_queue = 64;
        host_ = vmk_scsi_host_alloc(&tmpl_, sizeof(mem_scsi_unit *));
        *static_cast<mem_scsi_unit **>(host_->hostdata) = this;
        host_->max_id = 64;
        host_->max_lun = 1;
        vmk_scsi_add_host(host_, nullptr);
        vmk_scsi_add_device(host_, 0, id_, 0);
    }
    ~mem_scsi_unit() {
        release();
        vmk_scsi_device *d = vmk_scsi_device_lookup(host_, 0, id_, 0);
        if (d) {
            vmk_scsi_remove_device(d);
            vmk_scsi_device_put(d);
        }
        vmk_scsi_remove_host(host_);
        vmk_scsi_host_put(host_);
    }

    uint8_t *image() { return image_.data(); }
    // The host's transfer limit in 512-byte sectors (0: none).
    void set_max_sectors(uint16_t n) { tmpl_.max_sectors = n; }
    uint64_t blocks() const { return blocks_; }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(lock_);
        hold_ = on;
    }
    size_t held() {
        std::lock_guard<std::mutex> g(lock_);
        return held_.size();
    }
    // Runs every parked command.
    void release() {
        std::deque<vmk_scsi_cmnd *> list;
        {
            std::lock_guard<std::mutex> g(lock_);
            hold_ = false;
            list.swap(held_);
        }
        for (vmk_scsi_cmnd *c : list)
            run(c);
    }
    std::atomic<int> aborts{0};
    std::atomic<int> resets{0};
    // Set: aborts and resets answer FAILED and end nothing.
    std::atomic<bool> refuse_eh{false};
    std::atomic<int> commands{0};

private:
    static mem_scsi_unit *of(vmk_scsi_cmnd *c) {
        return *static_cast<mem_scsi_unit **>(c->device->host->hostdata);
    }
    static int queuecommand(vmk_scsi_cmnd *c, vmk_scsi_done_fn done) {
        c->scsi_done = done;
        mem_scsi_unit *u = of(c);
        u->commands++;
        uint8_t op = c->cmnd[0];
        bool media = op == 0x88 || op == 0x8a || op == 0x28 || op == 0x2a;
        {
            std::lock_guard<std::mutex> g(u->lock_);
            if (media && u->hold_) {
                u->held_.push_back(c);
                return 0;
            }
        }
        u->run(c);
        return 0;
    }
    // Ends a parked command with host byte 3 (aborted before it ran).
    static int abort(vmk_scsi_cmnd *c) {
        mem_scsi_unit *u = of(c);
        u->aborts++;
        if (u->refuse_eh)
            return VMK_SCSI_EH_FAILED;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(u->lock_);
            for (auto it = u->held_.begin(); it != u->held_.end(); ++it)
                if (*it == c) {
                    u->held_.erase(it);
                    found = true;
                    break;
                }
        }
        if (found) {
            c->result = VMK_DID_TIME_OUT << 16;
            c->scsi_done(c);
        }
        return VMK_SCSI_EH_SUCCESS;
    }
    static int reset(vmk_scsi_cmnd *c) {
        mem_scsi_unit *u = of(c);
        u->resets++;
        if (u->refuse_eh)
            return VMK_SCSI_EH_FAILED;
        std::deque<vmk_scsi_cmnd *> list;
        {
            std::lock_guard<std::mutex> g(u->lock_);
            list.swap(u->held_);
        }
        for (vmk_scsi_cmnd *h : list) {
            h->result = VMK_DID_TIME_OUT << 16;
            h->scsi_done(h);
        }
        return VMK_SCSI_EH_SUCCESS;
    }

    static uint64_t be(const uint8_t *p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 8) | p[i];
        return v;
    }
    static void put_be(uint8_t *p, uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--, v >>= 8)
            p[i] = static_cast<uint8_t>(v);
    }
    void check(vmk_scsi_cmnd *c, uint8_t key, uint8_t asc) {
        c->result = 2;
        memset(c->sense_buffer, 0, 18);
        c->sense_buffer[0] = 0x70;
        c->sense_buffer[2] = key;
        c->sense_buffer[7] = 10;
        c->sense_buffer[12] = asc;
    }
    void data_in(vmk_scsi_cmnd *c, const uint8_t *p, uint32_t n, uint32_t alloc) {
        if (n > alloc)
            n = alloc;
        if (n > c->request_bufflen)
            n = c->request_bufflen;
        vmk_SgCopyTo(c->sg, p, n);
        c->resid = c->request_bufflen - n;
    }
    void run(vmk_scsi_cmnd *c) {
        const uint8_t *cdb = c->cmnd;
        c->result = 0;
        uint8_t buf[512] = {};
        switch (cdb[0]) {
        case 0x00:
            break;
        case 0x12: {
            if (cdb[1] & 1) {
                if (cdb[2] == 0x00) {
                    uint8_t p[] = {0, 0, 0, 5, 0x00, 0x80, 0xb0, 0xb1, 0xb2};
                    data_in(c, p, sizeof p, static_cast<uint32_t>(be(cdb + 3, 2)));
                } else if (cdb[2] == 0x80) {
                    uint8_t p[] = {0, 0x80, 0, 4, 'M', 'E', 'M', '0'};
                    data_in(c, p, sizeof p, static_cast<uint32_t>(be(cdb + 3, 2)));
                } else if (cdb[2] == 0xb0 || cdb[2] == 0xb1) {
                    uint8_t p[64] = {0, cdb[2], 0, 60};
                    if (cdb[2] == 0xb1)
                        p[5] = 1;  // non-rotating
                    else if (prov_)
                        memset(p + 20, 0xff, 8);  // unmap limits
                    data_in(c, p, sizeof p, static_cast<uint32_t>(be(cdb + 3, 2)));
                } else if (cdb[2] == 0xb2) {
                    uint8_t p[8] = {0, 0xb2, 0, 4, 0, static_cast<uint8_t>(prov_ ? 0x80 : 0), 0, 0};
                    data_in(c, p, sizeof p, static_cast<uint32_t>(be(cdb + 3, 2)));
                } else {
                    check(c, 5, 0x24);
                }
                break;
            }
            uint8_t p[36] = {0, 0, 5, 2, 31, 0, 0, 2};
            memcpy(p + 8, "MEMORY  MEMORY DISK     0001", 28);
            data_in(c, p, 36, static_cast<uint32_t>(be(cdb + 3, 2)));
            break;
        }
        case 0x25:
            put_be(buf, blocks_ - 1 > 0xffffffffull ? 0xffffffffull : blocks_ - 1, 4);
            put_be(buf + 4, bs_, 4);
            data_in(c, buf, 8, 8);
            break;
        case 0x9e:
            if (cdb[1] == 0x10) {
                put_be(buf, blocks_ - 1, 8);
                put_be(buf + 8, bs_, 4);
                buf[14] = prov_ ? 0x80 : 0;
                data_in(c, buf, 16, static_cast<uint32_t>(be(cdb + 10, 4)));  // as the driver answers
            } else if (cdb[1] == 0x12 && prov_) {
                lba_status(c);
            } else {
                check(c, 5, 0x20);
            }
            break;
        case 0xa0:
            put_be(buf, 8, 4);
            data_in(c, buf, 16, static_cast<uint32_t>(be(cdb + 6, 4)));
            break;
        case 0x28: case 0x2a: case 0x88: case 0x8a: {
            bool sixteen = cdb[0] >= 0x88;
            uint64_t lba = sixteen ? be(cdb + 2, 8) : be(cdb + 2, 4);
            uint64_t n = sixteen ? be(cdb + 10, 4) : be(cdb + 7, 2);
            if (lba + n > blocks_ || lba + n < lba) {
                check(c, 5, 0x21);
                break;
            }
            uint64_t bytes = n * bs_;
            if (bytes > c->request_bufflen) {
                check(c, 5, 0x24);
                break;
            }
            std::lock_guard<std::mutex> g(image_lock_);
            if (cdb[0] & 2) {
                vmk_SgCopyFrom(image_.data() + lba * bs_, c->sg, bytes);
                for (uint64_t i = 0; i < n; i++)
                    mapped_[lba + i] = 1;
            } else {
                vmk_SgCopyTo(c->sg, image_.data() + lba * bs_, bytes);
            }
            c->resid = c->request_bufflen - static_cast<uint32_t>(bytes);
            break;
        }
        case 0x42: {
            if (!prov_) {
                check(c, 5, 0x20);
                break;
            }
            uint32_t len = static_cast<uint32_t>(be(cdb + 7, 2));
            std::vector<uint8_t> p(len);
            if (len < 8 || vmk_SgCopyFrom(p.data(), c->sg, len) != VMK_OK) {
                check(c, 5, 0x1a);
                break;
            }
            std::lock_guard<std::mutex> g(image_lock_);
            for (uint32_t off = 8; off + 16 <= len; off += 16) {
                uint64_t lba = be(&p[off], 8), n = be(&p[off + 8], 4);
                if (lba + n > blocks_) {
                    check(c, 5, 0x21);
                    break;
                }
                memset(image_.data() + lba * bs_, 0, n * bs_);
                for (uint64_t i = 0; i < n; i++)
                    mapped_[lba + i] = 0;
            }
            break;
        }
        default:
            check(c, 5, 0x20);
            break;
        }
        c->scsi_done(c);
    }
    void lba_status(vmk_scsi_cmnd *c) {
        uint64_t lba = be(c->cmnd + 2, 8);
        uint32_t alloc = static_cast<uint32_t>(be(c->cmnd + 10, 4));
        if (lba >= blocks_) {
            check(c, 5, 0x21);
            return;
        }
        std::vector<uint8_t> out(8);
        std::lock_guard<std::mutex> g(image_lock_);
        uint32_t runs = 0;
        for (uint64_t a = lba; a < blocks_;) {
            uint64_t b = a;
            while (b < blocks_ && mapped_[b] == mapped_[a] && b - a < 0xffffffffull)
                b++;
            size_t at = out.size();
            out.resize(at + 16);
            put_be(&out[at], a, 8);
            put_be(&out[at + 8], b - a, 4);
            out[at + 12] = mapped_[a] ? 0 : 1;
            runs++;
            a = b;
        }
        put_be(out.data(), runs * 16 + 4, 4);
        data_in(c, out.data(), static_cast<uint32_t>(out.size()), alloc);
    }

    uint32_t id_;
    uint64_t blocks_;
    uint32_t bs_;
    bool prov_;
    vmk_scsi_host_template tmpl_{};
    vmk_scsi_host *host_ = nullptr;
    std::mutex lock_;
    bool hold_ = false;
    std::deque<vmk_scsi_cmnd *> held_;
    std::mutex image_lock_;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> mapped_;
};

}  // namespace zmt_test

#endif
