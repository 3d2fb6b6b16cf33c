// The management shell's services for the library and the utilities.
//
// System paths: every absolute path the library uses goes through
// shell_path, which places it under the system root (the directory named by
// ZMT_SYSROOT; "/" when unset or empty).
//
// Control devices: shell_dev_open connects to the Unix socket that serves
// the device at <root><path> (wire format sim/wire/zmc_wire.h) and falls back
// to a plain open for anything that is not a socket; shell_dev_ioctl sends
// the command word and the caller's argument address with this process's
// credentials, and answers the host's copy requests for that ioctl from
// this process's own memory (the host never reaches into it). Only the
// process that opened a descriptor is served on it. Each answer is matched
// to its request, and a host that stays silent (no answer and no busy
// reply) for the reply limit fails the request with ETIMEDOUT (an open
// waits the shorter open limit); a timed-out or mismatched exchange ends
// the connection (later requests fail with EIO). All follow the system call
// convention: -1 with errno on failure. For the utilities' tests,
// ZMT_SHELL_FAULT="gone-after:N" fails every request and open after this
// process's first N requests with ENODEV (cards pulled), "eio-after:N" every
// request after the first N with EIO (a driver refusing every command);
// "hold-at:CMD:PATH" and "hold-after:CMD:PATH" hold every request from the
// command word CMD (hex) on, or from its answer on, until the file PATH
// exists (PATH.held tells that a request waits).
//
// Clocks and sleeps: one seam, so tests can switch to a virtual clock on
// which sleeps return at once and advance the clock instead.
#ifndef SHELL_SHELL_H
#define SHELL_SHELL_H

#include <cstdint>
#include <ctime>
#include <string>

// The system root: ZMT_SYSROOT, or "/" when unset or empty.
std::string shell_sysroot();
// An absolute path placed under the system root ("/dev/zmc0" with root
// "/tmp/r" gives "/tmp/r/dev/zmc0"); relative paths are returned unchanged.
std::string shell_path(const char* path);

// Open a control device read-write: a descriptor, or -1 with errno (ENOENT
// when nothing is there, the host's open error when it refuses).
int shell_dev_open(const char* path);
// One ioctl: the command's non-negative answer, or -1 with errno set to the
// driver's error. Thread-safe per descriptor.
int shell_dev_ioctl(int fd, unsigned long cmd, void* arg);
// Wait for poll events on a control device; the ready events in *revents.
int shell_dev_poll(int fd, short events, int timeout_ms, short* revents);
// Requests sent by shell_dev_ioctl since the last reset, and the number of
// distinct command words among them (the first 256 kept). For benchmarks.
void shell_dev_ioctl_stats(uint64_t* requests, unsigned* distinct_commands);
void shell_dev_ioctl_stats_reset();
// Close a control device (the host runs its release).
int shell_dev_close(int fd);
// How long a request waits for a silent host, in milliseconds (0 restores
// the default of 10 s). For tests.
void shell_dev_set_reply_limit_ms(unsigned ms);
// How long an open waits for a silent host, in milliseconds (0 restores the
// default of 3 s; never longer than the reply limit). For tests.
void shell_dev_set_open_limit_ms(unsigned ms);

// True when "/dev/mem" (under the system root) may be read and written.
bool shell_devmem_access();

// Wall-clock seconds, monotonic microseconds and processor-clock ticks.
time_t shell_time();
uint64_t shell_monotonic_us();
clock_t shell_clock();
// Sleep; on the virtual clock the clock advances instead.
void shell_usleep(uint64_t us);
void shell_sleep(unsigned seconds);

// Virtual clock for tests: while on, time stands still except for sleeps and
// shell_clock_advance_us. Turning it on starts from the real current time.
void shell_clock_set_virtual(bool on);
bool shell_clock_is_virtual();
void shell_clock_advance_us(uint64_t us);

#endif
