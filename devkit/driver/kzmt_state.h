// State objects: a u32 value guarded by an irqsave spin lock and paired with
// a condition variable broadcast on every change. Every state machine of the
// driver keeps its state in one; the meaning of the values belongs to the
// machine, this only moves and compares them.
//
// Changes run under the object's lock with interrupts disabled and may be
// made from any context; waits sleep and are thread context only.
#ifndef KZMT_STATE_H
#define KZMT_STATE_H

#include <stdarg.h>
#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zmt_state_object {
    u32 state;           // values used with the table form are below 32
    zamtrel_condvar cv;  // broadcast whenever the value changes
    zamtrel_spinlock lock;
};

// One row of a transition table; a table ends with a row whose result is -1.
struct zmt_state_transition_row {
    u32 from_mask;  // bit s set: the row applies in state s
    s16 to_state;   // new state, or -1 to keep the current one
    s16 result;     // value of the transition; -1 marks the end row
};

#define ZMT_STATE_KEEP ((s16)-1)
#define ZMT_STATE_TABLE_END {0, -1, -1}

// Called under the object's lock with the answer (-1 when no row matched)
// and the caller's argument; must not take the object's lock.
typedef int (*zmt_state_transition_fn)(int answer, void *arg);

// Initialises the lock and the condition variable and sets the first value
// (the owner may also do this itself).
void zmt_state_object_init(zmt_state_object *obj, u32 initial, const char *cv_name,
                           const char *lock_name);

// Table form: the first row whose mask holds the current state gives the
// answer and the new state (changed and broadcast only when it differs).
// Returns fn's result when fn is given, else the answer (-1: no row).
int zmt_state_transition(zmt_state_object *obj, const zmt_state_transition_row *table,
                         zmt_state_transition_fn fn, void *arg);
// List form: with n > 0 the change is accepted only from one of the n listed
// states (int arguments); with n == 0 only when the new state differs from
// the current one. *old (when given) receives the state found, also when
// refused. 1 accepted, 0 refused; a change is broadcast.
int zmt_transition_state_va(zmt_state_object *obj, u32 *old, u32 new_state, int n,
                            va_list states);
int zmt_transition_state(zmt_state_object *obj, u32 new_state, int n, ...);
// 1 when the state is one of the n listed (read under the lock).
int zmt_state_in_one_of(zmt_state_object *obj, int n, ...);
// The same without the lock; n == 0 gives 0.
int __zmt_state_in_one_of(zmt_state_object *obj, int n, va_list states);
// 1 when the state equals none of the n listed (without the lock); n == 0 gives 1.
int zmt_state_not_in_one_of(zmt_state_object *obj, int n, ...);
// Waits until the state is one of the n listed and returns 1 with the
// object's lock held (irqsave); the caller releases it with
// zamtrel_spin_unlock_irqrestore. text names the states and is not used.
int __zmt_wait_on_states(zmt_state_object *obj, int n, const char *text, ...);
#define zmt_wait_on_states(obj, n, ...) __zmt_wait_on_states((obj), (n), #__VA_ARGS__, __VA_ARGS__)
// Counter use: value + 1 / - 1 (wrapping) under the lock, always broadcast.
void zmt_state_up(zmt_state_object *obj);
void zmt_state_down(zmt_state_object *obj);

#endif
