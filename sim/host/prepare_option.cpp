// "--prepare": once the module is loaded, every card's control device is
// taken to an attached device, the way an administrator would do it: an
// attach already running (the automatic one) is waited for; a card that
// cannot attach because it was never formatted is formatted with its
// default figures first, then attached. Each format carries a newly
// generated UUID, or the one "--format-uuid" gives.
//
// "--prepare-plan": as --prepare, but the format request is the one that
// zmt-format's default plan sends (the log kind, fast-rescan level and size
// mode it sets), so that the driver's own time for it is the lower bound of
// the utilities' format.
#include "host_options.h"

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <uuid/uuid.h>

namespace {

bool g_prepare = false;
bool g_uuid_given = false;
uuid_t g_uuid;
bool g_plan_request = false;

// The answer of one command: 0, or the driver's negative code.
int call(int fd, unsigned long cmd, void *arg)
{
    return shell_dev_ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

bool attached(int fd)
{
    uint32_t ready = 0;
    return call(fd, ZAMTREL_IOCTL_QUERY_ATTACH_STATE, &ready) == 0;
}

// Formats the card with the default capacity of its default sector size.
int format(int fd, const std::string &name)
{
    zamtrel_ioctl_format_defaults d{};
    int rc = call(fd, ZAMTREL_IOCTL_FORMAT_DEFAULTS, &d);
    if (rc)
        return rc;
    zamtrel_ioctl_format q{};
    q.sector_size = d.sector_size;
    q.sector_count = d.factory_bytes / d.sector_size;
    static_assert(sizeof q.uuid == sizeof(uuid_t));
    if (g_uuid_given)
        uuid_copy(q.uuid, g_uuid);
    else
        uuid_generate(q.uuid);
    if (g_plan_request) {
        q.target = 1;
        q.fast_rescan = 1;
        q.size_mode = 1;
    }
    fprintf(stderr, "zmt-sim: %s: formatting %llu sectors of %u bytes\n", name.c_str(),
            (unsigned long long)q.sector_count, q.sector_size);
    rc = call(fd, ZAMTREL_IOCTL_FORMAT, &q);
    if (rc)
        return rc;
    // The format runs in the driver's format thread: the channel has a
    // client until it ends, and its result is the format's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    for (;;) {
        zamtrel_ioctl_device_state st{};
        rc = call(fd, ZAMTREL_IOCTL_QUERY_DEVICE_STATE, &st);
        if (rc)
            return rc;
        if (st.client_kind == 0)
            return st.format_result;
        if (std::chrono::steady_clock::now() > deadline)
            return -ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Takes one card to an attached device: 0, or the last failure.
int prepare(const std::string &node)
{
    const std::string name = std::filesystem::path(node).filename().string();
    int fd = shell_dev_open(node.c_str());
    if (fd < 0) {
        fprintf(stderr, "zmt-sim: %s: cannot open: %s\n", name.c_str(), strerror(errno));
        return -errno;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    bool formatted = false;
    auto format_started = std::chrono::steady_clock::now();
    int rc = 0;
    for (;;) {
        // An attach already running holds the channel: this one waits for
        // it and then finds the device there.
        uint32_t flags = 1;   // expose
        rc = call(fd, ZAMTREL_IOCTL_ATTACH, &flags);
        if (rc == 0 || attached(fd)) {
            rc = 0;
            break;
        }
        if (rc == -EINVAL && !formatted) {
            rc = format(fd, name);
            if (rc) {
                fprintf(stderr, "zmt-sim: %s: format failed: %s\n", name.c_str(), strerror(-rc));
                break;
            }
            formatted = true;
            format_started = std::chrono::steady_clock::now();
            continue;
        }
        // The format runs in its own thread: until it has written the
        // card's first LEB map the card refuses attaches as unformatted,
        // then as busy until the format ends.
        const bool formatting = formatted && rc == -EINVAL &&
                                std::chrono::steady_clock::now() < format_started + std::chrono::minutes(2);
        if ((rc != -EBUSY && !formatting) || std::chrono::steady_clock::now() > deadline)
            break;
        // A format (or another client) still holds the channel.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rc)
        fprintf(stderr, "zmt-sim: %s: attach failed: %s\n", name.c_str(), strerror(-rc));
    else
        fprintf(stderr, "zmt-sim: %s: attached\n", name.c_str());
    shell_dev_close(fd);
    return rc;
}

bool prepare_all(std::string *error)
{
    if (!g_prepare)
        return true;
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(shell_path("/dev"), ec))
        if (e.path().filename().string().rfind("zmc", 0) == 0)
            nodes.push_back("/dev/" + e.path().filename().string());
    int failed = 0;
    for (const std::string &n : nodes)
        if (prepare(n))
            failed++;
    if (failed)
        *error = std::to_string(failed) + " card(s) could not be attached";
    return failed == 0;
}

const zmt_sim::option_registrar prepare_option(
    {"--prepare", false, "      format every card that has never been formatted and attach every card",
     [](const std::string &, std::string *) {
         g_prepare = true;
         return true;
     }},
    {nullptr, nullptr, prepare_all});

const zmt_sim::option_registrar format_uuid_option(
    {"--format-uuid", true, "UUID  the UUID a --prepare format gives its card (else a new one each)",
     [](const std::string &v, std::string *error) {
         if (uuid_parse(v.c_str(), g_uuid) != 0) {
             *error = "not a UUID: '" + v + "'";
             return false;
         }
         g_uuid_given = true;
         return true;
     }});

const zmt_sim::option_registrar prepare_plan_option(
    {"--prepare-plan", false, "      as --prepare, formatting with the request of zmt-format's default plan",
     [](const std::string &, std::string *) {
         g_prepare = g_plan_request = true;
         return true;
     }});

}  // namespace
