// The parameter-store client against a test control device that keeps a
// small store of its own: argument and key checks, the errno mapping, the
// value requests, enumeration, the client table and the device objects'
// reference counting. What the real driver answers is tested over
// simulated cards (card/pps_card_test.cpp).
#include "handles/pps_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

using key_t3 = std::tuple<uint16_t, uint16_t, uint16_t>;

// A store keyed by {client, key, sub-key}, answering the value and
// enumeration commands as a store would; fail_with makes every store
// command answer that errno instead.
struct fake_store {
    std::map<key_t3, std::string> values;
    int fail_with = 0;
    uint32_t query_words[6] = {3, 4096, 7, 64, 9, 0};
    std::vector<std::pair<key_t3, std::string>> order;  // enumeration snapshot

    void install(fake_driver& drv)
    {
        drv.extra[ZAMTREL_IOCTL_PPS_QUERY] = [this](void* a) {
            if (fail_with != 0)
                return -fail_with;
            std::memcpy(a, query_words, sizeof query_words);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_PPS_SET_VALUE] = [this](void* a) {
            if (fail_with != 0)
                return -fail_with;
            auto* k = static_cast<zamtrel_ioctl_pps_key*>(a);
            values[{k->client, k->key, k->subkey}] = std::string(reinterpret_cast<char*>(k + 1), k->length);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_PPS_GET_VALUE] = [this](void* a) {
            if (fail_with != 0)
                return -fail_with;
            auto* k = static_cast<zamtrel_ioctl_pps_key*>(a);
            auto it = values.find({k->client, k->key, k->subkey});
            if (it == values.end())
                return -ENOENT;
            k->length = static_cast<uint32_t>(it->second.size());
            if (k->length <= k->room)
                std::memcpy(k + 1, it->second.data(), k->length);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_PPS_DELETE_VALUE] = [this](void* a) {
            if (fail_with != 0)
                return -fail_with;
            auto* k = static_cast<zamtrel_ioctl_pps_key*>(a);
            return values.erase({k->client, k->key, k->subkey}) == 1 ? 0 : -ENOENT;
        };
        auto find = [this](void* a, bool first) {
            if (fail_with != 0)
                return -fail_with;
            auto* f = static_cast<zamtrel_ioctl_pps_find*>(a);
            uint32_t pos = 0;
            if (first) {
                order.clear();
                for (const auto& [k, v] : values) {
                    const bool hit = f->mode == ZMT_PPS_FIND_ALL ||
                                     (f->mode == ZMT_PPS_FIND_CLIENT && std::get<0>(k) == f->client) ||
                                     (f->mode == ZMT_PPS_FIND_CLIENT_KEY && std::get<0>(k) == f->client &&
                                      std::get<1>(k) == f->key);
                    if (hit)
                        order.emplace_back(k, v);
                }
            } else {
                std::memcpy(&pos, f->cursor, sizeof pos);
            }
            if (pos >= order.size())
                return -ENOENT;
            f->found_client = std::get<0>(order[pos].first);
            f->found_key = std::get<1>(order[pos].first);
            f->found_subkey = std::get<2>(order[pos].first);
            f->length = static_cast<uint32_t>(order[pos].second.size());
            ++pos;
            std::memcpy(f->cursor, &pos, sizeof pos);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_PPS_FIND_FIRST] = [find](void* a) { return find(a, true); };
        drv.extra[ZAMTREL_IOCTL_PPS_FIND_NEXT] = [find](void* a) { return find(a, false); };
        drv.extra[ZAMTREL_IOCTL_PPS_CLIENT_ID] = [this](void* a) {
            if (fail_with != 0)
                return -fail_with;
            auto* c = static_cast<zamtrel_ioctl_pps_client*>(a);
            if (c->op == ZMT_PPS_CLIENT_REGISTER || c->op == ZMT_PPS_CLIENT_LOOKUP) {
                c->client = static_cast<uint16_t>(6 + c->uuid[15]);
            } else if (c->op == ZMT_PPS_CLIENT_GET_UUID) {
                std::memset(c->uuid, 0, sizeof c->uuid);
                c->uuid[15] = static_cast<uint8_t>(c->client - 6);
            }
            return 0;
        };
    }
};

