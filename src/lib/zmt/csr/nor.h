// The card's 32-MB NOR flash through the three NOR registers of the register
// window: part identification and block map, reads, erasing the whole
// flash, and programming an image with skip-if-equal, erase, buffered
// programming, retries and a final comparison.
//
// Callers bracket NOR work with nor_enable and nor_disable. The NOR port is
// shared by the whole card: nor_read, nor_erase_all and nor_program each
// hold the card's NOR lock (nor_lock) for their whole run, so one NOR
// operation runs at a time across threads and processes. Every status poll
// is bounded; a register access that fails fails the operation.
#ifndef ZMT_CSR_NOR_H
#define ZMT_CSR_NOR_H

#include <cstdint>

#include "csr.h"
#include "progress.h"

constexpr uint32_t NOR_CTRL_OFF = 0;
constexpr uint32_t NOR_CTRL_IDLE = 1;
constexpr uint32_t NOR_CTRL_WRITE = 3;
constexpr uint32_t NOR_CTRL_READ = 5;

constexpr uint16_t NOR_PART_TOP_SMALL = 0x8919;     // 128-KB blocks, then four of 32 KB
constexpr uint16_t NOR_PART_BOTTOM_SMALL = 0x891C;  // four 32-KB blocks first
constexpr uint32_t NOR_BLOCKS = 259;
constexpr int64_t NOR_TARGET_AUTO = -1;

struct nor_block {
    uint32_t offset;  // byte offset
    uint32_t words;   // size in 16-bit words; {0, 0} ends a map
};

void nor_enable(csr_context* csr);
void nor_disable(csr_context* csr);
uint16_t nor_read_device_id(csr_context* csr);
// The block map of a known part (NOR_BLOCKS entries and the terminator), to
// be freed with free(); NULL for an unknown part (after a message) or no
// memory.
nor_block* nor_block_map(csr_context* csr, uint16_t device_id);
uint16_t nor_read_word(csr_context* csr, uint32_t offset);
// Reads `length` bytes from the byte offset into out (never more, also for
// an odd length): the length, or -1 when the lock or a register access
// failed.
int64_t nor_read(csr_context* csr, uint32_t offset, uint32_t length, void* out);
// 0, or -1 when a block failed (every block is still tried).
int nor_erase_all(csr_context* csr, const progress_callback* progress);
// Programs the image at the byte target (NOR_TARGET_AUTO: chosen by the
// length): 0 written and verified, 1 the final comparison found a
// difference, -1 failure.
int nor_program(csr_context* csr, const void* image, uint32_t length, int64_t target,
                const progress_callback* progress);

// The card's NOR lock, held per context (nested holds count): 0, or -1 with
// errno (EBUSY when another holder keeps it past the wait limit).
int nor_lock(csr_context* csr);
void nor_unlock(csr_context* csr);
// How long nor_lock waits for another holder, in milliseconds (0 restores
// the default of 120 s), and how long a status poll waits (0: 10 s). For
// tests.
void nor_set_lock_wait_ms(uint32_t ms);
void nor_set_poll_limit_ms(uint32_t ms);

#endif
