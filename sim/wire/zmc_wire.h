// Wire format of a control device served as a Unix socket.
//
// The simulated host serves each misc character device "<name>" as a Unix
// stream socket at <root>/dev/<name>, with SO_PASSCRED on, so every message
// a caller sends carries its process id, user and group as the kernel
// verified them (SCM_CREDENTIALS). Connecting is open(2): right after accept
// the host runs the device's open operation for the process that connected
// and sends its answer as a zmc_wire_reply with sequence number 0; a
// negative result is followed by the host closing the connection. A process
// that the host cannot see (process id 0 in the host's namespace) is
// refused with -EPERM.
//
// Each ioctl is one zmc_wire_request {ZMC_WIRE_IOCTL, command word, caller's
// argument address, sequence number}, sent in one message. The host admits
// a message only when its credentials name the process that opened the
// device; any other request (another process, a process the host cannot
// see, no credentials) is answered -EPERM without running the driver. A
// poll is {ZMC_WIRE_POLL, event mask, timeout in milliseconds or -1}; its
// reply carries the ready events in `revents`. Closing the connection is
// close(2): the host runs release.
//
// User copies: the host never reads or writes the caller's memory itself.
// While an admitted ioctl runs, each copy the driver makes from or to the
// caller is a copy request on the same connection: a zmc_wire_reply with the
// ioctl's sequence number and ZMC_WIRE_COPY_FROM_USER or ZMC_WIRE_COPY_TO_USER
// in `flags`, followed by a zmc_wire_copy {caller's address, length} and,
// for a copy to the caller, `length` bytes to store there. The caller
// answers from its own memory with one zmc_wire_request {ZMC_WIRE_COPY_ANSWER,
// bytes copied, 0, the same sequence number} and, for a copy from the
// caller, that many bytes read at the address. Bytes copied is the longest
// prefix the caller could read or write (less than asked when the range
// runs into memory it does not have). An answer from any process but the
// opener, a malformed or late answer, or a connection that is gone fails
// the copy (the driver sees -EFAULT); a copy is at most ZMC_WIRE_COPY_MAX
// bytes, longer ones are split by the host.
//
// Replies echo the request's sequence number. While an open or a request
// runs, the host sends a reply with ZMC_WIRE_REPLY_BUSY set every
// ZMC_WIRE_BUSY_INTERVAL_MS, so a caller can bound how long it waits for a
// silent host without limiting how long a command may take; the reply
// without any flag is the answer.
//
// Shared by the host's server (sim/vmk) and the shell's client (sim/shell),
// which may be a 32-bit program: every field has a fixed width.
#ifndef ZMC_WIRE_H
#define ZMC_WIRE_H

#include <stdint.h>

#define ZMC_WIRE_IOCTL 1u
#define ZMC_WIRE_POLL 2u
#define ZMC_WIRE_COPY_ANSWER 3u

// zmc_wire_reply.flags: the request is still running; the answer follows.
#define ZMC_WIRE_REPLY_BUSY 1u
// zmc_wire_reply.flags: a copy request (a zmc_wire_copy follows).
#define ZMC_WIRE_COPY_FROM_USER 2u
#define ZMC_WIRE_COPY_TO_USER 4u

// The host sends a busy reply after a request has run this long, and again
// each time this much more has passed.
#define ZMC_WIRE_BUSY_INTERVAL_MS 250u

// Largest length of one copy request.
#define ZMC_WIRE_COPY_MAX 65536u

struct zmc_wire_request {
    uint32_t kind;     // ZMC_WIRE_IOCTL, ZMC_WIRE_POLL or ZMC_WIRE_COPY_ANSWER
    uint32_t cmd;      // ioctl command word, poll event mask, or bytes copied
    uint64_t arg;      // caller's argument address, or poll timeout (ms, -1 = none)
    uint32_t seq;      // echoed in every reply to this request
    uint32_t reserved;
};

struct zmc_wire_reply {
    int32_t result;    // ioctl or open result: 0, a positive answer or a negative errno
    uint32_t revents;  // poll: ready events
    uint32_t seq;      // the request's sequence number (0: the open)
    uint32_t flags;    // ZMC_WIRE_REPLY_BUSY, ZMC_WIRE_COPY_FROM_USER, ZMC_WIRE_COPY_TO_USER
};

struct zmc_wire_copy {
    uint64_t addr;     // caller's address
    uint32_t len;      // bytes, at most ZMC_WIRE_COPY_MAX
    uint32_t reserved;
};

#ifdef __cplusplus
static_assert(sizeof(zmc_wire_request) == 24, "request layout");
static_assert(__builtin_offsetof(zmc_wire_request, arg) == 8, "request argument offset");
static_assert(__builtin_offsetof(zmc_wire_request, seq) == 16, "request sequence offset");
static_assert(sizeof(zmc_wire_reply) == 16, "reply layout");
static_assert(__builtin_offsetof(zmc_wire_reply, seq) == 8, "reply sequence offset");
static_assert(sizeof(zmc_wire_copy) == 16, "copy layout");
#endif

#endif
