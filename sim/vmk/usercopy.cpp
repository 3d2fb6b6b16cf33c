// Copies between the kernel and the caller of the request being served:
// through the serving thread's copy channel when it has one (the caller
// answers from its own memory), within this process otherwise. Faults can be
// injected for tests.
#include <vmk/usercopy.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The serving thread's caller: none (copies stay in this process), or the
// channel that carries copies to it.
thread_local vmk_usercopy_channel *t_channel = nullptr;

struct fault_state {
    std::mutex mu;
    unsigned skip[2] = {0, 0};
    unsigned fail[2] = {0, 0};
    std::vector<std::pair<uintptr_t, uintptr_t>> bad;  // [begin, end)
    std::atomic<uint64_t> faults{0};
};

fault_state &faults() {
    static fault_state *f = new fault_state;
    return *f;
}

// True when this copy is to fail completely by injection.
bool injected(int dir) {
    fault_state &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    if (!f.fail[dir])
        return false;
    if (f.skip[dir]) {
        f.skip[dir]--;
        return false;
    }
    f.fail[dir]--;
    return true;
}

// Bytes of [addr, addr+n) usable before the first bad byte.
unsigned long usable_prefix(uintptr_t addr, unsigned long n) {
    if (addr < 4096)
        return 0;
    if (addr + n < addr)  // wraps
        n = static_cast<unsigned long>(UINTPTR_MAX - addr);
    unsigned long ok = n;
    fault_state &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    for (const auto &[b, e] : f.bad) {
        if (e <= addr || b >= addr + ok)
            continue;
        ok = b <= addr ? 0 : static_cast<unsigned long>(b - addr);
    }
    return ok;
}

unsigned long do_copy(void *to, const void *from, unsigned long n, int dir) {
    if (n == 0)
        return 0;
    fault_state &f = faults();
    if (injected(dir)) {
        f.faults++;
        return n;
    }
    unsigned long left;
    uintptr_t user = reinterpret_cast<uintptr_t>(dir == 0 ? from : to);
    if (t_channel) {
        left = dir == 0 ? t_channel->copy(t_channel, 0, to, user, n)
                        : t_channel->copy(t_channel, 1, const_cast<void *>(from), user, n);
        if (left > n)
            left = n;
    } else {
        unsigned long ok = usable_prefix(user, n);
        if (ok)
            memmove(to, from, ok);
        left = n - ok;
    }
    if (left)
        f.faults++;
    return left;
}

}  // namespace

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    return do_copy(to, from, n, 0);
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
    return do_copy(to, from, n, 1);
}

extern "C" void vmk_usercopy_set_channel(vmk_usercopy_channel *ch) { t_channel = ch; }

extern "C" int vmk_usercopy_has_channel(void) { return t_channel ? 1 : 0; }

namespace vmk {

void usercopy_fail_next(copy_dir dir, unsigned skip, unsigned count) {
    fault_state &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    for (int d = 0; d < 2; d++) {
        if (dir == copy_dir::both || (dir == copy_dir::from_user) == (d == 0)) {
            f.skip[d] = count ? skip : 0;
            f.fail[d] = count;
        }
    }
}

void usercopy_add_bad_range(const void *begin, size_t len) {
    fault_state &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    uintptr_t b = reinterpret_cast<uintptr_t>(begin);
    f.bad.emplace_back(b, b + len);
}

void usercopy_clear_faults() {
    fault_state &f = faults();
    std::lock_guard<std::mutex> g(f.mu);
    f.bad.clear();
    f.skip[0] = f.skip[1] = 0;
    f.fail[0] = f.fail[1] = 0;
    f.faults = 0;
}

uint64_t usercopy_fault_count() { return faults().faults.load(); }

}  // namespace vmk
