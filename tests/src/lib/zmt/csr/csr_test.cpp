// Register access without a card: the driver path against a test control
// device that records every register command, and the mapped path on a
// memory-backed BAR (a file standing for "/dev/mem" under the test root,
// with the PCI device tree's resource file beside it).
#include "csr/csr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zamtrel/zmt_pci.h>

#include "csr/pcidev.h"
#include "handles/zmc.h"
#include "src/lib/handles/fake_driver.h"

namespace {

using ::testing::HasSubstr;
using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

// One register access as the test device saw it. For a read, value is what was handed back, so
// comparing a list of these checks kind, place, data and order together.
struct reg_op {
    bool write;
    uint32_t offset;
    uint32_t value;
    bool operator==(const reg_op& o) const { return write == o.write && offset == o.offset && value == o.value; }
};

// Lets a failed list match print entries such as "write 0x8ffc = 0xffc" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const reg_op& r)
{
    return os << (r.write ? "write 0x" : "read 0x") << std::hex << r.offset << " = 0x" << r.value;
}

// A control device whose registers are a map; every access is recorded.
class DriverPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handlers go in before the server is built from drv.handler(), and the server must be
        // up before a test opens device 0.
        drv.extra[ZAMTREL_IOCTL_CSR_READ] = [this](void* a) { return access(a, false); };
        drv.extra[ZAMTREL_IOCTL_CSR_WRITE] = [this](void* a) { return access(a, true); };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
    }
    // Stands in for the driver's register command: returns 0 or a negative errno, and passes a
    // read's result back through the same record.
    int32_t access(void* arg, bool write)
    {
        auto* r = static_cast<zamtrel_ioctl_reg_access*>(arg);
        // A command with another width, a preset status or a nonzero PCI address is refused and
        // leaves no entry in ops, so a test that finds its entries also proves how the library
        // filled in the record.
        if (r->width != 2 || r->status != 0 || r->domain || r->bus || r->device || r->function)
            return -EINVAL;
        // The failure comes before the recording, so a failed read leaves no trace in ops. Writes
        // still succeed while read_error is set.
        if (!write && read_error)
            return -read_error;
        if (write)
            regs[r->offset] = static_cast<uint32_t>(r->value);
        else
            r->value = regs.count(r->offset) ? regs[r->offset] : 0;
        // Recorded after the access, so a read's entry carries the value served, which is 0 for an
        // offset that was not set.
        ops.push_back({write, r->offset, static_cast<uint32_t>(r->value)});
        return 0;
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    std::map<uint32_t, uint32_t> regs;  // by BAR offset
    std::vector<reg_op> ops;
    // A positive errno that reads fail with; 0 lets them through.
    int read_error = 0;
};

TEST_F(DriverPath, InitSelectsThePageRegisterThenProbesTheLayout)
{
    const struct {
        uint32_t probe;
        uint8_t paged;
    } rows[] = {{CSR_PAGED_LAYOUT_MAGIC, 1}, {0, 0}, {0x701C14, 0}};
    for (const auto& row : rows) {
        regs.clear();
        ops.clear();
        // Registers here are keyed by BAR offset, while csr_read and csr_write take offsets within
        // the window at 0x8000: 0x1208 there is 0x9208 here. Only the exact magic value turns
        // paging on; the other two rows leave it off.
        regs[0x9208] = row.probe;
        csr_context csr{};
        ASSERT_EQ(csr_init_by_index(0, &csr), 0);
        // The list must match completely: one write to the page register, then one read of the
        // probe, and nothing else during init.
        EXPECT_THAT(ops, ::testing::ElementsAre(reg_op{true, 0x8FFC, 0xFFC}, reg_op{false, 0x9208, row.probe}));
        EXPECT_EQ(csr.paged, row.paged);
        EXPECT_EQ(csr.map, nullptr);
        // Without a mapping the window is a plain BAR offset; on the mapped path the same field
        // holds an address in memory.
        EXPECT_EQ(csr.window, 0x8000u);
        EXPECT_EQ(csr.map_length, 0x10000u);
        EXPECT_EQ(csr.owns_device, 1u);

        // Reads follow the layout; writes are single stores either way.
        ops.clear();
        // Different values in the two places show which way a read went: 3 comes straight from
        // 0x8000 + 0x1200, 7 from the data register that paged reads use.
        regs[0x9200] = 3;
        regs[0x803C] = 7;
        uint32_t v = csr_read(&csr, 0x1200);
        csr_write(&csr, 0x1264, 1);
        if (row.paged) {
            EXPECT_EQ(v, 7u);
            EXPECT_THAT(ops, ::testing::ElementsAre(reg_op{true, 0x8FFC, 0x1200}, reg_op{false, 0x803C, 7},
                                                    reg_op{true, 0x9264, 1}));
        } else {
            EXPECT_EQ(v, 3u);
            EXPECT_THAT(ops, ::testing::ElementsAre(reg_op{false, 0x9200, 3}, reg_op{true, 0x9264, 1}));
        }
        // The direct read ignores the layout, so it gives 3 even in the paged row, where csr_read
        // gave 7.
        EXPECT_EQ(csr_read_direct(&csr, 0x1200), 3u);
        csr_release_mapping(&csr);  // driver access: closes the owned connection
        EXPECT_EQ(csr.owns_device, 0u);
        EXPECT_EQ(csr.device, nullptr);
    }
}

