// Control devices of cards the driver brought up, reached from separate
// processes over the host's device nodes the way the library reaches them:
// the nodes appear per card, the identity commands answer, the ioctl lock
// belongs to the process that took it, and a card removed under an open
// file fails that file's requests instead of serving a freed device.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>

#include "src/kernel/board/bringup_fixture.h"
#include "support/client_process.h"
#include "channel/zmt_req_engine.h"
#include "control/zmt_control.h"
#include "kzmt_config.h"

namespace {

using zmt_test::bringup_fixture;

class ControlDevice : public bringup_fixture {
protected:
    // Runs body in a client process with the system root set; its exit
    // code (0 = every check held, else the number of the failed one).
    int in_child(const std::function<int()> &body, pid_t *pid = nullptr)
    {
        const std::string sysroot = root();
        return zmt_test::run_client(
            [&] {
                ::setenv("ZMT_SYSROOT", sysroot.c_str(), 1);
                return body();
            },
            pid);
    }
    // A client executable beside the test, with the system root set.
    std::unique_ptr<zmt_test::spawned_process> spawn_client(const char *role, const char *node)
    {
        return std::make_unique<zmt_test::spawned_process>(
            std::vector<std::string>{ZMT_CONTROL_CLIENT_HELPER, role, node},
            std::vector<std::string>{"ZMT_SYSROOT=" + root()});
    }
    bool node_exists(const char *name) const
    {
        struct stat st;
        return ::stat((root() + "/dev/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
};

// errno of a failed request, 0 on success.
int call(int fd, u32 cmd, void *rec)
{
    return shell_dev_ioctl(fd, cmd, rec) < 0 ? errno : 0;
}

int api_and_identity(const char *node)
{
    int fd = shell_dev_open(node);
    if (fd < 0)
        return 10;
    zamtrel_ioctl_api_version v{};
    if (call(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v) || v.major != 61 || v.minor != 3)
        return 11;
    zamtrel_ioctl_identify id;
    std::memset(&id, 0x5A, sizeof id);
    if (call(fd, ZAMTREL_IOCTL_IDENTIFY, &id) || id.kind != 2 || id.api_major != 61 || id.api_minor != 3)
        return 12;
    if (std::strcmp(id.card_name, node + 5) != 0)
        return 13;
    if (id.reserved0 != 0x5A5A5A5Au || id.reserved74[0] != 0x5A || id.reserved74[5] != 0x5A)
        return 14;
    // Only the build string and its NUL are written.
    zamtrel_ioctl_build_string b;
    std::memset(&b, 0x7E, sizeof b);
    if (call(fd, ZAMTREL_IOCTL_GET_BUILD_STRING, &b))
        return 15;
    size_t n = strnlen(b.text, sizeof b.text);
    if (n == 0 || n + 1 >= sizeof b.text || std::strstr(b.text, " ostrel@") == nullptr ||
        static_cast<u8>(b.text[n + 1]) != 0x7E || static_cast<u8>(b.text[sizeof b.text - 1]) != 0x7E)
        return 16;
    u32 count = 0;
    if (call(fd, ZAMTREL_IOCTL_GET_CHANNEL_COUNT, &count) || count != 1)
        return 17;
    zamtrel_ioctl_driver_version dv{};
    if (call(fd, ZAMTREL_IOCTL_GET_DRIVER_VERSION, &dv) || dv.mode != ZMT_DRIVER_MODE_NORMAL ||
        dv.api_major != 61 || std::strcmp(dv.build_string, b.text) != 0)
        return 18;
    zamtrel_ioctl_firmware_version fw{};
    if (call(fd, ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION, &fw) || fw.lowest_supported != 0x70040du ||
        fw.highest_supported != 0x700800u || fw.lowest_revision != 109322u)
        return 19;
    // A number no one defined is unknown.
    u32 junk = 0;
    if (call(fd, 0x40046800u, &junk) != ENOTTY)
        return 20;
    shell_dev_close(fd);
    return 0;
}

TEST_F(ControlDevice, EachCardGetsItsNodeAndAnswersFromAnotherProcess)
{
    slot &a = plug(small());
    slot &b = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    ASSERT_NE(dev_of(a), nullptr) << host_log();
    ASSERT_NE(dev_of(b), nullptr) << host_log();
    EXPECT_TRUE(node_exists("zmc0"));
    EXPECT_TRUE(node_exists("zmc1"));
    EXPECT_EQ(in_child([] { return api_and_identity("/dev/zmc0"); }), 0);
    EXPECT_EQ(in_child([] { return api_and_identity("/dev/zmc1"); }), 0);
    // Both at once from one process.
    EXPECT_EQ(in_child([] {
                  int f0 = shell_dev_open("/dev/zmc0"), f1 = shell_dev_open("/dev/zmc1");
                  zamtrel_ioctl_identify i0{}, i1{};
                  if (f0 < 0 || f1 < 0 || call(f0, ZAMTREL_IOCTL_IDENTIFY, &i0) || call(f1, ZAMTREL_IOCTL_IDENTIFY, &i1))
                      return 1;
                  return std::strcmp(i0.card_name, "zmc0") == 0 && std::strcmp(i1.card_name, "zmc1") == 0 ? 0 : 2;
              }),
              0);
    unplug(b);
    EXPECT_FALSE(node_exists("zmc1"));
    EXPECT_TRUE(node_exists("zmc0"));
    EXPECT_EQ(unload().leaked_allocations, 0u);
    EXPECT_FALSE(node_exists("zmc0"));
}

// The NAND identification the card's channel read at set-up, and the
// management controller's versions, which are absent while its link is
// down: a zeroed record with neither set present.
TEST_F(ControlDevice, NandIdAndManagementControllerVersions)
{
    card::Settings s = small();
    s.nand_id = {0x2c, 0x88, 0x04, 0x4b, 0xa9, 0x11, 0x22, 0x33};
    plug(s);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    const std::array<u8, 8> want = s.nand_id;
    EXPECT_EQ(in_child([&] {
                  int fd = shell_dev_open("/dev/zmc0");
                  if (fd < 0)
                      return 1;
                  zamtrel_ioctl_nand_id id;
                  std::memset(&id, 0x5A, sizeof id);
                  if (call(fd, ZAMTREL_IOCTL_QUERY_NAND_ID, &id))
                      return 2;
                  if (id.manufacturer != want[0] || id.device_id != want[1])
                      return 3;
                  if (std::memcmp(id.id, want.data(), sizeof id.id) != 0)
                      return 4;
                  if (id.reserved13[0] || id.reserved13[1] || id.reserved13[2])
                      return 5;
                  zamtrel_ioctl_smp_version v;
                  std::memset(&v, 0x5A, sizeof v);
                  if (call(fd, ZAMTREL_IOCTL_QUERY_SMP_VERSION, &v))
                      return 6;
                  const u8 *b = reinterpret_cast<const u8 *>(&v);
                  for (size_t i = 0; i < sizeof v; i++)
                      if (b[i])
                          return 7;
                  shell_dev_close(fd);
                  return 0;
              }),
              0);
    EXPECT_EQ(unload().leaked_allocations, 0u);
}

int lock_call(int fd, u32 op, u32 written, u32 *owner)
{
    zamtrel_ioctl_lock l{op, written};
    int e = call(fd, ZAMTREL_IOCTL_LOCK, &l);
    *owner = l.pid;
    return e;
}

TEST_F(ControlDevice, LockAcrossProcesses)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(a);
    ASSERT_NE(d, nullptr) << host_log();

    // The first process takes the lock claiming to be pid 1, and leaves.
    pid_t holder = -1;
    EXPECT_EQ(in_child(
                  [] {
                      int fd = shell_dev_open("/dev/zmc0");
                      u32 owner = 0;
                      return fd < 0 ? 1 : lock_call(fd, ZMT_LOCK_ACQUIRE, 1, &owner) ? 2 : owner != (u32)getpid() ? 3 : 0;
                  },
                  &holder),
              0);
    EXPECT_EQ(d->ctl_lock_count, 1u);
    EXPECT_EQ(d->ctl_lock_owner, holder);

    // A second process sees the owner, cannot take or release the lock,
    // and is refused what lock mode refuses; clear ends it.
    const u32 h = (u32)holder;
    EXPECT_EQ(in_child([h] {
                  int fd = shell_dev_open("/dev/zmc0");
                  if (fd < 0)
                      return 1;
                  u32 owner = 0;
                  if (lock_call(fd, ZMT_LOCK_QUERY, 0, &owner) != EBUSY || owner != h)
                      return 2;
                  if (lock_call(fd, ZMT_LOCK_ACQUIRE, 0, &owner) != EBUSY || owner != h)
                      return 3;
                  if (lock_call(fd, ZMT_LOCK_RELEASE, h, &owner) != EPERM || owner != h)
                      return 4;
                  zamtrel_ioctl_statistics st{};
                  if (call(fd, ZAMTREL_IOCTL_QUERY_STATISTICS, &st) != EINVAL)
                      return 5;
                  zamtrel_ioctl_api_version v{};
                  if (call(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v) || v.major != 61)
                      return 6;
                  if (lock_call(fd, ZMT_LOCK_CLEAR, 0, &owner) || owner != 0xFFFFFFFFu)
                      return 7;
                  if (lock_call(fd, ZMT_LOCK_QUERY, 0, &owner) || owner != 0xFFFFFFFFu)
                      return 8;
                  // Acquire and release by the same process.
                  if (lock_call(fd, ZMT_LOCK_ACQUIRE, 0, &owner) || owner != (u32)getpid())
                      return 9;
                  if (lock_call(fd, ZMT_LOCK_RELEASE, 0, &owner) || owner != 0xFFFFFFFFu)
                      return 10;
                  return 0;
              }),
              0);
    EXPECT_EQ(d->ctl_lock_count, 0u);
}

// The tunables' table and the info tree, read and changed from another
// process; copies that run past the caller's mapping fail instead of
// reaching beyond it.
int config_and_kinfo()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_config_enum sz{};
    if (call(fd, ZAMTREL_IOCTL_CONFIG_ENUM_SIZE, &sz) || sz.count == 0 || sz.size != sz.count * 81)
        return 2;
    const u32 n = sz.count, list = sz.size;
    std::vector<char> buf(8 + list + 16, '\x7f');
    zamtrel_ioctl_config_enum head{list - 1, 0xABCDu};
    std::memcpy(buf.data(), &head, sizeof head);
    if (call(fd, ZAMTREL_IOCTL_CONFIG_ENUMERATE, buf.data()) != ENOMEM || buf[8] != '\x7f')
        return 3;
    head.count = list;
    std::memcpy(buf.data(), &head, sizeof head);
    if (call(fd, ZAMTREL_IOCTL_CONFIG_ENUMERATE, buf.data()))
        return 4;
    if (std::memcmp(buf.data(), &head, sizeof head) != 0)
        return 5;
    std::vector<std::string> names;
    size_t pos = 8;
    while (names.size() < n && pos < 8 + list && buf[pos]) {
        names.emplace_back(&buf[pos]);
        pos += names.back().size() + 1;
    }
    if (names.size() != n || buf[pos] != '\x7f')  // the final NUL is not delivered
        return 6;

    // The names end exactly where a page the caller cannot touch begins.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    u8 *map = static_cast<u8 *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED || mprotect(map + page, page, PROT_NONE) != 0)
        return 7;
    u8 *short_rec = map + page - 8 - (pos - 8) / 2;
    std::memcpy(short_rec, &head, sizeof head);
    if (call(fd, ZAMTREL_IOCTL_CONFIG_ENUMERATE, short_rec) != EFAULT)
        return 8;
    zamtrel_ioctl_kinfo *short_kinfo = reinterpret_cast<zamtrel_ioctl_kinfo *>(map + page - sizeof(zamtrel_ioctl_kinfo));
    std::memset(short_kinfo, 0, sizeof *short_kinfo);
    short_kinfo->size = 64;  // the list behind the record lies in the forbidden page
    if (call(fd, ZAMTREL_IOCTL_KINFO, short_kinfo) != EFAULT)
        return 9;

    // An integer tunable that may be set: out of range is refused but its
    // tag is kept; in range is stored; the old value goes back.
    zamtrel_ioctl_config_get g;
    bool found = false;
    for (const std::string &name : names) {
        std::memset(&g, 0, sizeof g);
        std::strncpy(g.name, name.c_str(), sizeof g.name - 1);
        if (call(fd, ZAMTREL_IOCTL_CONFIG_GET, &g))
            return 10;
        if ((g.type == 0 || g.type == 1) && !g.read_only && g.max > g.min && g.max < 0x7fffffff) {
            found = true;
            break;
        }
    }
    if (!found)
        return 11;
    const s32 old = g.value.int_value;
    zamtrel_ioctl_config_set set{};
    std::strncpy(set.name, g.name, sizeof set.name - 1);
    set.value.int_value = g.max + 1;
    set.tag = 0x1122334455667788ull;
    if (call(fd, ZAMTREL_IOCTL_CONFIG_SET, &set) != EACCES)
        return 12;
    zamtrel_ioctl_config_get g2{};
    std::memcpy(g2.name, g.name, sizeof g2.name);  // same-size fields; g.name holds its NUL
    if (call(fd, ZAMTREL_IOCTL_CONFIG_GET, &g2) || g2.tag != set.tag || g2.value.int_value != old)
        return 13;
    set.value.int_value = old == g.max ? g.min : old + 1;
    if (call(fd, ZAMTREL_IOCTL_CONFIG_SET, &set))
        return 14;
    if (call(fd, ZAMTREL_IOCTL_CONFIG_GET, &g2) || g2.value.int_value != set.value.int_value)
        return 15;
    set.value.int_value = old;
    if (call(fd, ZAMTREL_IOCTL_CONFIG_SET, &set))
        return 16;
    zamtrel_ioctl_config_get unknown{};
    std::strcpy(unknown.name, "no such tunable");
    unknown.tag = 99;
    if (call(fd, ZAMTREL_IOCTL_CONFIG_GET, &unknown) != ENOTTY || unknown.tag != 99)
        return 17;

    // The info tree: the path list, then one text node.
    std::vector<u8> k(sizeof(zamtrel_ioctl_kinfo) + 65536, 0);
    zamtrel_ioctl_kinfo *rec = reinterpret_cast<zamtrel_ioctl_kinfo *>(k.data());
    if (call(fd, ZAMTREL_IOCTL_KINFO, rec) || rec->size == 0 || rec->type != 5)
        return 18;
    const u32 need = rec->size;
    if (need > 65536)
        return 19;
    rec->size = need;
    if (call(fd, ZAMTREL_IOCTL_KINFO, rec))
        return 20;
    std::string paths(reinterpret_cast<char *>(k.data() + sizeof *rec), need);
    if (paths.find(std::string("zamtrel.version") + '\0') == std::string::npos)
        return 21;
    std::memset(k.data(), 0, k.size());
    std::strcpy(rec->path, "zamtrel.version");
    if (call(fd, ZAMTREL_IOCTL_KINFO, rec) || rec->size == 0 || rec->type != 6 || !(rec->mode & 0x100))
        return 22;
    rec->mode = 0x100;
    rec->size = 4096;
    if (call(fd, ZAMTREL_IOCTL_KINFO, rec))
        return 23;
    if (!std::strstr(reinterpret_cast<char *>(k.data() + sizeof *rec), " ostrel@"))
        return 24;
    std::memset(k.data(), 0, k.size());
    std::strcpy(rec->path, "zamtrel.no_such_node");
    rec->value = 5;
    if (call(fd, ZAMTREL_IOCTL_KINFO, rec) != ENOENT || rec->value != 5)
        return 25;
    munmap(map, 2 * page);
    shell_dev_close(fd);
    return 0;
}

TEST_F(ControlDevice, ConfigurationAndInfoTreeRoundTrips)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    ASSERT_NE(dev_of(a), nullptr) << host_log();
    EXPECT_EQ(in_child(config_and_kinfo), 0);
    EXPECT_TRUE(logged("Cannot find node zamtrel.no_such_node"));
    EXPECT_TRUE(logged("error from info_ioctl_proc -2"));
}

// Register accesses reach only the mapped BAR: an access any byte of which
// lies past its end, or one not aligned to its size, is refused, whatever
// the offset's size.
TEST_F(ControlDevice, RegisterAccessStaysInsideTheBar)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(a);
    ASSERT_NE(d, nullptr) << host_log();
    const u64 len = d->card->bar_len;
    ASSERT_GT(len, 0x10000u);
    const zmt_ctl_caller root{static_cast<s32>(getpid()), 1}, user{static_cast<s32>(getpid()), 0};
    auto access = [&](u32 cmd, u32 offset, u32 width, const zmt_ctl_caller &who, u64 *value = nullptr) {
        zamtrel_ioctl_reg_access r{};
        r.offset = offset;
        r.width = width;
        r.value = value ? *value : 0;
        int rc = zamtrel_control_ioctl(d, cmd, &r, &who);
        if (value)
            *value = r.value;
        return rc;
    };
    u64 v = 0;
    EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_READ, 0x8000 + 0x1208, 2, user, &v), 0);
    EXPECT_EQ(v, brevon_win_read(&d->csr, 0x1208));
    EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_READ, static_cast<u32>(len - 4), 2, user), 0);
    EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_READ, static_cast<u32>(len - 8), 3, user), 0);
    struct Row {
        u32 offset, width;
    } refused[] = {{static_cast<u32>(len - 4), 3}, {static_cast<u32>(len - 2), 2}, {static_cast<u32>(len), 2},
                   {0xFFFFFFFCu, 2}, {0xFFFFFFFCu, 3}, {0, 1}, {0, 4},
                   {0x8000 + 0x1204, 3}, {0x8000 + 0x1202, 2}};
    for (const Row &r : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << r.offset << " width " << r.width);
        EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_READ, r.offset, r.width, user), -EINVAL);
        EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_WRITE, r.offset, r.width, root), -EINVAL);
    }
    // Writes need the caller's privilege.
    u64 scratch = 0x1234;
    EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_WRITE, 0x8000 + 0x94, 2, user, &scratch), -EPERM);
    EXPECT_EQ(access(ZAMTREL_IOCTL_CSR_WRITE, 0x8000 + 0x94, 2, root, &scratch), 0);
}

