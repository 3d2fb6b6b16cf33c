// Wire format of a control device served as a Unix socket.
//
// The simulated host serves each misc character device "<name>" as a Unix
// stream socket at <root>/dev/<name>, with SO_PASSCRED on, so every message
// a caller sends carries its process id, user and group as the kernel
// verified them (SCM_CREDENTIALS). Connecting is open(2): right after accept
// the host runs the device's open operation for the process that connected
// and sends one zmc_wire_open_reply; a negative result is followed by the
// host closing the connection. A process that the host cannot see (process
// id 0 in the host's namespace) is refused with -EPERM.
//
// Each ioctl is one zmc_wire_request {ZMC_WIRE_IOCTL, command word, caller's
// argument address, sequence number}, sent in one message. The host admits
// the request only when its credentials name the process that opened the
// device; any other request (another process, a process the host cannot
// see, no credentials) is answered -EPERM without touching memory. An
// admitted ioctl's user-copy routines read and write the caller's memory at
// the argument address (process_vm_readv/writev on that process id). A poll
// is {ZMC_WIRE_POLL, event mask, timeout in milliseconds or -1}; its reply
// carries the ready events in `revents`. Closing the connection is close(2):
// the host runs release.
//
// Replies echo the request's sequence number. While a request runs, the host
// sends a reply with ZMC_WIRE_REPLY_BUSY set every ZMC_WIRE_BUSY_INTERVAL_MS,
// so a caller can bound how long it waits for a silent host without limiting
// how long a command may take; the reply without that flag is the answer.
//
// Shared by the host's server (sim/vmk) and the shell's client (sim/shell),
// which may be a 32-bit program: every field has a fixed width.
#ifndef ZMC_WIRE_H
#define ZMC_WIRE_H

#include <stdint.h>

#define ZMC_WIRE_IOCTL 1u
#define ZMC_WIRE_POLL 2u

// zmc_wire_reply.flags: the request is still running; the answer follows.
#define ZMC_WIRE_REPLY_BUSY 1u

// The host sends a busy reply after a request has run this long, and again
// each time this much more has passed.
#define ZMC_WIRE_BUSY_INTERVAL_MS 250u

struct zmc_wire_open_reply {
    int32_t result;
    uint32_t reserved;
};

struct zmc_wire_request {
    uint32_t kind;     // ZMC_WIRE_IOCTL or ZMC_WIRE_POLL
    uint32_t cmd;      // ioctl command word, or poll event mask
    uint64_t arg;      // caller's argument address, or poll timeout (ms, -1 = none)
    uint32_t seq;      // echoed in every reply to this request
    uint32_t reserved;
};

struct zmc_wire_reply {
    int32_t result;    // ioctl result: 0, a positive answer or a negative errno
    uint32_t revents;  // poll: ready events
    uint32_t seq;      // the request's sequence number
    uint32_t flags;    // ZMC_WIRE_REPLY_BUSY
};

#ifdef __cplusplus
static_assert(sizeof(zmc_wire_open_reply) == 8, "open reply layout");
static_assert(sizeof(zmc_wire_request) == 24, "request layout");
static_assert(__builtin_offsetof(zmc_wire_request, arg) == 8, "request argument offset");
static_assert(__builtin_offsetof(zmc_wire_request, seq) == 16, "request sequence offset");
static_assert(sizeof(zmc_wire_reply) == 16, "reply layout");
static_assert(__builtin_offsetof(zmc_wire_reply, seq) == 8, "reply sequence offset");
#endif

#endif