class PpsClient : public ::testing::Test {
protected:
    sysroot root;
    fake_driver drv;
    fake_store store;
    std::unique_ptr<ctl_server> dev;

    void SetUp() override
    {
        store.install(drv);
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
    }
    pps_device by_index(uint32_t index = 0)
    {
        pps_device d{};
        d.version = PPS_OBJECT_VERSION;
        d.kind = PPS_BY_INDEX;
        d.index = index;
        return d;
    }
    const std::string path = "/dev/zmc0";
};

TEST_F(PpsClient, KeyChecksAtTheirBounds)
{
    const struct {
        uint16_t client, key, subkey;
        uint32_t want;
    } cases[] = {
        {5, 1, 1, PPS_ERR_KEY_CLIENT},    {6, 1, 1, PPS_OK},
        {65530, 1, 1, PPS_OK},            {65531, 1, 1, PPS_ERR_KEY_CLIENT},
        {6, 0xFFFF, 1, PPS_ERR_KEY_ID},   {6, 0xFFFE, 1, PPS_OK},
        {6, 1, 0xFFFF, PPS_ERR_KEY_SUBKEY},
    };
    for (const auto& c : cases) {
        zamtrel_ioctl_pps_key k{};
        k.client = c.client;
        k.key = c.key;
        k.subkey = c.subkey;
        EXPECT_EQ(pps_check_key(&k), c.want) << c.client << " " << c.key << " " << c.subkey;
        // A request with a bad key never reaches the driver.
        pps_device d = by_index();
        dev->clear_commands();
        EXPECT_EQ(pps_set_value(&d, c.client, c.key, c.subkey, "v", 1), c.want);
        EXPECT_EQ(d.refs, 0u);
        const auto sent = dev->commands();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), ZAMTREL_IOCTL_PPS_SET_VALUE), c.want == PPS_OK ? 1 : 0);
    }
}

TEST_F(PpsClient, ErrnosMapToTheClientsCodes)
{
    const struct {
        int err;
        uint32_t want;
    } cases[] = {
        {ENOENT, PPS_ERR_NOT_FOUND}, {ENXIO, PPS_ERR_NO_STORE}, {ENOMEM, PPS_ERR_NO_MEMORY},
        {ENODEV, PPS_ERR_OPEN},      {EINVAL, PPS_ERR_INVALID}, {EFBIG, PPS_ERR_NO_ROOM},
        {ENOSPC, PPS_ERR_NO_ROOM},   {ETIMEDOUT, PPS_ERR_OTHER},
    };
    for (const auto& c : cases) {
        store.fail_with = c.err;
        pps_device d = by_index();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pps_delete_value(&d, 6, 1, 1), c.want) << c.err;
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.want == PPS_ERR_OTHER) {
            EXPECT_EQ(said, "Error: IOCTL Error " + std::to_string(c.err) + " not mapped to PPS SDK result.\n");
        } else {
            EXPECT_EQ(said, "");
        }
        EXPECT_EQ(d.refs, 0u);
        EXPECT_EQ(d.record, nullptr);
    }
    // The probe has its own answers and prints nothing.
    const std::pair<int, uint32_t> probes[] = {
        {0, PPS_OK}, {ENOENT, PPS_ERR_PROBE_NO_STORE}, {ENXIO, PPS_ERR_PROBE_NXIO}, {ETIMEDOUT, PPS_ERR_OTHER}};
    for (const auto& [err, want] : probes) {
        store.fail_with = err;
        pps_device d = by_index();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pps_probe(&d), want) << err;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(PpsClient, ValuesAreSetReadAndDeleted)
{
    pps_device d{};
    d.version = PPS_OBJECT_VERSION;
    d.kind = PPS_BY_PATH;
    d.path = path.c_str();
    ASSERT_EQ(pps_set_value(&d, 6, 2, 3, "0123456789", 10), PPS_OK);
    EXPECT_EQ(d.index, 0u);  // derived from the path

    char buf[16] = {};
    uint32_t len = 0;
    EXPECT_EQ(pps_get_value(&d, 6, 2, 3, buf, sizeof buf, &len), PPS_OK);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string(buf, len), "0123456789");
    // Too small a buffer: code 10, the length reported, nothing copied.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(pps_get_value(&d, 6, 2, 3, small, 4, &len), PPS_ERR_NO_ROOM);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string(small, 5), "xxxxx");
    // The length alone, with no buffer.
    EXPECT_EQ(pps_get_value(&d, 6, 2, 3, nullptr, 0, &len), PPS_ERR_NO_ROOM);
    EXPECT_EQ(len, 10u);

    EXPECT_EQ(pps_delete_value(&d, 6, 2, 3), PPS_OK);
    EXPECT_EQ(pps_get_value(&d, 6, 2, 3, buf, sizeof buf, &len), PPS_ERR_NOT_FOUND);
    EXPECT_EQ(d.refs, 0u);
    EXPECT_EQ(d.record, nullptr);
}