// The card's PCI Express link and errors, and those of the root port above
// it (the host's plain bridge: 5 GT/s x8, a 25 W slot), asked from another
// process. Each field as the records define it; then errors the card
// recorded; a record that runs into a page the caller cannot touch is
// refused with nothing written; once the card was found off the bus both
// queries are refused.
struct pcie_want {
    const char *what;
    u32 got, want;
};

int pcie_check(const std::vector<pcie_want> &rows, int base)
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].got != rows[i].want) {
            std::fprintf(stderr, "%s: %u, want %u\n", rows[i].what, rows[i].got, rows[i].want);
            return base + static_cast<int>(i);
        }
    return 0;
}

int pcie_link_and_errors(u32 card_errors)
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_pcie_link link;
    std::memset(&link, 0x5A, sizeof link);  // the record is zeroed before it is filled
    if (call(fd, ZAMTREL_IOCTL_QUERY_PCIE_LINK, &link))
        return 2;
    const std::vector<pcie_want> l = {
        {"card bus", link.bus, 1},
        {"card device", link.device, 0},
        {"card function", link.function, 0},
        {"reserved", link.reserved3[12], 0},
        {"card errors", link.link.errors, card_errors},
        {"card maximum speed", link.link.max_speed, 2},
        {"card maximum width", link.link.max_width, 4},
        {"card speed", link.link.speed, 2},
        {"card width", link.link.width, 4},
        {"card slot power", link.link.slot_power_mw, 25000},
        {"bridge found", link.bridge_found, 1},
        {"reserved", link.reserved44, 0},
        {"bridge bus", link.bridge.bus, 0},
        {"bridge device", link.bridge.device, 1},
        {"bridge function", link.bridge.function, 0},
        {"bridge vendor", link.bridge.vendor, 0x1ee0},
        {"bridge device id", link.bridge.device_id, 0x0001},
        {"bridge subsystem vendor", link.bridge.subsystem_vendor, 0},
        {"bridge errors", link.bridge_link.errors, 0},
        {"bridge maximum speed", link.bridge_link.max_speed, 2},
        {"bridge maximum width", link.bridge_link.max_width, 8},
        {"bridge speed", link.bridge_link.speed, 2},
        {"bridge width", link.bridge_link.width, 4},
        {"bridge slot power", link.bridge_link.slot_power_mw, 25000},
    };
    if (int rc = pcie_check(l, 10))
        return rc;
    zamtrel_ioctl_pcie_errors err;
    std::memset(&err, 0x5A, sizeof err);
    if (call(fd, ZAMTREL_IOCTL_QUERY_PCIE_ERRORS, &err))
        return 3;
    const std::vector<pcie_want> e = {
        {"card bus", err.bus, 1},        {"card errors", err.errors, card_errors},
        {"reserved", err.reserved20, 0}, {"bridge errors", err.bridge_errors, 0},
        {"bridge found", err.bridge_found, 1}, {"reserved", err.reserved36, 0},
    };
    if (int rc = pcie_check(e, 50))
        return rc;

    // Records that end in a page the caller cannot touch.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    u8 *map = static_cast<u8 *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED || mprotect(map + page, page, PROT_NONE) != 0)
        return 4;
    const struct {
        u32 cmd;
        size_t size;
    } shorts[] = {{ZAMTREL_IOCTL_QUERY_PCIE_LINK, sizeof link}, {ZAMTREL_IOCTL_QUERY_PCIE_ERRORS, sizeof err}};
    for (const auto &r : shorts) {
        u8 *rec = map + page - r.size / 2;
        std::memset(rec, 0x5A, r.size / 2);
        if (call(fd, r.cmd, rec) != EFAULT)
            return 5;
        for (size_t i = 0; i < r.size / 2; ++i)
            if (rec[i] != 0x5A)
                return 6;
    }
    munmap(map, 2 * page);
    shell_dev_close(fd);
    return 0;
}

