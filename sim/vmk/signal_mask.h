// Host threads never take the process's signals (not a public header).
#ifndef VMK_SIGNAL_MASK_H
#define VMK_SIGNAL_MASK_H

#include <signal.h>

namespace vmk::detail {

// Blocks every signal on the calling thread for the object's lifetime, so a
// thread started meanwhile begins with all of them blocked: a signal sent
// to the process (the simulated host waits for its stop signals in its main
// thread) is then never delivered to, and never kills through, a thread the
// host started, however early it was started.
class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t saved_;
};

}  // namespace vmk::detail

#endif
