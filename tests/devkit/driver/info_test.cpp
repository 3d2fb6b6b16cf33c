// The info-key tree and the info-key request: creation, removal and path
// lookup; query, read, write and the key list with their result codes.
#include <gtest/gtest.h>

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "kzmt_module.h"

#include <vmk/heap.h>

#include <vmk/log.h>
#include <vmk/usercopy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int print_version(void *, u32 mode, kzmt_info_data *dh)
{
    EXPECT_EQ(mode, KZMT_INFO_MODE_READ);
    kzmt_info_printf(dh, "%s\n", "1.2.3 build 4");
    return 0;
}

int print_fails(void *ctx, u32, kzmt_info_data *) { return *static_cast<int *>(ctx); }

// A sequence over the numbers 0 .. *ctx - 1, one line each.
void *seq_start(void *ctx, u64 *pos, kzmt_info_data *)
{
    return *pos < *static_cast<u64 *>(ctx) ? pos : nullptr;
}
void *seq_next(void *ctx, void *item, u64 *pos)
{
    ++*pos;
    return *pos < *static_cast<u64 *>(ctx) ? item : nullptr;
}
void seq_stop(void *, void *) {}
int seq_show(void *, void *item, kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "line %llu\n", static_cast<unsigned long long>(*static_cast<u64 *>(item)));
    return 0;
}
const kzmt_info_seq_ops g_seq = {seq_start, seq_next, seq_stop, seq_show};

// Accepts writes of at most 100.
int limited(void *ctx, u32 cmd, kzmt_info_value *rd, kzmt_info_value *wr)
{
    if (cmd == KZMT_INFO_CMD_WRITE && *static_cast<u32 *>(wr->data) > 100)
        return -EINVAL;
    return kzmt_info_handle_cmd(cmd, rd, wr, ctx);
}

struct Reply {
    int rc;
    zamtrel_ioctl_kinfo rec;
    std::string bulk;
};

class InfoTree : public ::testing::Test {
protected:
    kzmt_info_node *root = nullptr;
    kzmt_info_node *card = nullptr;
    u32 ro32 = 7, rw32 = 9, lim = 5;
    u64 rw64 = 0x1122334455667788ull;
    u8 blob[6] = {1, 2, 3, 4, 5, 6};
    u64 seq_count = 3;
    int render_rc = 0;

    void SetUp() override
    {
        vmk::log_clear();
        vmk::usercopy_clear_faults();
        ASSERT_EQ(izmt_init_memory(), 0);
        ASSERT_EQ(kzmt_info_create_dir(nullptr, "zamtrel", &root), 0);
        ASSERT_EQ(kzmt_info_create_text(root, "version", KZMT_INFO_MODE_RO, print_version, nullptr), 0);
        ASSERT_EQ(kzmt_info_create_dir(root, "zmc0", &card), 0);
        ASSERT_EQ(kzmt_info_create_value(card, "ro32", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RO, &ro32, 0), 0);
        ASSERT_EQ(kzmt_info_create_value(card, "rw32", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RW, &rw32, 0), 0);
        ASSERT_EQ(kzmt_info_create_value(card, "rw64", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RW, &rw64, 0), 0);
        ASSERT_EQ(kzmt_info_create_value(card, "blob", KZMT_INFO_TYPE_BLOB, KZMT_INFO_MODE_RW, blob, sizeof blob), 0);
        ASSERT_EQ(kzmt_info_create_proc(card, "limited", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RW, limited, &lim, 0), 0);
        ASSERT_EQ(kzmt_info_create_seqf(card, "lines", KZMT_INFO_MODE_RO, &g_seq, &seq_count), 0);
        ASSERT_EQ(kzmt_info_create_text(card, "broken", KZMT_INFO_MODE_RO, print_fails, &render_rc), 0);
    }
    void TearDown() override
    {
        kzmt_info_remove_node(&root);
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(kzmt_info_root(), nullptr);
        vmk::usercopy_clear_faults();
        izmt_cleanup_memory();
    }

