// The operation base with a scripted kind: the order of its steps, which
// error stands, the cleanups owed, the progress phases, and the handle's
// life around a running worker.
#include "handles/ops/operation_handle.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qel/qel.h"

namespace {

// A gate the body waits at until the test opens it.
class gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct script {
    uint32_t prepare_code = 0;
    uint32_t pre_run_code = 0;
    uint32_t run_code = 0;
    uint32_t finish_code = 0;
    bool write_codes = true;  // false: return the code without writing it
    gate* hold = nullptr;     // the body waits here when given
};

class scripted_op final : public qel::operation_handle {
public:
    explicit scripted_op(script s) : s_(s) {}
    ~scripted_op() override
    {
        // Let a held body go on, then wait for it: it must be over before
        // this object's fields go.
        if (s_.hold != nullptr)
            s_.hold->open();
        wind_down();
        body_over_at_destroy = body_over.load();
        if (seen_at_destroy != nullptr)
            *seen_at_destroy = body_over_at_destroy;
    }

    qel_handle_kind kind() const override { return QEL_KIND_VXM_ATTACH; }
    const char* type_name() const override { return "scripted"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id, attribute_group*, error_record*) override { return 0; }

    std::string steps;
    std::atomic<bool> body_over{false};
    bool body_over_at_destroy = false;
    bool* seen_at_destroy = nullptr;
    int finish_with_null = 0;
    uint8_t progress_value = 42;

protected:
    qel_result step(char name, uint32_t code, error_record* err)
    {
        steps += name;
        if (code == 0)
            return 0;
        if (s_.write_codes)
            return qel_fill_error(code, 0, err);
        return code;
    }
    qel_result prepare(error_record* err) override { return step('p', s_.prepare_code, err); }
    qel_result pre_run(error_record* err) override { return step('r', s_.pre_run_code, err); }
    qel_result run(error_record* err) override
    {
        if (s_.hold != nullptr)
            s_.hold->wait();
        qel_result r = step('b', s_.run_code, err);
        body_over = true;
        return r;
    }
    qel_result post_run(error_record* err) override { return step('o', 0, err); }
    qel_result finish(error_record* err) override
    {
        if (err == nullptr)
            ++finish_with_null;
        return step('f', s_.finish_code, err);
    }
    uint8_t progress_percent() override { return progress_value; }

private:
    script s_;
};

qel_handle as_handle(scripted_op* op)
{
    return reinterpret_cast<qel_handle>(static_cast<qel::handle_identity*>(op));
}

struct step_case {
    const char* what;
    script s;
    uint32_t result;
    const char* steps;   // steps run by start and wait together
    bool body_started;
};

TEST(OperationHandle, StepsOwedCleanupsAndTheErrorThatStands)
{
    const step_case cases[] = {
        {"all succeed", {}, 0, "prbof", true},
        {"prepare refuses", {26, 0, 0, 0}, 26, "p", false},
        {"pre_run refuses: finish still owed", {0, 32, 0, 0}, 32, "prf", false},
        {"body fails", {0, 0, 35, 0}, 35, "prbof", true},
        {"finish fails after a good body", {0, 0, 0, 9}, 9, "prbof", true},
        {"body and finish fail: the body's stands", {0, 0, 35, 9}, 35, "prbof", true},
        {"body returns a failure it did not write", {0, 0, 35, 0, false}, 35, "prbof", true},
        {"prepare returns a failure it did not write", {26, 0, 0, 0, false}, 26, "p", false},
        {"finish returns a failure it did not write", {0, 0, 0, 9, false}, 9, "prbof", true},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* op = new scripted_op(c.s);
        qel_handle h = as_handle(op);
        error_record err{};
        ASSERT_EQ(qel_op_start(h, &err), 0u);
        if (!c.body_started) {
            EXPECT_FALSE(qel_op_is_running(h));
            EXPECT_EQ(qel_op_get_progress_percent(h), 0u);
        }
        EXPECT_EQ(qel_op_wait_for_result(h, &err), c.result);
        EXPECT_EQ(err.code, c.result);
        if (c.result != 0) {
            EXPECT_STRNE(err.message, "");
        }
        EXPECT_EQ(op->steps, c.steps);
        EXPECT_EQ(qel_op_get_progress_percent(h), c.body_started ? 100u : 0u);
        // A second wait runs nothing again and answers the same.
        EXPECT_EQ(qel_op_wait_for_result(h, &err), c.result);
        EXPECT_EQ(op->steps, c.steps);
        qel_destroy(&h, nullptr);
    }
}

TEST(OperationHandle, FinishAfterAFailureGetsNoRecord)
{
    auto* op = new scripted_op(script{0, 32, 0, 0});
    qel_handle h = as_handle(op);
    qel_op_start(h, nullptr);
    EXPECT_EQ(qel_op_wait_for_result(h, nullptr), 32u);
    EXPECT_EQ(op->finish_with_null, 1);
    qel_destroy(&h, nullptr);
}

TEST(OperationHandle, WaitBeforeStartAndCallsOnOtherHandles)
{
    auto* op = new scripted_op(script{});
    qel_handle h = as_handle(op);
    EXPECT_EQ(qel_op_get_progress_percent(h), 0u);
    EXPECT_EQ(qel_op_wait_for_result(h, nullptr), 0u);
    EXPECT_EQ(op->steps, "");
    qel_destroy(&h, nullptr);

    error_record err{};
    EXPECT_EQ(qel_op_start(nullptr, &err), 1u);
    EXPECT_STREQ(err.message, "Invalid handle.");
    EXPECT_EQ(qel_op_wait_for_result(nullptr, &err), 1u);
    EXPECT_FALSE(qel_op_is_running(nullptr));
    EXPECT_EQ(qel_op_get_progress_percent(nullptr), 0u);
}

TEST(OperationHandle, RunningPhaseAndASecondStartIsRefused)
{
    gate g;
    script s;
    s.hold = &g;
    auto* op = new scripted_op(s);
    qel_handle h = as_handle(op);
    ASSERT_EQ(qel_op_start(h, nullptr), 0u);
    // start returns only once the worker has begun the body.
    EXPECT_TRUE(qel_op_is_running(h));
    EXPECT_EQ(qel_op_get_progress_percent(h), 42u);
    error_record err{};
    EXPECT_EQ(qel_op_start(h, &err), 8u);
    EXPECT_EQ(op->steps, "pr");
    g.open();
    EXPECT_EQ(qel_op_wait_for_result(h, nullptr), 0u);
    EXPECT_EQ(op->steps, "prbof");
    // Collected: it may run again.
    EXPECT_EQ(qel_op_start(h, nullptr), 0u);
    EXPECT_EQ(qel_op_wait_for_result(h, nullptr), 0u);
    EXPECT_EQ(op->steps, "prbofprbof");
    qel_destroy(&h, nullptr);
}

TEST(OperationHandle, DestroyWaitsForARunningBodyAndRunsWhatIsOwed)
{
    gate g;
    script s;
    s.hold = &g;
    auto* op = new scripted_op(s);
    bool seen = false;
    op->seen_at_destroy = &seen;
    qel_handle h = as_handle(op);
    ASSERT_EQ(qel_op_start(h, nullptr), 0u);
    ASSERT_TRUE(qel_op_is_running(h));
    // The destructor opens the gate and must then wait for the body.
    EXPECT_EQ(qel_destroy(&h, nullptr), 0u);
    EXPECT_TRUE(seen);
}

}  // namespace
