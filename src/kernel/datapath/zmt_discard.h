// Discard (trim) of an attached device and the atomic-write entries.
//
// A discard of mapped sectors, or of sectors a write has in flight, first
// appends a 40-byte trim note to the log (flushed, so that the trim survives
// a power cut once it completes), then removes the range from the forward
// map; the note's packet becomes valid only when the trim removed
// something. A discard that finds nothing to trim completes at once without
// a note. Atomic writes are never performed: their entries answer -252.
#ifndef ZMT_DISCARD_H
#define ZMT_DISCARD_H

#include <zamtrel/zmt_layout.h>
#include <zamtrel/zmt_types.h>

struct zmt_device;
struct zmt_log;
struct kzmt_bio;
struct brevon_request;

enum {
    ZMT_TRIM_NOTE_BYTES = 40,
    ZMT_ATOMIC_UNSUPPORTED = -252,   // a request form the driver does not carry out
};

struct zmt_trim_note {
    u8 header[8];        // packet type, 56-bit system LBA
    u16 zero8;
    u16 count;           // entries: 1
    u32 zero12;
    u64 sectors;         // 16
    u64 first;           // 24
    u64 zero32;
};
static_assert(sizeof(struct zmt_trim_note) == ZMT_TRIM_NOTE_BYTES, "trim note");
static_assert(offsetof(struct zmt_trim_note, sectors) == 16, "trim note sectors at 16");

// The note of one trimmed range.
void zmt_trim_note_build(struct zmt_trim_note *note, u64 first, u64 sectors, int atomic);

// Command 3 of the dispatch: 0, or the refusal the bio completed with
// (-EINVAL outside the capacity or not whole sectors, -EROFS read-only,
// -EIO failed device).
s32 zmt_handle_discard_bio(struct zmt_device *dev, struct kzmt_bio *bio);
// A trim of count sectors from first through the given bio (or one taken
// here; -ENOMEM without). With wait the trim's result; without, 0 at once.
// Thread context.
s32 zmt_device_trim(struct zmt_device *dev, struct kzmt_bio *bio, u64 first, u64 count,
                    void (*cb)(struct kzmt_bio *, u64, s32), void *arg, int wait);
// The 24-byte trim record of the control device and the block node: first
// sector, sector count, wait byte. -EFAULT, -EROFS, -EIO, or as above.
s32 zmt_device_trim_from_user(struct zmt_device *dev, const void *urec);

// The atomic-write entries: -252 with *result 0 for every request; nothing
// is read from the vector and nothing is written.
s32 zmt_atomic_write_vec(struct zmt_device *dev, const void *vec, u32 count, u32 *result, u32 mode);
s32 kzmt_handle_atomic(struct zmt_device *dev, const void *entries, u32 count, u32 *result, u32 mode);
// The 32-byte atomic-write record of the control device and the block node
// (a user address): the count from +0, the entry vector at +8, the result
// word stored at +4. -EFAULT for a failed copy, else the answer above.
s32 zmt_atomic_write_from_user(struct zmt_device *dev, void *urec);

#endif