    // One request through the caller's copy of record and bulk area.
    static Reply request(const std::string &path, u32 size, u32 type, u32 mode, u64 value = 0,
                         const std::string &bulk_in = "", size_t bulk_room = 0)
    {
        size_t room = bulk_room ? bulk_room : std::max<size_t>(bulk_in.size(), size);
        std::vector<char> user(sizeof(zamtrel_ioctl_kinfo) + room, '\x5a');
        zamtrel_ioctl_kinfo rec{};
        std::memcpy(rec.path, path.data(), std::min(path.size(), sizeof rec.path));
        rec.size = size;
        rec.type = type;
        rec.mode = mode;
        rec.value = value;
        std::memcpy(user.data(), &rec, sizeof rec);
        std::memcpy(user.data() + sizeof rec, bulk_in.data(), bulk_in.size());
        Reply r;
        r.rc = kzmt_info_ioctl(user.data());
        std::memcpy(&r.rec, user.data(), sizeof r.rec);
        r.bulk.assign(user.data() + sizeof rec, room);
        return r;
    }
};

TEST_F(InfoTree, CreationRules)
{
    EXPECT_EQ(kzmt_info_create_value(card, "rw32", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RO, &ro32, 0), -EEXIST);
    kzmt_info_node *dup = card;
    EXPECT_EQ(kzmt_info_create_dir(root, "zmc0", &dup), -EEXIST);
    EXPECT_EQ(dup, nullptr);
    kzmt_info_node *second = nullptr;
    EXPECT_EQ(kzmt_info_create_dir(nullptr, "other", &second), -EEXIST);  // one tree
    EXPECT_EQ(kzmt_info_create_text(nullptr, "t", KZMT_INFO_MODE_RO, print_version, nullptr), -EINVAL);
    EXPECT_EQ(kzmt_info_create_value(nullptr, "v", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RO, &ro32, 0), -EINVAL);
    EXPECT_EQ(kzmt_info_create_proc(card, "t", KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_RO, nullptr, &ro32, 0), -EINVAL);
    // The first node of the name is still the one answered.
    Reply r = request("zamtrel.zmc0.rw32", 0, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.mode, KZMT_INFO_MODE_RW);
    kzmt_info_remove_node(nullptr);
    kzmt_info_node *none = nullptr;
    kzmt_info_remove_node(&none);
}

TEST_F(InfoTree, PathsResolveByDottedNames)
{
    struct Case {
        const char *path;
        int rc;
        u32 type;
    } cases[] = {
        {"zamtrel.zmc0.rw32", 0, KZMT_INFO_TYPE_UINT32},
        {"..zamtrel...zmc0.rw32..", 0, KZMT_INFO_TYPE_UINT32},
        {".zamtrel.zmc0", 0, KZMT_INFO_TYPE_DIR},
        {"...", 0, KZMT_INFO_TYPE_DIR},
        {"zamtrel.zmc0.rw32.x", -ENOENT, 0},
        {"zamtrel.zmc0.rw3", -ENOENT, 0},
        {"zamtrelx.zmc0", -ENOENT, 0},
        {"zmc0.rw32", -ENOENT, 0},
    };
    for (auto &c : cases) {
        vmk::log_clear();
        Reply r = request(c.path, 0, 0, 0);
        EXPECT_EQ(r.rc, c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(r.rec.type, c.type) << c.path;
        } else {
            EXPECT_TRUE(vmk::log_contains(std::string("<6>zmtinf Cannot find node ") + c.path + "."))
                << c.path;
            EXPECT_EQ(r.rec.type, 0u);  // nothing copied back
        }
    }
}

