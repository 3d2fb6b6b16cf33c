// Sequences of bring-up steps that unwind: a table of {name, action, undo}
// keeps the order in one place. A run performs the actions in order; the
// first that fails has the steps done before it undone, newest first, and
// its result returned. Undo of a completed run (teardown) is the same walk.
//
// A test may make the next run of a named table fail at a chosen step (the
// action is then not called), so that every unwinding point is reached.
// Probe and remove context; may sleep as the steps do.
#ifndef ZMT_STEPS_H
#define ZMT_STEPS_H

#include <zamtrel/zmt_types.h>

struct zmt_step {
    const char *name;
    int (*action)(void *ctx);   // 0 or a negative code
    void (*undo)(void *ctx);    // may be null: nothing to take back
};

// Runs steps [0, n): 0, or the first negative result after the steps done
// were undone. *done (may be null) receives the count of steps that
// completed and stay done (n on success, 0 on failure).
int zmt_steps_run(const char *table, const struct zmt_step *steps, u32 n, void *ctx, u32 *done);
// Undoes steps [0, done), newest first.
void zmt_steps_undo(const struct zmt_step *steps, u32 done, void *ctx);

// Test hook: the next `times` runs of `table` fail at step index `step`
// with `rc` (negative), after the steps before it ran. A null table clears it.
void zmt_steps_fail_at(const char *table, u32 step, int rc, u32 times = 1);

#endif
