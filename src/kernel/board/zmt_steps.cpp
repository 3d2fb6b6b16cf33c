// The step-table runner of bring-up.
#include "board/zmt_steps.h"

#include "kzmt_log.h"

namespace {

// The armed failure: set by a test before a probe, taken by the run it hits.
const char *g_fail_table = nullptr;
u32 g_fail_step = 0;
int g_fail_rc = 0;
u32 g_fail_times = 0;

bool same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // Equal strings stop together on their terminators; "ab" against "abc" compares 0 with 'c' and
    // is false.
    return *a == *b;
}

}  // namespace

void zmt_steps_fail_at(const char *table, u32 step, int rc, u32 times)
{
    g_fail_table = times ? table : nullptr;
    g_fail_step = step;
    // A code of 0 or more becomes -5, because zmt_steps_run takes just negative results as
    // failures.
    g_fail_rc = rc < 0 ? rc : -5;
    g_fail_times = times;
}

void zmt_steps_undo(const struct zmt_step *steps, u32 done, void *ctx)
{
    while (done > 0) {
        done--;
        if (steps[done].undo)
            steps[done].undo(ctx);
    }
}

int zmt_steps_run(const char *table, const struct zmt_step *steps, u32 n, void *ctx, u32 *done)
{
    int armed = -1;
    if (g_fail_table && same(g_fail_table, table)) {
        armed = (int)g_fail_step;
        // Counted per run of the table, even if the armed index lies past its last step and
        // nothing fails.
        if (--g_fail_times == 0)
            g_fail_table = nullptr;
    }
    for (u32 i = 0; i < n; i++) {
        int rc = (int)i == armed ? g_fail_rc : steps[i].action(ctx);
        if (rc < 0) {
            if ((int)i == armed)
                kzmt_print(KZMT_ERR "%s: step %s failed (injected): %d\n", table, steps[i].name, rc);
            // The failed step must clean up after itself: a failure at i = 2 undoes steps 1 and 0,
            // not 2.
            zmt_steps_undo(steps, i, ctx);
            if (done)
                *done = 0;
            return rc;
        }
    }
    if (done)
        *done = n;
    return 0;
}