TEST_F(InfoTree, QueriesAnswerSizeTypeAndMode)
{
    struct Case {
        const char *path;
        u32 size, type, mode;
    } cases[] = {
        {"zamtrel.version", 14, KZMT_INFO_TYPE_TEXT, 0x124},
        {"zamtrel.zmc0.ro32", 4, KZMT_INFO_TYPE_UINT32, 0x124},
        {"zamtrel.zmc0.rw64", 8, KZMT_INFO_TYPE_UINT64, 0x1a4},
        {"zamtrel.zmc0.blob", 6, KZMT_INFO_TYPE_BLOB, 0x1a4},
        {"zamtrel.zmc0.lines", 21, KZMT_INFO_TYPE_SEQFILE, 0x124},
    };
    for (auto &c : cases) {
        Reply r = request(c.path, 0, 0, 0);
        ASSERT_EQ(r.rc, 0) << c.path;
        EXPECT_EQ(r.rec.size, c.size) << c.path;
        EXPECT_EQ(r.rec.type, c.type) << c.path;
        EXPECT_EQ(r.rec.mode, c.mode) << c.path;
    }
}

TEST_F(InfoTree, TextReadsAreBoundedByTheCallersSize)
{
    Reply r = request("zamtrel.version", 4, KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_READ, 0, "", 8);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk.substr(0, 4), "1.2.");
    EXPECT_EQ(r.bulk[4], '\x5a');  // nothing past the size
    EXPECT_EQ(r.rec.size, 4u);

    // A larger size gets the whole text, its last character replaced by the
    // terminator of the bounded print, and the size becomes its length.
    r = request("zamtrel.version", 100, KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.size, 14u);
    EXPECT_EQ(std::string(r.bulk.data(), 14), std::string("1.2.3 build 4\0", 14));

    r = request("zamtrel.zmc0.lines", 100, KZMT_INFO_TYPE_SEQFILE, KZMT_INFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.bulk.data(), 14), "line 0\nline 1\n");

    // Rendered nodes cannot be written.
    r = request("zamtrel.version", 4, KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_READ | KZMT_INFO_MODE_WRITE);
    EXPECT_EQ(r.rc, -EACCES);

    // A failing rendering answers its code, negative.
    for (int code : {5, -7}) {
        render_rc = code;
        EXPECT_EQ(request("zamtrel.zmc0.broken", 0, 0, 0).rc, -std::abs(code));
    }
}

TEST_F(InfoTree, ValueReadsAndWrites)
{
    struct Case {
        const char *what;
        const char *path;
        u32 size, type, mode;
        u64 value;
        int rc;
        u64 inline_after;  // checked on success
    } cases[] = {
        {"read with a short size", "zamtrel.zmc0.ro32", 2, 2, 0x100, 0, -ENOMEM, 0},
        {"read with a long size", "zamtrel.zmc0.ro32", 8, 2, 0x100, 0xffffffff00000000ull, 0, 0xffffffff00000007ull},
        {"64-bit read", "zamtrel.zmc0.rw64", 8, 4, 0x100, 0, 0, 0x1122334455667788ull},
        {"write to a read-only node", "zamtrel.zmc0.ro32", 4, 2, 0x80, 1, -EACCES, 0},
        {"a bit the node lacks", "zamtrel.zmc0.rw32", 4, 2, 0x100 | 0x1, 0, -EACCES, 0},
        {"type mismatch", "zamtrel.zmc0.rw32", 4, 4, 0x100, 0, -EINVAL, 0},
        {"type 0", "zamtrel.zmc0.rw32", 4, 0, 0x100, 0, -EINVAL, 0},
        {"mode 0", "zamtrel.zmc0.rw32", 4, 2, 0, 0, -EINVAL, 0},
        {"write", "zamtrel.zmc0.rw32", 4, 2, 0x80, 42, 0, 42},
        {"write too long", "zamtrel.zmc0.rw32", 8, 2, 0x80, 43, -ENOMEM, 0},
        {"failed write with a read", "zamtrel.zmc0.rw32", 8, 2, 0x180, 44, -ENOMEM, 0},
        {"write then read", "zamtrel.zmc0.rw32", 4, 2, 0x180, 45, 0, 45},
        {"handler refuses", "zamtrel.zmc0.limited", 4, 2, 0x180, 101, -EINVAL, 0},
        {"handler accepts", "zamtrel.zmc0.limited", 4, 2, 0x180, 100, 0, 100},
    };
    for (auto &c : cases) {
        u32 rw_before = rw32;
        Reply r = request(c.path, c.size, c.type, c.mode, c.value);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.rc == 0)
            EXPECT_EQ(r.rec.value, c.inline_after) << c.what;
        else
            EXPECT_EQ(rw32, rw_before) << c.what;  // a failed request changes nothing
    }
    EXPECT_EQ(rw32, 45u);
    EXPECT_EQ(lim, 100u);
    EXPECT_EQ(ro32, 7u);
}

