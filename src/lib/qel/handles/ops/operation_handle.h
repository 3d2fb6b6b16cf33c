// Long-running device operations (attach, detach, format, ...): the common
// base that runs a kind's body on one detached worker thread.
//
// Order of a run: start() calls prepare and pre_run on the caller's thread,
// then the worker runs run(); wait_for_result() waits for the worker and runs
// the owed post_run and finish (post_run first), each at most once. Every
// step writes its outcome into the result record; the first error stands: a
// later step gets a null record once the result holds an error. A step that
// returns a failure without writing it is taken at its word and the failure
// is recorded.
//
// Locks: run_lock is held by the worker for the whole body (wait_for_result
// blocks on it); state_lock guards the started and finished flags and is held
// while progress_percent runs. run_lock is always taken before state_lock.
//
// The handle outlives its worker: a kind's destructor calls wind_down()
// first, which waits for a running body and runs what is still owed, so
// destroying an operation whose body runs waits for the body.
#ifndef QEL_HANDLES_OPS_OPERATION_HANDLE_H
#define QEL_HANDLES_OPS_OPERATION_HANDLE_H

#include <pthread.h>

#include <cstdint>

#include "handles/handle.h"
#include "qel/qel.h"

namespace qel {

class operation_handle : public handle_base {
public:
    operation_handle();
    ~operation_handle() override;

    // 0 when the operation was started (or refused by prepare or pre_run,
    // whose error waits for wait_for_result). A start while the previous
    // start has not been waited for is refused with code 8 and changes
    // nothing of that run.
    qel_result start(error_record* err);
    bool is_running();
    uint32_t get_progress_percent();
    // Waits for the body, runs the owed cleanups, copies an error into out
    // (when given) and returns the result. Callable any number of times.
    qel_result wait_for_result(error_record* out);

protected:
    // Steps of a kind; err is the result record, or null once it holds an
    // error (post_run and finish only).
    virtual qel_result prepare(error_record* err) = 0;
    virtual qel_result pre_run(error_record* err);
    virtual qel_result run(error_record* err) = 0;
    virtual qel_result post_run(error_record* err);
    virtual qel_result finish(error_record* err) = 0;
    // Called under state_lock while the body runs; must not wait for the
    // worker.
    virtual uint8_t progress_percent() = 0;

    // Every kind's destructor calls this first (see the file comment).
    void wind_down();

    bool finished_flag() const { return finished_; }
    const error_record& result_record() const { return result_; }

private:
    static void* thread_main(void* self);
    void body();
    bool result_failed() const { return result_.code != 0 || result_.domain != 0; }
    // Records a returned failure that its step did not write.
    void keep_returned(qel_result r);
    // Runs the owed post_run and finish; state_lock held.
    void run_cleanup();

    pthread_t worker_{};
    pthread_mutex_t run_lock_;
    pthread_mutex_t state_lock_;
    error_record result_;
    bool started_ = false;
    bool finished_ = false;
    bool finish_owed_ = false;
    bool post_run_owed_ = false;
    // A start whose run has not been collected by wait_for_result.
    bool outstanding_ = false;
};

// Null for null and for a handle of another class.
operation_handle* as_operation_handle(void* handle);

}  // namespace qel

#endif
