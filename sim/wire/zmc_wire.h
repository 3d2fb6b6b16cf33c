// Wire format of a control device served as a Unix socket.
//
// The simulated host serves each misc character device "<name>" as a Unix
// stream socket at <root>/dev/<name>. Connecting is open(2): right after
// accept the host runs the device's open operation and sends one
// zmc_wire_open_reply; a negative result is followed by the host closing the
// connection. Each ioctl is one zmc_wire_request {ZMC_WIRE_IOCTL, command word,
// caller's argument address}; the host's user-copy routines read and write
// the caller's memory at that address (process_vm_readv/writev on the peer's
// process id from SO_PEERCRED), then the host answers one zmc_wire_reply with
// the ioctl's result (0 or a negative errno). A poll is {ZMC_WIRE_POLL, event
// mask, timeout in milliseconds or -1}; the reply carries the ready events in
// `revents`. Closing the connection is close(2): the host runs release.
//
// Shared by the host's server (sim/vmk) and the shell's client (sim/shell),
// which may be a 32-bit program: every field has a fixed width.
#ifndef ZMC_WIRE_H
#define ZMC_WIRE_H

#include <stdint.h>

#define ZMC_WIRE_IOCTL 1u
#define ZMC_WIRE_POLL 2u

struct zmc_wire_open_reply {
    int32_t result;
    uint32_t reserved;
};

struct zmc_wire_request {
    uint32_t kind;     // ZMC_WIRE_IOCTL or ZMC_WIRE_POLL
    uint32_t cmd;      // ioctl command word, or poll event mask
    uint64_t arg;      // caller's argument address, or poll timeout (ms, -1 = none)
};

struct zmc_wire_reply {
    int32_t result;    // ioctl result: 0 or a negative errno
    uint32_t revents;  // poll: ready events
};

#ifdef __cplusplus
static_assert(sizeof(zmc_wire_open_reply) == 8, "open reply layout");
static_assert(sizeof(zmc_wire_request) == 16, "request layout");
static_assert(sizeof(zmc_wire_reply) == 8, "reply layout");
#endif

#endif