TEST_F(DriverPath, AFailedReadIsReportedInsteadOfLookingLikeZero)
{
    csr_context csr{};
    ASSERT_EQ(csr_init_by_index(0, &csr), 0);
    // Set only after init, because init itself reads the probe register and would meet the error.
    read_error = EIO;
    // A nonzero start value shows that the failed read really stores 0 in v rather than leaving it
    // alone.
    uint32_t v = 0x55;
    errno = 0;
    EXPECT_EQ(csr_read_checked(&csr, 0x1200, &v), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(csr.io_error, EIO);
    uint32_t raw = 0x55;
    // These calls take the connection and the full BAR offset, so 0x9200 is the register that
    // csr_read_checked reaches as 0x1200. The unchecked form returns 0 on failure, which a caller
    // can't tell from a register holding 0.
    EXPECT_EQ(uzmc_csr_read32_err(0x9200, csr.fd, &raw), -1);
    EXPECT_EQ(uzmc_csr_read32(0x9200, csr.fd), 0u);
    read_error = 0;
    // Cleared by hand, so the check below shows that a good read sets no error, not that it would
    // wipe an old one.
    csr.io_error = 0;
    regs[0x9200] = 9;
    EXPECT_EQ(csr_read_checked(&csr, 0x1200, &v), 0);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(csr.io_error, 0);
    csr_fini(&csr);
}

TEST_F(DriverPath, InitByNameOfAMissingDeviceFails)
{
    csr_context csr{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(csr_init_by_name("/dev/zmc9", &csr), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("error: unable to open /dev/zmc9\n"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(csr_init_by_index(9, &csr), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("error: unable to open device 9\n"));
}

// A BAR in a file standing for physical memory.
class MappedPath : public ::testing::Test {
protected:
    // The BAR starts away from offset 0, so an access that forgets to add the start lands in the
    // wrong place and shows up. BAR offset 0x8FFC is file offset 0x18FFC.
    static constexpr uint64_t k_start = 0x10000;
    static constexpr uint64_t k_len = 0x20000;

    void SetUp() override
    {
        namespace fs = std::filesystem;
        mem = root.path() + "/dev/mem";
        int fd = ::open(mem.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Growing the file fills it with zeros: registers start at 0, the layout probes as
        // unpaged, and a nonzero value at 0x8FFC means that init has written there.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(k_start + k_len)), 0);
        ::close(fd);
        dir = root.path() + "/sys/bus/pci/devices/0000:05:00.0";
        fs::create_directories(dir);
        resource(k_start, k_len);
        entry = card_entry();
    }
    // Rewrites the whole resource file with lines for BARs 0 to 5. BARs 1 to 4 are empty, and BAR
    // 5 is too unless a start is given. A line's position is its BAR number.
    void resource(uint64_t start, uint64_t len, uint64_t bar5_start = 0)
    {
        std::ofstream f(dir + "/resource");
        auto line = [&](uint64_t s, uint64_t l, uint64_t flags) {
            char b[128];
            // The second number is the last address, not the length: start 0x10000 with length
            // 0x20000 gives 0x2ffff. An empty BAR gets 0 there instead of wrapping below its
            // start.
            std::snprintf(b, sizeof b, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(s),
                          static_cast<unsigned long long>(l ? s + l - 1 : 0), static_cast<unsigned long long>(flags));
            f << b;
        };
        line(start, len, 0x40200);
        for (int i = 1; i < 5; ++i)
            line(0, 0, 0);
        line(bar5_start, bar5_start ? 0x1000 : 0, bar5_start ? 0x200 : 0);
    }
    // An entry whose text is a control device, not a PCI address, so the resource directory has to
    // be found from the number fields. Bus 5 with the rest zero gives 0000:05:00.0, the directory
    // SetUp made. The config bytes are little-endian: 0x01, 0x10 is device id 0x1001.
    static pcidev card_entry()
    {
        pcidev e{};
        std::snprintf(e.text, sizeof e.text, "/dev/zmc0");
        e.bus = 5;
        e.config[0] = ZMT_PCI_VENDOR_ID & 0xFF;
        e.config[1] = ZMT_PCI_VENDOR_ID >> 8;
        e.config[2] = 0x01;
        e.config[3] = 0x10;
        return e;
    }
    // Reads through a descriptor of its own, so a store made through the mapping is seen only if
    // it really reached the file.
    uint32_t peek(uint64_t bar_offset) const
    {
        uint32_t v = 0;
        int fd = ::open(mem.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, &v, 4, static_cast<off_t>(k_start + bar_offset)), 4);
        ::close(fd);
        return v;
    }
    void poke(uint64_t bar_offset, uint32_t v) const
    {
        int fd = ::open(mem.c_str(), O_RDWR);
        EXPECT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(k_start + bar_offset)), 4);
        ::close(fd);
    }

    sysroot root;
    std::string mem, dir;
    pcidev entry{};
};

TEST_F(MappedPath, AnEntryNamedByItsControlDeviceMapsItsAddressesBar)
{
    poke(0x9200, 3);
    csr_context csr{};
    ASSERT_EQ(csr_init_by_pcidev(&entry, &csr), 0);
    ASSERT_NE(csr.map, nullptr);
    // The mapped path opens no control device, so fd stays at 0.
    EXPECT_EQ(csr.fd, 0);
    EXPECT_EQ(csr.map_length, k_len);
    EXPECT_EQ(csr.window, reinterpret_cast<uintptr_t>(csr.map) + 0x8000);
    EXPECT_EQ(csr.region_2000, reinterpret_cast<uintptr_t>(csr.map) + 0x2000);
    EXPECT_EQ(csr.paged, 0);
    EXPECT_EQ(peek(0x8FFC), 0xFFCu);
    EXPECT_EQ(csr_read(&csr, 0x1200), 3u);
    csr_write(&csr, 0x1264, 0x11);
    EXPECT_EQ(peek(0x9264), 0x11u);
    csr_release_mapping(&csr);
    EXPECT_EQ(csr.map, nullptr);
}

TEST_F(MappedPath, PagedReadsGoThroughThePageRegisters)
{
    // The layout is probed during init, so the magic has to be in place first.
    poke(0x9208, CSR_PAGED_LAYOUT_MAGIC);
    // The file can't act like paging hardware: 0x803C returns 0x42 whichever page is selected. The
    // check of 0x8FFC further down is what proves that the right offset was chosen.
    poke(0x803C, 0x42);
    csr_context csr{};
    ASSERT_EQ(csr_init_by_pcidev(&entry, &csr), 0);
    EXPECT_EQ(csr.paged, 1);
    EXPECT_EQ(csr_read(&csr, 0x1200), 0x42u);
    EXPECT_EQ(peek(0x8FFC), 0x1200u);  // the register's offset was selected
    csr_write(&csr, 0x1204, 5);
    EXPECT_EQ(peek(0x9204), 5u);
    EXPECT_EQ(peek(0x8FFC), 0x1200u);  // a write never selects
    csr_fini(&csr);
}

TEST_F(MappedPath, BarsAndDevicesThatCannotBeMappedAreRefusedBeforeAnyWrite)
{
    // File offsets are signed 64-bit. The first start is already past their range; the second
    // fits, but 0x7FFFFFFFFFFF0000 + 0x20000 passes the limit. A length of 0x1000 ends before the
    // window at 0x8000 begins.
    const struct {
        const char* what;
        uint64_t start, len;
        uint16_t vendor, device;
        uint8_t header;
        int want;
    } rows[] = {
        {"start beyond the file offsets", 0x8000000000000000ull, 0x20000, ZMT_PCI_VENDOR_ID, 0x1001, 0, -EOVERFLOW},
        {"end beyond the file offsets", 0x7FFFFFFFFFFF0000ull, 0x20000, ZMT_PCI_VENDOR_ID, 0x1001, 0, -EOVERFLOW},
        {"shorter than the window", k_start, 0x1000, ZMT_PCI_VENDOR_ID, 0x1001, 0, -EOVERFLOW},
        {"another vendor", k_start, k_len, 0x8086, 0x1001, 0, -ENODEV},
        {"a multi-function header", k_start, k_len, ZMT_PCI_VENDOR_ID, 0x1001, 0x80, -ENODEV},
        {"a device id of another family", k_start, k_len, ZMT_PCI_VENDOR_ID, 0x3000, 0, -ENODEV},
    };
    for (const auto& r : rows) {
        resource(r.start, r.len);
        pcidev e = card_entry();
        e.config[0] = static_cast<uint8_t>(r.vendor);
        e.config[1] = static_cast<uint8_t>(r.vendor >> 8);
        e.config[2] = static_cast<uint8_t>(r.device);
        e.config[3] = static_cast<uint8_t>(r.device >> 8);
        // Byte 0x0E of PCI config space is the header type, whose top bit marks a multi-function
        // device.
        e.config[0x0E] = r.header;
        csr_context csr{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(csr_init_by_pcidev(&e, &csr), r.want) << r.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(csr.map, nullptr) << r.what;
        // A successful init leaves 0xFFC in the page register, so 0 here shows that the refusal
        // came before that write.
        EXPECT_EQ(peek(0x8FFC), 0u) << r.what;
    }
}

TEST_F(MappedPath, ResourceLinesAreReadAsTheyStand)
{
    pcidev e = card_entry();
    std::snprintf(e.text, sizeof e.text, "0000:05:00.0");
    uint64_t start = 0, len = 0;
    // Starts nonzero so that the later 0 for an empty BAR must have been stored by the call.
    uint32_t flags = 7;
    resource(k_start, k_len, 0xFE000000);
    // Failures of this call are positive errno values, unlike the negative ones from
    // csr_init_by_pcidev. The flags come back reduced: 0x200 in the file is reported as 1.
    ASSERT_EQ(pcidev_read_bar(&e, 5, &start, &len, &flags), 0);
    EXPECT_EQ(start, 0xFE000000u);
    EXPECT_EQ(len, 0x1000u);
    EXPECT_EQ(flags, 1u);
    ASSERT_EQ(pcidev_read_bar(&e, 1, &start, &len, &flags), 0);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(flags, 0u);
    {
        // A line longer than 119 characters is cut before its numbers are
        // parsed: the flags 0x00..0200 lose their last digit.
        std::ofstream f(dir + "/resource");
        // The text before the zeros takes 18 characters and the zeros bring it to 118, so the
        // 119th is the 2. The flags then parse as 0x2, without the 0x200 bit, and are reported as
        // 0.
        f << "0x10000 0x2ffff 0x" << std::string(100, '0') << "200\n";
    }
    ASSERT_EQ(pcidev_read_bar(&e, 0, &start, &len, &flags), 0);
    EXPECT_EQ(start, 0x10000u);
    EXPECT_EQ(len, 0x20000u);
    EXPECT_EQ(flags, 0u);
    {
        std::ofstream f(dir + "/resource");
        f << "0x10000 0x2ffff\n";
    }
    EXPECT_EQ(pcidev_read_bar(&e, 0, &start, &len, &flags), EINVAL);
    // The entry's bus field is still 5, so the missing file shows that an address in text decides
    // which directory is read.
    std::snprintf(e.text, sizeof e.text, "0000:06:00.0");
    EXPECT_EQ(pcidev_read_bar(&e, 0, &start, &len, &flags), ENOENT);
}

TEST_F(MappedPath, FirmwareGate)
{
    const struct {
        // A build of 109322 is taken as it stands. With 105900 the other register counts on top of
        // 100000, so 9322 means 109322; with the magic value it holds the whole number. The
        // version packs 10 bits each for minor and patch: 0x70040D is 7.1.13 and 0x700800 is
        // 7.2.0.
        uint32_t build, alt, version;
        int want;
        const char* message;
    } rows[] = {
        {109322, 0, 0x70040D, 0, ""},
        {109321, 0, 0x70040D, -1, "tool: Firmware version 109322 or greater is required. Current firmware version is 109321.\n"},
        {105900, 9322, 0x70040D, 0, ""},
        {105900, 9321, 0x70040D, -1, "Current firmware version is 109321."},
        {CSR_PAGED_LAYOUT_MAGIC, 109322, 0x70040D, 0, ""},
        {CSR_PAGED_LAYOUT_MAGIC, 105900, 0x70040D, -1, "Current firmware version is 105900."},
        {110500, 0, 0x70040C, -1,
         "tool: Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12.\n"},
        {110500, 0, 0x7007FF, 0, ""},
        {110500, 0, 0x700800, -1,
         "tool: Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0.\n"},
    };
    for (const auto& r : rows) {
        poke(0x80D0, r.build);
        poke(0x920C, r.alt);
        // This is also the register that init probes for the layout, so it is set before the
        // context is made.
        poke(0x9208, r.version);
        csr_context csr{};
        ASSERT_EQ(csr_init_by_pcidev(&entry, &csr), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(csr_check_firmware_version("tool", &csr), r.want) << r.build << " " << r.version;
        std::string err = testing::internal::GetCapturedStderr();
        // A passing row must print nothing at all; a failing one need only contain the given part
        // of the message.
        if (r.want == 0)
            EXPECT_EQ(err, "");
        else
            EXPECT_THAT(err, HasSubstr(r.message));
        csr_fini(&csr);
    }
}

TEST(PciAddress, ParsesBothFormsAndRefusesTheRest)
{
    const struct {
        const char* text;
        const char* error;
        uint16_t domain;
        uint8_t bus, dev, func;
    } rows[] = {
        {"0000:05:00.1", nullptr, 0, 5, 0, 1},
        {"05:00.1", nullptr, 0, 5, 0, 1},
        {"abcd:ff:1f.7", nullptr, 0xabcd, 0xff, 0x1f, 7},
        {"0000:05:00", "Invalid PCI ID\n", 0, 0, 0, 0},
        {"0000:0A:00.0", "Invalid PCI ID\n", 0, 0, 0, 0},
        {"1:2:3:4.5", "Invalid PCI ID\n", 0, 0, 0, 0},
        {"05-00.1", "Invalid PCI ID\n", 0, 0, 0, 0},
        {"0000:05:00.000000000000000000001", "too long", 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // Filled with ones so that a parsed 0, such as the domain missing from "05:00.1", is known
        // to have been stored. After an error the outputs are not checked.
        uint16_t d = 0xFFFF;
        uint8_t b = 0xFF, dv = 0xFF, f = 0xFF;
        const char* e = pcidev_parse_address(r.text, &d, &b, &dv, &f);
        if (!r.error) {
            EXPECT_EQ(e, nullptr) << r.text;
            EXPECT_EQ(d, r.domain);
            EXPECT_EQ(b, r.bus);
            EXPECT_EQ(dv, r.dev);
            EXPECT_EQ(f, r.func);
        } else {
            ASSERT_NE(e, nullptr) << r.text;
            EXPECT_STREQ(e, r.error) << r.text;
        }
    }
}

TEST(PciList, WithoutControlDevicesHoldsTheDefaultEntryOnly)
{
    // An empty root has no control devices to find. The list belongs to the process, not to a
    // context, so the checks before the scan need a process where no scan has run yet.
    sysroot root;
    // Before any scan only entry 0 is visible.
    EXPECT_EQ(pcidev_find(0, 0, 0, 0), pcidev_first());
    EXPECT_EQ(pcidev_find(0, 5, 0, 0), nullptr);
    EXPECT_EQ(pcidev_next(pcidev_first()), nullptr);
    ASSERT_EQ(pcidev_scan(PCIDEV_SCAN_FULL), 0);
    EXPECT_EQ(pcidev_count(), 1u);
    EXPECT_STREQ(pcidev_first()->text, "0000:00:00.0");
    EXPECT_EQ(pcidev_next(pcidev_first()), nullptr);
    // A width other than byte, word or dword is refused before anything is
    // sent (the record is never looked at).
    uint32_t v = 0;
    EXPECT_EQ(pcidev_config_write(nullptr, 0, 0, 0, 0, 0, 1, 3, &v), EINVAL);
    EXPECT_EQ(pcidev_config_read(nullptr, 0, 0, 0, 0, 0, 1, 3, &v), EINVAL);
}

}  // namespace
