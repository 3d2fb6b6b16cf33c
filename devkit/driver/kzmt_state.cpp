// State objects: guarded transitions, membership tests, waits and counters.
#include "kzmt_state.h"

namespace {

int in_list(u32 state, int n, va_list states) {
    for (int i = 0; i < n; i++)
        if (static_cast<u32>(va_arg(states, int)) == state) return 1;
    return 0;
}

// Stores a new value and wakes the waiters; lock held.
void store_locked(zmt_state_object *obj, u32 value) {
    obj->state = value;
    zamtrel_condvar_broadcast(&obj->cv);
}

}  // namespace

void zmt_state_object_init(zmt_state_object *obj, u32 initial, const char *cv_name,
                           const char *lock_name) {
    zamtrel_init_spin(&obj->lock, lock_name);
    zamtrel_condvar_init(&obj->cv, cv_name);
    obj->state = initial;
}

int zmt_state_transition(zmt_state_object *obj, const zmt_state_transition_row *table,
                         zmt_state_transition_fn fn, void *arg) {
    zamtrel_spin_lock_irqsave(&obj->lock);
    const u32 s = obj->state;
    int answer = -1;
    for (const zmt_state_transition_row *row = table; row->result != -1; row++) {
        // A state of 32 or more is in no row's mask.
        if (s >= 32 || !(row->from_mask & (1u << s))) continue;
        answer = row->result;
        if (row->to_state != -1 && static_cast<u32>(row->to_state) != s)
            store_locked(obj, static_cast<u32>(row->to_state));
        break;
    }
    int ret = fn ? fn(answer, arg) : answer;
    zamtrel_spin_unlock_irqrestore(&obj->lock);
    return ret;
}

int zmt_transition_state_va(zmt_state_object *obj, u32 *old, u32 new_state, int n,
                            va_list states) {
    zamtrel_spin_lock_irqsave(&obj->lock);
    const u32 s = obj->state;
    if (old) *old = s;
    int ok;
    if (n > 0)
        ok = in_list(s, n, states);
    else
        ok = new_state != s;
    if (ok && new_state != s) store_locked(obj, new_state);
    zamtrel_spin_unlock_irqrestore(&obj->lock);
    return ok;
}

int zmt_transition_state(zmt_state_object *obj, u32 new_state, int n, ...) {
    va_list ap;
    va_start(ap, n);
    int r = zmt_transition_state_va(obj, nullptr, new_state, n, ap);
    va_end(ap);
    return r;
}

int __zmt_state_in_one_of(zmt_state_object *obj, int n, va_list states) {
    return in_list(obj->state, n, states);
}

int zmt_state_in_one_of(zmt_state_object *obj, int n, ...) {
    va_list ap;
    va_start(ap, n);
    zamtrel_spin_lock_irqsave(&obj->lock);
    int r = __zmt_state_in_one_of(obj, n, ap);
    zamtrel_spin_unlock_irqrestore(&obj->lock);
    va_end(ap);
    return r;
}

int zmt_state_not_in_one_of(zmt_state_object *obj, int n, ...) {
    va_list ap;
    va_start(ap, n);
    int r = !in_list(obj->state, n, ap);
    va_end(ap);
    return r;
}

int __zmt_wait_on_states(zmt_state_object *obj, int n, const char *text, ...) {
    zamtrel_spin_lock_irqsave(&obj->lock);
    for (;;) {
        va_list ap;
        va_start(ap, text);
        int found = in_list(obj->state, n, ap);
        va_end(ap);
        if (found) return 1;
        zamtrel_condvar_wait(&obj->cv, &obj->lock);
    }
}

void zmt_state_up(zmt_state_object *obj) {
    zamtrel_spin_lock_irqsave(&obj->lock);
    store_locked(obj, obj->state + 1);
    zamtrel_spin_unlock_irqrestore(&obj->lock);
}

void zmt_state_down(zmt_state_object *obj) {
    zamtrel_spin_lock_irqsave(&obj->lock);
    store_locked(obj, obj->state - 1);
    zamtrel_spin_unlock_irqrestore(&obj->lock);
}
