// Host timers. Callbacks run one at a time on the host's timer thread, in
// soft-interrupt context (in_softirq()), when the tick counter reaches the
// timer's expiry (on the virtual clock: when a test advances past it).
#ifndef VMK_TIMER_H
#define VMK_TIMER_H

#include <stdint.h>

#include <vmk/sync.h>

extern "C" {

struct timer_list {
  struct list_head entry;  // on the host's timer list while pending (next != 0)
  unsigned long expires;   // tick counter value at which it fires
  void (*function)(unsigned long data);
  unsigned long data;
  uint64_t host_seq;  // host-private: arming order
};

// Not pending; function and data are left as they are.
void init_timer(struct timer_list* t);
void setup_timer(struct timer_list* t, void (*fn)(unsigned long), unsigned long data);
// Arm (or re-arm) to fire at expires; returns 1 when the timer was pending.
// An expiry at or before the current tick fires at the next timer pass.
int __mod_timer(struct timer_list* t, unsigned long expires);
int mod_timer(struct timer_list* t, unsigned long expires);
void add_timer(struct timer_list* t);
// Disarm; 1 when it was pending. del_timer_sync also waits until a running
// callback of the timer has returned (unless called from that callback).
int del_timer(struct timer_list* t);
int del_timer_sync(struct timer_list* t);
int timer_pending(const struct timer_list* t);

}  // extern "C"

namespace vmk {
// Timers armed right now.
unsigned timer_pending_count();
}  // namespace vmk

#endif