TEST_F(PpsClient, ArgumentChecksComeBeforeTheDevice)
{
    pps_device d = by_index();
    char buf[4];
    pps_info info{};
    pps_format_params fp{};
    pps_iterator* it = nullptr;
    pps_entry e{};
    const struct {
        const char* what;
        uint32_t got;
    } cases[] = {
        {"get sub-key 0", pps_get_value(&d, 6, 1, 0, buf, sizeof buf, nullptr)},
        {"get no buffer", pps_get_value(&d, 6, 1, 1, nullptr, 4, nullptr)},
        {"set no data", pps_set_value(&d, 6, 1, 1, nullptr, 4)},
        {"set length 0", pps_set_value(&d, 6, 1, 1, "x", 0)},
        {"set sub-key 0", pps_set_value(&d, 6, 1, 0, "x", 1)},
        {"info version 0", pps_get_info(&d, &info)},
        {"format version 0", pps_format(&d, &fp)},
        {"find no iterator", pps_find_first(&d, 0, 0, nullptr, &e)},
        {"find no entry", pps_find_first(&d, 0, 0, &it, nullptr)},
        {"object NULL", pps_delete_value(nullptr, 6, 1, 1)},
        {"lookup no out", pps_client_lookup(&d, reinterpret_cast<const uint8_t*>("0123456789abcdef"), nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, PPS_ERR_INVALID) << c.what;
    EXPECT_EQ(pps_find_next(nullptr, &e), PPS_ERR_NOT_FOUND);
    EXPECT_EQ(d.refs, 0u);

    pps_device bad = by_index();
    bad.version = 2048;
    EXPECT_EQ(pps_delete_value(&bad, 6, 1, 1), PPS_ERR_INVALID);
    pps_device pci = by_index();
    pci.kind = PPS_BY_PCI_LOCATION;
    EXPECT_EQ(pps_delete_value(&pci, 6, 1, 1), PPS_ERR_PCI_ADDRESSED);
    // A PCI-addressed object does not open while a driver is loaded.
    EXPECT_EQ(pps_device_acquire(&pci), PPS_ERR_DRIVER);
    pps_device none = by_index(9);
    EXPECT_EQ(pps_delete_value(&none, 6, 1, 1), PPS_ERR_OPEN);
}

TEST_F(PpsClient, PathsNameTheirIndex)
{
    const struct {
        const char* path;
        uint32_t want;
        uint32_t index;
    } cases[] = {
        {"/dev/zmc0", PPS_OK, 0}, {"zmc12", PPS_OK, 12}, {"/dev/zmc", PPS_ERR_OTHER, 0},
        {"/dev/.zmc1", PPS_ERR_OTHER, 0}, {"/dev/zmt1", PPS_ERR_OTHER, 0}, {"/dev/zmc1x", PPS_ERR_OTHER, 0},
    };
    for (const auto& c : cases) {
        uint32_t index = 0;
        EXPECT_EQ(pps_index_from_path(c.path, &index), c.want) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
    }
    // A file name of "zmc" alone opens nothing.
    pps_device d{};
    d.version = PPS_OBJECT_VERSION;
    d.kind = PPS_BY_PATH;
    d.path = "/dev/zmc";
    const unsigned before = dev->opens();
    EXPECT_EQ(pps_device_acquire(&d), PPS_ERR_OPEN);
    EXPECT_EQ(dev->opens(), before);
}

TEST_F(PpsClient, EnumerationWalksTheChosenEntries)
{
    pps_device d = by_index();
    for (const auto& [c, k, s] : {key_t3{6, 1, 1}, key_t3{6, 1, 2}, key_t3{6, 2, 1}, key_t3{7, 1, 1}})
        ASSERT_EQ(pps_set_value(&d, c, k, s, "abc", 3), PPS_OK);
    const struct {
        uint16_t client, key;
        size_t found;
    } cases[] = {{0, 0, 4}, {6, 0, 3}, {6, 1, 2}, {7, 9, 0}};
    for (const auto& c : cases) {
        pps_iterator* it = nullptr;
        pps_entry e{};
        size_t n = 0;
        for (uint32_t rc = pps_find_first(&d, c.client, c.key, &it, &e); rc == PPS_OK; rc = pps_find_next(it, &e)) {
            ++n;
            EXPECT_EQ(e.version, PPS_OBJECT_VERSION);
            EXPECT_EQ(e.length, 3u);
            if (c.client != 0) {
                EXPECT_EQ(e.client, c.client);
            }
        }
        EXPECT_EQ(n, c.found) << c.client << " " << c.key;
        ASSERT_NE(it, nullptr);
        pps_free_iterator(&it);
        EXPECT_EQ(it, nullptr);
    }
    EXPECT_EQ(d.refs, 0u);
}

TEST_F(PpsClient, ClientTableAndInformation)
{
    pps_device d = by_index();
    uint8_t uuid[16] = {};
    uuid[15] = 9;
    uint16_t client = 0;
    EXPECT_EQ(pps_client_register(&d, uuid, &client), PPS_OK);
    EXPECT_EQ(client, 15u);
    EXPECT_EQ(pps_client_lookup(&d, uuid, &client), PPS_OK);
    uint8_t back[16] = {};
    EXPECT_EQ(pps_client_get_uuid(&d, 15, back), PPS_OK);
    EXPECT_EQ(std::memcmp(back, uuid, 16), 0);
    EXPECT_EQ(pps_client_delete(&d, 15), PPS_OK);

    pps_info info{};
    info.version = 1;
    ASSERT_EQ(pps_get_info(&d, &info), PPS_OK);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.store_version, 3u);
    EXPECT_EQ(info.word2, 7u);
    EXPECT_EQ(info.word4, 9u);
    EXPECT_EQ(info.constant, 0x80000u);
    EXPECT_EQ(info.capacity, 4096u * 64u);
    // A failed query still releases the object: the next acquire opens the
    // control device again.
    store.fail_with = EIO;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pps_get_info(&d, &info), PPS_ERR_OTHER);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.refs, 0u);
    EXPECT_EQ(d.record, nullptr);
    const unsigned before = dev->opens();
    ASSERT_EQ(pps_device_acquire(&d), PPS_OK);
    EXPECT_EQ(dev->opens(), before + 1);
    EXPECT_EQ(pps_device_release(&d), PPS_OK);
}

