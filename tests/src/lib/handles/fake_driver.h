// A fake control-device driver for the client tests: channel count, API
// version, IDENTIFY, geometry and the configuration table, served through
// zmt_test::ctl_server. Unknown commands answer -ENOTTY.
#ifndef TESTS_SRC_LIB_HANDLES_FAKE_DRIVER_H
#define TESTS_SRC_LIB_HANDLES_FAKE_DRIVER_H

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zamtrel/zmt_ioctl.h>

#include "support/ctl_server.h"

namespace zmt_test {

struct fake_driver {
    uint32_t api_major = 61, api_minor = 3;
    uint32_t identify_kind = ZMT_IDENTIFY_CONTROL_DEVICE;
    int32_t geometry_result = 0;
    std::vector<zamtrel_ioctl_config_get> config;
    // Extra answers by command word, tried before the built-in ones.
    std::map<uint32_t, std::function<int32_t(void*)>> extra;
    std::mutex mu;

    ctl_server::handler handler()
    {
        return [this](uint32_t cmd, void* arg) { return answer(cmd, arg); };
    }

    zamtrel_ioctl_config_get& add_int(const char* name, const char* param, int32_t def, int32_t cur,
                                      bool read_only = false)
    {
        zamtrel_ioctl_config_get& e = add(name, param, ZMT_CONFIG_TYPE_INT, read_only);
        e.default_value.int_value = def;
        e.value.int_value = cur;
        return e;
    }
    zamtrel_ioctl_config_get& add_string(const char* name, const char* param, const char* def,
                                         const char* cur)
    {
        zamtrel_ioctl_config_get& e = add(name, param, ZMT_CONFIG_TYPE_STRING, false);
        std::strncpy(e.default_value.str_value, def, ZMT_CONFIG_VALUE_LEN - 1);
        std::strncpy(e.value.str_value, cur, ZMT_CONFIG_VALUE_LEN - 1);
        return e;
    }
    zamtrel_ioctl_config_get& add_list(const char* name, const char* param)
    {
        return add(name, param, ZMT_CONFIG_TYPE_LIST, false);
    }

    zamtrel_ioctl_config_get& add(const char* name, const char* param, uint32_t type, bool read_only)
    {
        config.emplace_back();
        zamtrel_ioctl_config_get& e = config.back();
        std::memset(&e, 0, sizeof(e));
        std::strncpy(e.name, name, sizeof(e.name) - 1);
        std::strncpy(e.param_name, param, sizeof(e.param_name) - 1);
        e.type = type;
        e.read_only = read_only ? 1 : 0;
        return e;
    }

    zamtrel_ioctl_config_get* find(const char* name)
    {
        for (auto& e : config)
            if (std::strncmp(e.name, name, sizeof(e.name)) == 0)
                return &e;
        return nullptr;
    }

    int32_t answer(uint32_t cmd, void* arg)
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = extra.find(cmd);
        if (it != extra.end())
            return it->second(arg);
        switch (cmd) {
        case ZAMTREL_IOCTL_GET_CHANNEL_COUNT:
            *static_cast<uint32_t*>(arg) = 1;
            return 0;
        case ZAMTREL_IOCTL_GET_API_VERSION: {
            auto* v = static_cast<zamtrel_ioctl_api_version*>(arg);
            v->major = api_major;
            v->minor = api_minor;
            return 0;
        }
        case ZAMTREL_IOCTL_IDENTIFY:
            static_cast<zamtrel_ioctl_identify*>(arg)->kind = identify_kind;
            return 0;
        case ZAMTREL_IOCTL_QUERY_GEOMETRY: {
            if (geometry_result < 0)
                return geometry_result;
            auto* g2 = static_cast<zamtrel_ioctl_geometry*>(arg);
            g2->geometry.leb_count = 100 + g2->channel;
            g2->geometry.banks = 8;
            return 0;
        }
        case ZAMTREL_IOCTL_CONFIG_ENUM_SIZE: {
            auto* p = static_cast<zamtrel_ioctl_config_enum*>(arg);
            p->count = static_cast<uint32_t>(config.size());
            p->size = static_cast<uint32_t>(config.size()) * ZMT_CONFIG_ENUM_STRIDE;
            return 0;
        }
        case ZAMTREL_IOCTL_CONFIG_ENUMERATE: {
            auto* head = static_cast<zamtrel_ioctl_config_enum*>(arg);
            if (head->count != config.size() * ZMT_CONFIG_ENUM_STRIDE)
                return -EINVAL;
            char* out = reinterpret_cast<char*>(head + 1);
            for (auto& e : config) {
                size_t n = std::strlen(e.name) + 1;
                std::memcpy(out, e.name, n);
                out += n;
            }
            return 0;
        }
        case ZAMTREL_IOCTL_CONFIG_GET: {
            auto* e = static_cast<zamtrel_ioctl_config_get*>(arg);
            zamtrel_ioctl_config_get* found = find(e->name);
            if (found == nullptr)
                return -EINVAL;
            *e = *found;
            return 0;
        }
        case ZAMTREL_IOCTL_CONFIG_SET: {
            auto* s = static_cast<zamtrel_ioctl_config_set*>(arg);
            zamtrel_ioctl_config_get* found = find(s->name);
            if (found == nullptr)
                return -EINVAL;
            if (found->read_only)
                return -EPERM;
            std::memcpy(&found->value, &s->value, sizeof(found->value));
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }
};

}  // namespace zmt_test

#endif