TEST_F(InfoTree, BlobsTravelThroughTheBulkArea)
{
    Reply r = request("zamtrel.zmc0.blob", 6, KZMT_INFO_TYPE_BLOB, KZMT_INFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk, std::string("\1\2\3\4\5\6", 6));
    r = request("zamtrel.zmc0.blob", 3, KZMT_INFO_TYPE_BLOB, KZMT_INFO_MODE_WRITE, 0, "abc");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), 6), std::string("abc\4\5\6", 6));
    // A caller size far beyond the node is refused; it sizes nothing.
    EXPECT_EQ(request("zamtrel.zmc0.blob", 0x40000000u, KZMT_INFO_TYPE_BLOB, KZMT_INFO_MODE_WRITE, 0, "", 8).rc,
              -ENOMEM);

    // A bulk area the caller does not have.
    std::vector<char> user(sizeof(zamtrel_ioctl_kinfo) + 16, 0);
    auto *rec = reinterpret_cast<zamtrel_ioctl_kinfo *>(user.data());
    std::strcpy(rec->path, "zamtrel.zmc0.blob");
    rec->size = 6;
    rec->type = KZMT_INFO_TYPE_BLOB;
    rec->mode = KZMT_INFO_MODE_WRITE;
    vmk::usercopy_add_bad_range(user.data() + sizeof *rec, 16);
    EXPECT_EQ(kzmt_info_ioctl(user.data()), -EFAULT);
    vmk::usercopy_clear_faults();
    EXPECT_EQ(blob[0], 'a');

    // A record the caller does not have.
    vmk::usercopy_add_bad_range(user.data(), 8);
    EXPECT_EQ(kzmt_info_ioctl(user.data()), -EFAULT);
}

TEST_F(InfoTree, KeyListInRingOrder)
{
    kzmt_info_node *sub = nullptr;
    ASSERT_EQ(kzmt_info_create_dir(card, "sub", &sub), 0);
    ASSERT_EQ(kzmt_info_create_value(sub, "x", KZMT_INFO_TYPE_UINT32, KZMT_INFO_MODE_RO, &ro32, 0), 0);
    const std::string all = std::string(".zamtrel.version\0", 17) +
                            std::string(".zamtrel.zmc0.ro32\0.zamtrel.zmc0.rw32\0.zamtrel.zmc0.rw64\0", 57) +
                            std::string(".zamtrel.zmc0.blob\0.zamtrel.zmc0.limited\0.zamtrel.zmc0.lines\0", 61) +
                            std::string(".zamtrel.zmc0.broken\0.zamtrel.zmc0.sub.x\0", 41);

    Reply r = request("", 0, 0, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.size, all.size());
    EXPECT_EQ(r.rec.type, KZMT_INFO_TYPE_BLOB);
    EXPECT_EQ(r.rec.mode, KZMT_INFO_MODE_READ);

    r = request("", static_cast<u32>(all.size()), 0, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk, all);

    // A small size: the first entries, the last one cut, and zeros after it
    // up to the size.
    r = request("", 20, 0, 0, 0, "", 24);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.size, all.size());
    EXPECT_EQ(r.bulk.substr(0, 20), all.substr(0, 20));
    r = request("", static_cast<u32>(all.size() + 10), 0, 0);
    EXPECT_EQ(r.bulk.substr(all.size()), std::string(10, '\0'));

    // Removing a directory takes its nodes out of the list.
    kzmt_info_remove_node(&card);
    EXPECT_EQ(card, nullptr);
    r = request("", 100, 0, 0);
    EXPECT_EQ(r.rec.size, 17u);
    EXPECT_EQ(request("zamtrel.zmc0.rw32", 0, 0, 0).rc, -ENOENT);
}