TEST_F(PpsClient, ObjectsCountReferencesAndCopyTheirAddress)
{
    pps_device d = by_index();
    const unsigned before = dev->opens();
    ASSERT_EQ(pps_device_acquire(&d), PPS_OK);
    ASSERT_EQ(pps_device_acquire(&d), PPS_OK);
    EXPECT_EQ(d.refs, 2u);
    EXPECT_EQ(dev->opens(), before + 1);
    EXPECT_EQ(pps_device_release(&d), PPS_OK);
    EXPECT_NE(d.record, nullptr);
    EXPECT_EQ(pps_device_release(&d), PPS_OK);
    EXPECT_EQ(d.record, nullptr);
    EXPECT_EQ(pps_device_release(&d), PPS_OK);  // already closed
    EXPECT_FALSE(pps_device_is_direct(&d));

    // The first layout counts in its kind word.
    pps_device old = by_index();
    old.version = 2;
    ASSERT_EQ(pps_device_acquire(&old), PPS_OK);
    EXPECT_EQ(old.kind, 2u);
    ASSERT_EQ(pps_device_acquire(&old), PPS_OK);
    EXPECT_EQ(old.kind, 3u);
    EXPECT_EQ(pps_device_release(&old), PPS_OK);
    EXPECT_NE(old.record, nullptr);
    EXPECT_EQ(pps_device_release(&old), PPS_OK);
    EXPECT_EQ(old.record, nullptr);

    const struct {
        uint32_t version, kind, want;
    } copies[] = {{6, PPS_BY_PATH, PPS_OK},     {6, PPS_BY_INDEX, PPS_OK},       {6, PPS_BY_PCI_LOCATION, PPS_OK},
                  {6, PPS_BY_PCI_ADDRESS, PPS_OK}, {6, 2, PPS_ERR_OTHER},          {1, PPS_BY_INDEX, PPS_OK},
                  {1, PPS_BY_PCI_LOCATION, PPS_ERR_OTHER}, {0, PPS_BY_INDEX, PPS_ERR_INVALID}};
    for (const auto& c : copies) {
        pps_device src{};
        src.version = c.version;
        src.kind = c.kind;
        src.index = 4;
        src.path = "/dev/zmc4";
        src.pci_address = "0000:01:00.0";
        src.bus = 1;
        src.refs = 3;
        pps_device out{};
        out.refs = 9;
        EXPECT_EQ(pps_device_copy(&out, &src), c.want) << c.version << " " << c.kind;
        if (c.want != PPS_OK)
            continue;
        EXPECT_EQ(out.version, PPS_OBJECT_VERSION);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.refs, 0u);
        EXPECT_EQ(out.index, c.kind == PPS_BY_INDEX ? 4u : 0u);
        EXPECT_EQ(out.path, c.kind == PPS_BY_PATH ? src.path : nullptr);
        EXPECT_EQ(out.pci_address, c.kind == PPS_BY_PCI_ADDRESS ? src.pci_address : nullptr);
        EXPECT_EQ(out.bus, c.kind == PPS_BY_PCI_LOCATION ? 1u : 0u);
        EXPECT_EQ(pps_device_is_direct(&out), c.kind == PPS_BY_PCI_LOCATION || c.kind == PPS_BY_PCI_ADDRESS);
    }
}

TEST(PpsClientWithoutDriver, StoreOperationsNeedTheDriver)
{
    sysroot root;
    pps_device d{};
    d.version = PPS_OBJECT_VERSION;
    d.kind = PPS_BY_INDEX;
    EXPECT_EQ(pps_delete_value(&d, 6, 1, 1), PPS_ERR_DRIVER);
    EXPECT_EQ(pps_set_value(nullptr, 6, 1, 1, "x", 1), PPS_ERR_DRIVER);  // before the object check
    EXPECT_EQ(pps_probe(&d), PPS_ERR_OPEN);  // no driver check; nothing opens
    // Without a driver the walk goes over the PCI list, which no scan filled.
    pps_device_iterator it{};
    pps_device out{};
    EXPECT_EQ(pps_device_first(&it, &out), PPS_ERR_OPEN);
    EXPECT_EQ(it.done, 1u);
}

}  // namespace
