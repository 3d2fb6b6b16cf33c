// A control device served by the host's own misc-device server (sim/vmk),
// for tests that take the road the utilities take: the shell's socket
// transport, the host's per-request credential check, and user copies
// that the caller answers from its own memory over its connection.
//
// host_ctl_device registers "zmc<N>" under a root and answers each ioctl the
// way a driver does: it copies the record in as the command word's direction
// and size say (plus, for commands with a data area behind the record, the
// bytes that `extra` names from the record's head), hands the kernel copy to
// the test's handler, and copies the record back out for commands that
// return data. A failed copy answers -EFAULT.
#ifndef ZMT_TESTS_SUPPORT_HOST_CTL_DEVICE_H
#define ZMT_TESTS_SUPPORT_HOST_CTL_DEVICE_H

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vmk/chardev.h>
#include <vmk/usercopy.h>
#include <zamtrel/zmt_ioctl.h>

namespace zmt_test {

class host_ctl_device {
public:
    // Answers one ioctl on the kernel copy of its record.
    using handler = std::function<int32_t(uint32_t cmd, void* record)>;
    // Bytes behind the encoded record that the command also carries, read
    // from the record's head (copied in already); 0 for most commands.
    using extent = std::function<size_t(uint32_t cmd, const void* head)>;

    host_ctl_device(const std::string& root, unsigned index, handler h, extent extra = {})
        : name_("zmc" + std::to_string(index)), handler_(std::move(h)), extra_(std::move(extra))
    {
        node_.misc = miscdevice{MISC_DYNAMIC_MINOR, name_.c_str(), &fops, nullptr, 0};
        node_.owner = this;
        vmk::set_system_root(root);
        registered_ = misc_register(&node_.misc);
    }
    ~host_ctl_device()
    {
        if (registered_ == 0)
            misc_deregister(&node_.misc);
    }
    host_ctl_device(const host_ctl_device&) = delete;
    host_ctl_device& operator=(const host_ctl_device&) = delete;

    // 0 once the device is served.
    int registered() const { return registered_; }

private:
    struct node {
        miscdevice misc;  // first: the host hands the driver this address
        host_ctl_device* owner;
    };

    static long ioctl(file* f, unsigned int cmd, unsigned long arg)
    {
        const host_ctl_device* self = reinterpret_cast<node*>(f->private_data)->owner;
        void* user = reinterpret_cast<void*>(arg);
        const uint32_t dir = ZMT_IOC_DIR(cmd);
        size_t size = ZMT_IOC_SIZE(cmd);
        std::vector<uint8_t> record(size);
        if ((dir & ZMT_IOC_WRITE) && size && copy_from_user(record.data(), user, size))
            return -EFAULT;
        const size_t more = self->extra_ ? self->extra_(cmd, record.data()) : 0;
        if (more) {
            record.resize(size + more);
            if (copy_from_user(record.data() + size, static_cast<uint8_t*>(user) + size, more))
                return -EFAULT;
            size += more;
        }
        const int32_t r = self->handler_(cmd, record.data());
        if (r >= 0 && ((dir & ZMT_IOC_READ) || more) && size && copy_to_user(user, record.data(), size))
            return -EFAULT;
        return r;
    }

    static constexpr file_operations fops = {nullptr, nullptr, ioctl, nullptr, nullptr};

    std::string name_;
    handler handler_;
    extent extra_;
    node node_{};
    int registered_ = -1;
};

}  // namespace zmt_test

#endif