// A path field without a terminator is read as its first 255 bytes only:
// what follows the field is never taken as part of the path.
TEST_F(InfoTree, PathFieldIsCutAt255Bytes)
{
    std::string path = "zamtrel.zmc0.rw32";
    path.append(255 - path.size(), '.');  // repeated dots are skipped
    path.push_back('x');                 // byte 256: no room for a terminator
    ASSERT_EQ(path.size(), sizeof(zamtrel_ioctl_kinfo::path));
    Reply r = request(path, 0, 0, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.size, 4u);
    EXPECT_EQ(r.rec.type, KZMT_INFO_TYPE_UINT32);
}

// Text and sequence nodes are rendered, never written: a write that the
// node's mode would grant is refused and answers no text.
TEST_F(InfoTree, RenderedNodesRefuseWrites)
{
    ASSERT_EQ(kzmt_info_create_text(card, "wtext", KZMT_INFO_MODE_RW, print_version, nullptr), 0);
    ASSERT_EQ(kzmt_info_create_seqf(card, "wseq", KZMT_INFO_MODE_RW, &g_seq, &seq_count), 0);
    struct Case {
        const char *path;
        u32 type, mode;
    } cases[] = {
        {"zamtrel.zmc0.wtext", KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_WRITE},
        {"zamtrel.zmc0.wtext", KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_RW},
        {"zamtrel.zmc0.wseq", KZMT_INFO_TYPE_SEQFILE, KZMT_INFO_MODE_WRITE},
    };
    for (const Case &c : cases) {
        Reply r = request(c.path, 32, c.type, c.mode, 0, "new text");
        EXPECT_EQ(r.rc, -EACCES) << c.path << " mode " << c.mode;
        EXPECT_EQ(r.bulk.substr(0, 8), "new text") << "nothing rendered into the caller's area";
    }
    Reply r = request("zamtrel.zmc0.wtext", 32, KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_READ);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk.substr(0, 13), "1.2.3 build 4");
}

// A caller's large size is legal for reads of blobs and the key list, but it
// never sizes the driver's buffers: those follow the node or the list. The
// module heap is given a limit far below the caller's size, as the loader
// gives one, so a buffer sized by the caller would fail the request.
TEST_F(InfoTree, LargeReadSizesDoNotSizeBuffers)
{
    constexpr u32 kBig = 16u << 20;
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    ASSERT_EQ(vmk_HeapCreate("info-test", 0, 1u << 20, &heap), 0);
    vmk_HeapID saved = *vmk_module_desc.heap_slot;
    *vmk_module_desc.heap_slot = heap;
    kzmt_mem_stats before, after;
    kzmt_mem_get_stats(&before);
    Reply r = request("zamtrel.zmc0.blob", kBig, KZMT_INFO_TYPE_BLOB, KZMT_INFO_MODE_READ, 0, "", kBig);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk.substr(0, 6), std::string("\1\2\3\4\5\6", 6));
    r = request("", kBig, 0, 0, 0, "", kBig);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bulk.substr(0, 17), std::string(".zamtrel.version\0", 17));
    EXPECT_EQ(r.bulk.substr(r.rec.size, 64), std::string(64, '\0'));
    kzmt_mem_get_stats(&after);
    EXPECT_LT(after.heap_footprint - before.heap_footprint, 1u << 20)
        << "a buffer was sized by the caller";
    EXPECT_EQ(vmk::heap_get_stats(heap).failed_allocations, 0u);
    *vmk_module_desc.heap_slot = saved;
    vmk_HeapDestroy(heap);
}

