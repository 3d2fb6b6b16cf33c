// The handle object model: group loads and their cached outcomes, the typed
// store, flush, require_attribute, errno mapping, cleanup list, semaphores.
#include "handles/handle.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles/thread_helpers.h"

namespace {

// Attribute ids of the table with known types (none are restricted).
constexpr attribute_id kNone = 0;         // type none
constexpr attribute_id kBeacon = 4;       // bool
constexpr attribute_id kBoardName = 6;    // string
constexpr attribute_id kState = 154;      // u64
constexpr attribute_id kBusAmps = 7;      // float

// A handle whose group 1 holds kBeacon and kBoardName and group 2 holds
// kState; loads are counted and may be made to fail.
class test_handle : public qel::access_handle {
public:
    int loads = 0;
    int fail_errno = 0;  // non-zero: group loads fail with this errno

    qel_handle_kind kind() const override { return QEL_KIND_VXM; }
    const char* type_name() const override { return "test"; }
    qel_result group_of(attribute_id id, attribute_group* g, error_record* err) override
    {
        if (id == kBeacon || id == kBoardName || id == kNone) {
            *g = 1;
            return 0;
        }
        if (id == kState || id == kBusAmps) {
            *g = 2;
            return 0;
        }
        return qel_fill_errorf(20, 0, err, static_cast<unsigned>(id));
    }
    qel_result load_group(attribute_group g, error_record* err) override
    {
        ++loads;
        if (fail_errno != 0)
            return store_group_result(g, qel_result_code(qel_errno_to_result(fail_errno, nullptr)), 0, err);
        if (g == 1) {
            store_bool(kBeacon, 1);
            store_string(kBoardName, "brevon-x", 16);
        } else {
            store_u64(kState, 2);
        }
        return store_group_code(g, 0, err);
    }
};

TEST(HandleCache, FailedGroupIsReplayedUntilFlushed)
{
    test_handle h;
    h.fail_errno = EBUSY;
    error_record err{};
    EXPECT_EQ(qel_result_code(h.fetch_attribute(kBeacon, &err)), 32u);
    EXPECT_STREQ(err.message, "The device is busy.");
    error_record again{};
    EXPECT_EQ(qel_result_code(h.fetch_attribute(kBoardName, &again)), 32u);
    EXPECT_STREQ(again.message, "The device is busy.");
    EXPECT_EQ(h.loads, 1);  // replayed, not reloaded

    h.fail_errno = 0;
    EXPECT_EQ(h.flush_cache(nullptr), 0u);
    EXPECT_EQ(h.fetch_attribute(kBeacon, &err), 0u);
    EXPECT_EQ(h.loads, 2);
    EXPECT_EQ(h.fetch_attribute(kBoardName, &err), 0u);
    EXPECT_EQ(h.loads, 2);
    EXPECT_EQ(err.code, 0u);  // a replayed success writes code 0
}

TEST(HandleCache, StringsKeepTheirBufferAndFirstCapacity)
{
    test_handle h;
    h.store_string(kBoardName, "short", 16);
    const char* p = nullptr;
    ASSERT_TRUE(h.get_string(kBoardName, &p));
    h.store_string(kBoardName, "a value much longer than sixteen", 64);
    EXPECT_STREQ(p, "a value much lo");  // 15 characters: the first capacity stays
    h.store_string(kBoardName, "0123456789abcdef", 16);  // exactly capacity characters
    EXPECT_STREQ(p, "0123456789abcde");

    h.store_u64(kState, 9);
    h.mark_group_loaded(1, true);
    EXPECT_EQ(h.flush_cache(nullptr), 0u);
    EXPECT_TRUE(h.has_string(kBoardName));
    EXPECT_STREQ(p, "");  // emptied in place, same address
    EXPECT_FALSE(h.has_u64(kState));
    EXPECT_FALSE(h.has_group_result(1));
    EXPECT_EQ(h.fetch_attribute(kBoardName, nullptr), 0u);
    EXPECT_STREQ(p, "brevon-x");
}

TEST(HandleCache, HasAttributeAndTypedStore)
{
    test_handle h;
    error_record err{};
    EXPECT_EQ(qel_result_code(h.has_attribute(kBoardName, &err)), 17u);
    EXPECT_STREQ(err.message, "board_name is not available.");
    EXPECT_EQ(qel_result_code(h.has_attribute(kNone, nullptr)), 17u);  // type outside 1..7
    h.store_float(kBusAmps, 1.5f);
    EXPECT_EQ(h.has_attribute(kBusAmps, nullptr), 0u);
    float f = 0;
    EXPECT_TRUE(h.get_float(kBusAmps, &f));
    EXPECT_EQ(f, 1.5f);
    h.store_bool(kBeacon, 3);  // small numbers are kept as stored
    uint8_t b = 0;
    EXPECT_TRUE(h.get_bool(kBeacon, &b));
    EXPECT_EQ(b, 3);
    uint32_t u = 7;
    EXPECT_FALSE(h.get_u32(kState, &u));
    EXPECT_EQ(u, 7u);
}

TEST(HandleCache, RequireAttributeDoesNotReloadAFailedGroup)
{
    test_handle h;
    h.fail_errno = EIO;
    error_record err{};
    EXPECT_EQ(qel_result_code(h.require_attribute(kState, &err)), 12u);
    EXPECT_NE(std::strstr(err.message, "[ioctl failure: Failed to read from or write to the device.]"),
              nullptr) << err.message;
    EXPECT_EQ(h.loads, 1);
    EXPECT_EQ(qel_result_code(h.require_attribute(kBusAmps, &err)), 12u);
    EXPECT_EQ(h.loads, 1);
    EXPECT_NE(std::strstr(err.message, "[bus_amps is not available.]"), nullptr) << err.message;
    EXPECT_EQ(qel_result_code(h.require_attribute(kBusAmps, nullptr)), 12u);
    EXPECT_EQ(qel_result_code(h.require_attribute(999, nullptr)), 20u);
}

TEST(HandleBase, Defaults)
{
    test_handle h;
    error_record err{};
    EXPECT_EQ(qel_result_code(h.open(&err)), 20u);
    EXPECT_FALSE(h.is_open(&err));
    EXPECT_EQ(qel_result_code(h.set_u32_attr(297, 1, &err)), 5u);
    EXPECT_STREQ(err.message, "Attribute 297 is not settable for object test.");
    char** list = reinterpret_cast<char**>(&h);
    uint16_t count = 9;
    EXPECT_EQ(h.persistent_paths(&list, &count, &err), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(h.is_privileged());
    h.set_privileged(true);
    EXPECT_TRUE(h.is_privileged());
    EXPECT_EQ(qel::as_access_handle(&h), &h);
    EXPECT_EQ(qel::as_cachable_handle(nullptr), nullptr);
    EXPECT_STREQ(qel_default_string(), "");
    EXPECT_EQ(qel_result_code(qel_check_alloc(nullptr, &err)), 6u);
}

TEST(Errno, MappingIgnoresTheSign)
{
    struct row {
        int e;
        uint32_t code;
    } rows[] = {{EPERM, 25}, {ENOENT, 2}, {ENXIO, 2}, {ENODEV, 2}, {EINTR, 23}, {EIO, 35}, {ENOMEM, 6},
                {EACCES, 3}, {EBUSY, 32}, {-EBUSY, 32}, {EINVAL, 36}, {ESRCH, 11}, {ENOTTY, 11},
                {INT_MIN, 11}, {INT_MIN + EBUSY, 11}, {INT_MAX, 11}};
    for (const row& r : rows) {
        error_record err{};
        EXPECT_EQ(qel_result_code(qel_errno_to_result(r.e, &err)), r.code) << r.e;
        EXPECT_EQ(err.code, r.code);
    }
    error_record untouched;
    std::memset(&untouched, 0x5a, sizeof(untouched));
    EXPECT_EQ(qel_errno_to_result(0, &untouched), 0u);
    EXPECT_EQ(untouched.code, 0x5a5a5a5au);
    error_record e11{};
    qel_errno_to_result(ESRCH, &e11);
    EXPECT_STREQ(e11.message, "Internal failure.");
    errno = 0;
    EXPECT_EQ(qel_result_code(qel_result_from_ok(false, nullptr)), 11u);  // a failure stays a failure
    EXPECT_EQ(qel_result_from_ok(true, nullptr), 0u);
}

std::vector<int> g_calls;
void first_cb() { g_calls.push_back(1); }
void second_cb() { g_calls.push_back(2); }

TEST(Cleanup, RunsInOrderOnce)
{
    g_calls.clear();
    qel_run_cleanup_callbacks();  // whatever the library registered so far
    g_calls.clear();
    qel_register_cleanup(first_cb);
    qel_register_cleanup(second_cb);
    qel_run_cleanup_callbacks();
    qel_run_cleanup_callbacks();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
}

TEST(ProcSem, LockAndFailureCodes)
{
    proc_sem* a = nullptr;
    proc_sem* b = nullptr;
    ASSERT_EQ(proc_sem_create(&a, 1, "same"), 0);
    ASSERT_EQ(proc_sem_create(&b, 1, "same"), 0);
    EXPECT_EQ(qel::thread_helpers::semaphore_wait(&a, true, nullptr), 0u);
    EXPECT_EQ(proc_sem_trywait(&b), 0);  // independent of a despite the name
    EXPECT_EQ(proc_sem_trywait(&a), -1);
    EXPECT_EQ(qel::thread_helpers::semaphore_post(&a, nullptr), 0u);
    EXPECT_EQ(proc_sem_trywait(&a), 0);

    error_record err{};
    proc_sem* never = nullptr;
    EXPECT_EQ(qel_result_code(qel::thread_helpers::semaphore_wait(&never, false, &err)), 13u);
    EXPECT_STREQ(err.message, "Initialization failed.");
    EXPECT_EQ(qel_result_code(qel::thread_helpers::semaphore_wait(&never, true, &err)), 14u);
    EXPECT_EQ(qel_result_code(qel::thread_helpers::semaphore_post(&never, &err)), 14u);
    proc_sem_destroy(&a);
    proc_sem_destroy(&b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(proc_sem_error_text(ENOMEM), std::strerror(ENOMEM));
}

}  // namespace
