// The operation base: worker thread, run and state locks, result record.
#include "handles/ops/operation_handle.h"

#include <unistd.h>

#include <cstring>

#include "qel_kinds.h"

namespace qel {
namespace {

class state_guard {
public:
    explicit state_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~state_guard() { pthread_mutex_unlock(m_); }
    state_guard(const state_guard&) = delete;
    state_guard& operator=(const state_guard&) = delete;

private:
    pthread_mutex_t* m_;
};

void write_success(error_record* err)
{
    if (err != nullptr) {
        err->code = 0;
        err->domain = 0;
        err->message[0] = '\0';
    }
}

}  // namespace

operation_handle::operation_handle()
{
    std::memset(&result_, 0, sizeof result_);
    pthread_mutex_init(&run_lock_, nullptr);
    pthread_mutex_init(&state_lock_, nullptr);
}

operation_handle::~operation_handle()
{
    // The kind's destructor has waited already; a body still running here
    // would use a dying object, so wait once more for safety.
    pthread_mutex_lock(&run_lock_);
    pthread_mutex_unlock(&run_lock_);
    pthread_mutex_destroy(&state_lock_);
    pthread_mutex_destroy(&run_lock_);
}

qel_result operation_handle::pre_run(error_record* err)
{
    write_success(err);
    return 0;
}

qel_result operation_handle::post_run(error_record* err)
{
    write_success(err);
    return 0;
}

void operation_handle::keep_returned(qel_result r)
{
    if (r != 0 && !result_failed())
        qel_fill_error(qel_result_code(r), qel_result_domain(r), &result_);
}

qel_result operation_handle::start(error_record* err)
{
    {
        state_guard g(&state_lock_);
        if (outstanding_)
            return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
        outstanding_ = true;
        started_ = false;
        finished_ = false;
    }
    result_.code = 0;
    result_.domain = 0;
    qel_result r = prepare(&result_);
    keep_returned(r);
    if (r == 0) {
        finish_owed_ = true;
        r = pre_run(&result_);
        keep_returned(r);
        if (r == 0)
            post_run_owed_ = true;
    }
    if (result_failed()) {
        state_guard g(&state_lock_);
        finished_ = true;
        return 0;
    }
    if (pthread_create(&worker_, nullptr, &operation_handle::thread_main, this) != 0) {
        body();
        return 0;
    }
    pthread_detach(worker_);
    for (;;) {
        ::usleep(500);
        state_guard g(&state_lock_);
        if (started_)
            break;
    }
    return 0;
}

void* operation_handle::thread_main(void* self)
{
    static_cast<operation_handle*>(self)->body();
    return nullptr;
}

void operation_handle::body()
{
    pthread_mutex_lock(&run_lock_);
    {
        state_guard g(&state_lock_);
        started_ = true;
    }
    keep_returned(run(&result_));
    {
        state_guard g(&state_lock_);
        finished_ = true;
    }
    pthread_mutex_unlock(&run_lock_);
}

bool operation_handle::is_running()
{
    state_guard g(&state_lock_);
    return started_ && !finished_;
}

uint32_t operation_handle::get_progress_percent()
{
    state_guard g(&state_lock_);
    if (!started_)
        return 0;
    if (finished_)
        return 100;
    uint32_t p = progress_percent();
    return p > 100 ? 100 : p;
}

void operation_handle::run_cleanup()
{
    if (post_run_owed_) {
        post_run_owed_ = false;
        keep_returned(post_run(result_failed() ? nullptr : &result_));
    }
    if (finish_owed_) {
        finish_owed_ = false;
        keep_returned(finish(result_failed() ? nullptr : &result_));
    }
}

qel_result operation_handle::wait_for_result(error_record* out)
{
    pthread_mutex_lock(&run_lock_);
    {
        state_guard g(&state_lock_);
        run_cleanup();
        outstanding_ = false;
    }
    if (result_failed() && out != nullptr) {
        out->code = result_.code;
        out->domain = result_.domain;
        std::memcpy(out->message, result_.message, sizeof out->message);
        out->message[sizeof out->message - 1] = '\0';
    }
    const qel_result r = qel_make_result(result_.code, result_.domain);
    pthread_mutex_unlock(&run_lock_);
    return r;
}

void operation_handle::wind_down()
{
    pthread_mutex_lock(&run_lock_);
    {
        state_guard g(&state_lock_);
        run_cleanup();
        outstanding_ = false;
    }
    pthread_mutex_unlock(&run_lock_);
}

operation_handle* as_operation_handle(void* handle)
{
    return dynamic_cast<operation_handle*>(object_from_handle(handle));
}

}  // namespace qel