int pcie_refused()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_pcie_link link{};
    zamtrel_ioctl_pcie_errors err{};
    if (call(fd, ZAMTREL_IOCTL_QUERY_PCIE_LINK, &link) != ENOTTY)
        return 2;
    if (call(fd, ZAMTREL_IOCTL_QUERY_PCIE_ERRORS, &err) != ENOTTY)
        return 3;
    shell_dev_close(fd);
    return 0;
}

TEST_F(ControlDevice, PcieLinkAndErrorsFromAnotherProcess)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(a);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(in_child([] { return pcie_link_and_errors(0); }), 0);
    // Errors recorded after the driver's reset cleared the old ones:
    // correctable and fatal.
    ASSERT_TRUE(a.card->faults().raise_pcie_errors(0x5));
    EXPECT_EQ(in_child([] { return pcie_link_and_errors(0x5); }), 0);
    EXPECT_FALSE(vmk::log_contains("Unhandled ioctl")) << host_log();
    // The card drops off the bus and the channel engine's check sees it.
    a.card->faults().set_lost_bus(true);
    brevon_check_bus_enumeration(&d->channel);
    ASSERT_EQ(d->channel.bus_enum_check, 0u);
    EXPECT_EQ(in_child(pcie_refused), 0);
}

// Poll answers readable and priority data exactly while the device's event
// word is set, and a waiting poller wakes when it is set.
TEST_F(ControlDevice, PollFollowsTheEventWord)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(a);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(in_child([] {
                  int fd = shell_dev_open("/dev/zmc0");
                  short rev = -1;
                  if (fd < 0 || shell_dev_poll(fd, POLLIN | POLLPRI, 0, &rev) < 0 || rev != 0)
                      return 1;
                  return 0;
              }),
              0);
    auto waiter = spawn_client("poll-waiter", "/dev/zmc0");
    ASSERT_TRUE(waiter->started());
    std::string line;
    ASSERT_TRUE(waiter->read_line(&line));
    ASSERT_EQ(line, "open");
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    d->event_word = 0x4;
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
    zmt_control_poll_wake(d);
    EXPECT_EQ(waiter->wait(), 0);
    EXPECT_EQ(is_nand_device_event_set(d), 1);
    d->event_word = 0;
    EXPECT_EQ(is_nand_device_event_set(d), 0);
}

