// A temporary system root and small control devices served in the test
// process, for the library's lifecycle tests.
//
// test_root is the shared sysroot (ZMT_SYSROOT points at a fresh directory
// for the test's lifetime). test_ctldev serves "<root>/dev/zmc<N>" with the
// shared ctl_server and a canned driver: it answers the channel count, the
// interface version (when it has one) and IDENTIFY; every other command gets
// -ENOTTY. Each command word seen is recorded.
#ifndef TESTS_SRC_LIB_CTLDEV_FIXTURE_H
#define TESTS_SRC_LIB_CTLDEV_FIXTURE_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zamtrel/zmt_ioctl.h>

#include "support/ctl_server.h"

namespace zmt_test {

using test_root = sysroot;

class test_ctldev {
public:
    struct version {
        bool present;
        uint32_t major;
        uint32_t minor;
    };

    test_ctldev(const test_root& root, unsigned index, version v)
        : version_(v), server_(root.device(index), [this](uint32_t cmd, void* arg) {
              return answer(cmd, arg);
          })
    {
    }

    std::vector<uint32_t> commands() const { return server_.commands(); }
    unsigned opens() const { return server_.opens(); }

private:
    int32_t answer(uint32_t cmd, void* arg) const
    {
        switch (cmd) {
        case ZAMTREL_IOCTL_GET_CHANNEL_COUNT: {
            const uint32_t one = 1;
            std::memcpy(arg, &one, sizeof(one));
            return 0;
        }
        case ZAMTREL_IOCTL_GET_API_VERSION: {
            if (!version_.present)
                return -ENOTTY;
            zamtrel_ioctl_api_version v{};
            v.major = version_.major;
            v.minor = version_.minor;
            std::memcpy(arg, &v, sizeof(v));
            return 0;
        }
        case ZAMTREL_IOCTL_IDENTIFY: {
            zamtrel_ioctl_identify id{};
            id.kind = 2;
            id.api_major = version_.major;
            id.api_minor = version_.minor;
            std::memcpy(arg, &id, sizeof(id));
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }

    version version_;
    ctl_server server_;  // last: its threads stop before version_ goes
};

}  // namespace zmt_test

#endif
