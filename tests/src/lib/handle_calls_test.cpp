// Calls on a handle of any kind: open, close, open test, cache flush,
// persistent paths and destroy.
#include <gtest/gtest.h>

#include <cstring>

#include "handles/handle.h"
#include "qel/qel.h"
#include "src/lib/fake_handle.h"

namespace {

using zmt_test::fake_handle;

// A handle that keeps no cache.
class plain_handle : public qel::handle_base {
public:
    qel_handle_kind kind() const override { return QEL_KIND_VSU_FACTORY; }
    const char* type_name() const override { return "vsu_factory"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id, attribute_group*, error_record* err) override
    {
        return qel_fill_error(20, 0, err);
    }
};

// A cachable handle without persistent paths.
class cache_only_handle : public qel::cachable_handle {
public:
    qel_handle_kind kind() const override { return QEL_KIND_HOST; }
    const char* type_name() const override { return "host"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id, attribute_group*, error_record* err) override
    {
        return qel_fill_error(20, 0, err);
    }
};

// A handle whose open test answers true.
class open_handle : public fake_handle {
public:
    open_handle() : fake_handle(9) {}
    bool is_open(error_record*) override { return true; }
};

template <class T>
qel_handle as_handle(T* obj)
{
    return reinterpret_cast<qel_handle>(static_cast<qel::handle_identity*>(obj));
}

TEST(HandleCalls, DestroyFreesOnceAndClearsTheVariable)
{
    error_record err;
    qel_handle h = as_handle(new fake_handle(9));
    EXPECT_EQ(qel_destroy(&h, &err), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(qel_destroy(&h, &err), 1u);
    EXPECT_STREQ(err.message, "Invalid handle.");
    EXPECT_EQ(qel_destroy(nullptr, &err), 1u);
}

TEST(HandleCalls, NullAndUnsupportedHandles)
{
    error_record err;
    plain_handle plain;
    cache_only_handle cache_only;
    const struct {
        const char* what;
        qel_result result;
        uint32_t code;
    } cases[] = {
        {"open NULL", qel_open(nullptr, &err), 1},
        {"close NULL", qel_close(nullptr, &err), 1},
        {"open unsupported", qel_open(as_handle(&plain), &err), 20},
        {"close unsupported", qel_close(as_handle(&plain), &err), 20},
        {"clear cache NULL", qel_clear_cache(nullptr, &err), 1},
        {"clear cache without a cache", qel_clear_cache(as_handle(&plain), &err), 1},
        {"paths NULL", qel_persistent_paths(nullptr, nullptr, nullptr, &err), 1},
        {"paths of a non-access handle", qel_persistent_paths(as_handle(&cache_only), nullptr, nullptr, &err), 1},
        {"clear cache of a cachable handle", qel_clear_cache(as_handle(&cache_only), &err), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.code) << c.what;
}

TEST(HandleCalls, OpenTestLeavesTheRecordUnlessItFails)
{
    error_record err;
    err.code = 36;
    open_handle open;
    EXPECT_TRUE(qel_is_handle_open(as_handle(&open), &err));
    EXPECT_EQ(err.code, 36u);
    EXPECT_FALSE(qel_is_handle_open(nullptr, &err));
    EXPECT_EQ(err.code, 36u);
    plain_handle plain;
    EXPECT_FALSE(qel_is_handle_open(as_handle(&plain), &err));
    EXPECT_EQ(err.code, 20u);
}

TEST(HandleCalls, DefaultPersistentPathsAreEmpty)
{
    error_record err;
    std::memset(&err, 0x5a, sizeof(err));
    fake_handle h(9);
    char** paths = reinterpret_cast<char**>(&err);
    uint16_t count = 7;
    EXPECT_EQ(qel_persistent_paths(h.handle(), &paths, &count, &err), 0u);
    EXPECT_EQ(paths, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(err.code, 0u);
}

}  // namespace