// The key list reaches the caller only after the tree's mutex is released:
// while each copy into the caller's area is under way (a copy to a client
// process may take long), another thread can still create and remove a
// node. Each copy waits for that thread, with a generous bound that only
// a held tree reaches.
struct ProbingCopy : vmk_usercopy_channel {
    kzmt_info_node *dir = nullptr;
    const char *bulk = nullptr;
    unsigned probes = 0, blocked = 0;
    std::vector<std::thread> others;  // joined once the request has ended

    static unsigned long copy_fn(vmk_usercopy_channel *c, int to_user, void *kbuf, uint64_t user,
                                 unsigned long n)
    {
        auto *self = static_cast<ProbingCopy *>(c);
        char *at = reinterpret_cast<char *>(static_cast<uintptr_t>(user));
        if (to_user && at >= self->bulk && !self->blocked)
            self->probe();
        if (to_user)
            std::memcpy(at, kbuf, n);
        else
            std::memcpy(kbuf, at, n);
        return 0;
    }
    void probe()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        const std::string name = "probe" + std::to_string(probes++);
        kzmt_info_node *parent = dir;
        others.emplace_back([done, name, parent] {
            kzmt_info_node *n = nullptr;
            if (kzmt_info_create_dir(parent, name.c_str(), &n) == 0)
                kzmt_info_remove_node(&n);
            *done = true;
        });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!*done && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        blocked += !*done;
    }
};

TEST_F(InfoTree, KeyListIsCopiedOutWithTheTreeReleased)
{
    constexpr u32 kSize = 200000;  // the list and several blocks of zeros
    std::vector<char> user(sizeof(zamtrel_ioctl_kinfo) + kSize, '\x5a');
    zamtrel_ioctl_kinfo rec{};
    rec.size = kSize;
    std::memcpy(user.data(), &rec, sizeof rec);
    ProbingCopy pc;
    pc.copy = &ProbingCopy::copy_fn;
    pc.dir = card;
    pc.bulk = user.data() + sizeof rec;
    vmk_usercopy_set_channel(&pc);
    const int rc = kzmt_info_ioctl(user.data());
    vmk_usercopy_set_channel(nullptr);
    for (std::thread &t : pc.others)
        t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(pc.probes, 2u);
    EXPECT_EQ(pc.blocked, 0u) << "a copy to the caller ran with the tree held";
    std::memcpy(&rec, user.data(), sizeof rec);
    EXPECT_EQ(std::string(pc.bulk, 17), std::string(".zamtrel.version\0", 17));
    EXPECT_EQ(std::string(pc.bulk + rec.size, kSize - rec.size), std::string(kSize - rec.size, '\0'));
}

TEST_F(InfoTree, PrintfAndWriteKeepTheirCounts)
{
    char buf[8];
    kzmt_info_data *dh = nullptr;
    ASSERT_EQ(kzmt_info_alloc_data_handle(nullptr, buf, sizeof buf, &dh), 0);
    EXPECT_EQ(kzmt_info_data_get_eof(dh), 1u);
    EXPECT_EQ(kzmt_info_printf(dh, "%s", "abc"), 3);
    EXPECT_EQ(kzmt_info_data_size_valid(dh), 3u);
    EXPECT_EQ(kzmt_info_printf(dh, "%s", "toolong"), 7);  // does not fit
    EXPECT_EQ(kzmt_info_data_size_valid(dh), 8u);
    EXPECT_EQ(kzmt_info_data_size_written(dh), 10u);
    EXPECT_TRUE(kzmt_info_data_overflowed(dh));
    EXPECT_EQ(kzmt_info_write(dh, "zz", 2), 0u);
    EXPECT_EQ(kzmt_info_data_size_written(dh), 12u);
    kzmt_info_free_data_handle(dh);
    kzmt_info_free_data_handle(nullptr);
}

}  // namespace