// Names of the longest length fill the caller's n x 81 bytes exactly: the
// list's final NUL has room in the driver's own buffer and never reaches
// the caller's memory behind the list; a size one short writes nothing.
TEST_F(ControlDevice, EnumerationOfLongestNamesFitsTheCallersBuffer)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(a);
    ASSERT_NE(d, nullptr) << host_log();
    std::string n1(80, 'A'), n2(80, 'B');
    zmt_config_entry rows[2] = {};
    rows[0].name = n1.c_str();
    rows[1].name = n2.c_str();
    zmt_config_entry *saved = config_table;
    u32 saved_count = config_table_count;
    config_table = rows;
    config_table_count = 2;
    const zmt_ctl_caller user{4242, 0};
    std::vector<char> buf(8 + 162 + 4, '\x55');
    zamtrel_ioctl_config_enum head{161, 0};
    std::memcpy(buf.data(), &head, sizeof head);
    EXPECT_EQ(zamtrel_control_ioctl(d, ZAMTREL_IOCTL_CONFIG_ENUMERATE, buf.data(), &user), -ENOMEM);
    EXPECT_EQ(buf[8], '\x55');
    head.count = 162;
    std::memcpy(buf.data(), &head, sizeof head);
    EXPECT_EQ(zamtrel_control_ioctl(d, ZAMTREL_IOCTL_CONFIG_ENUMERATE, buf.data(), &user), 0);
    config_table = saved;
    config_table_count = saved_count;
    EXPECT_EQ(std::string(buf.data() + 8), n1);
    EXPECT_EQ(std::string(buf.data() + 8 + 81), n2);
    EXPECT_EQ(buf[8 + 162], '\x55');
    EXPECT_EQ(std::memcmp(buf.data(), &head, sizeof head), 0);
}


// The card goes away while a process holds its node open: the process's
// next request fails, the removal does not wait for the process, and the
// host keeps nothing of the device.
TEST_F(ControlDevice, CardRemovedUnderAnOpenFile)
{
    slot &a = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    ASSERT_NE(dev_of(a), nullptr) << host_log();
    auto client = spawn_client("removed-under", "/dev/zmc0");
    ASSERT_TRUE(client->started());
    std::string line;
    ASSERT_TRUE(client->read_line(&line));
    EXPECT_EQ(line, "y");
    unplug(a);
    EXPECT_FALSE(node_exists("zmc0"));
    ASSERT_TRUE(client->write_line("go"));
    EXPECT_EQ(client->wait(), 0);
    EXPECT_EQ(unload().leaked_allocations, 0u);
}

}  // namespace
