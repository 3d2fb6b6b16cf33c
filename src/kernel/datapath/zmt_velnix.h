// The caching module's binding: the module, a separate kernel module that
// uses a cache-formatted device as its cache, asks for the interface
// version, then registers a handler table whose first eight entries are its
// callbacks; the driver keeps those in its one callback block and fills the
// rest of the table with the entries the module may call. Unregistering
// empties the block.
//
// The block is module-global and starts empty. Registration and
// unregistration copy it without a lock: the module registers before it
// issues any cache I/O and unregisters after that has ended. The data path
// reads each slot once per call, atomically, and an empty slot has the
// meaning given at each slot.
#ifndef ZMT_VELNIX_H
#define ZMT_VELNIX_H

#include <zamtrel/zmt_types.h>

struct kzmt_bio;
struct zmt_device;

// The module's callbacks, in slot order.
struct zmt_velnix_callbacks {
    // 0: a module read (bio flag KZMT_BIO_CACHE_MODULE) meets an unmapped
    // range of a cache-formatted device; a non-zero result ends the read
    // with it. Empty: the read ends with -ENXIO.
    int (*read_unmapped)(struct kzmt_bio *bio, u64 first, u64 count);
    // 1 to 3 and 6: the destager's (a filled staging buffer, no buffer left,
    // the job's end, an LEB read completely).
    s32 (*buffer_filled)(void *buffer);
    void (*no_buffer)(void *job);
    void (*job_ended)(void *job);
    // 4: never called.
    void (*unused)(void);
    // 5: a write on a cache-formatted device completed with cache state 0,
    // with the mappings it replaced.
    void (*write_done)(struct kzmt_bio *bio, const void *replaced);
    void (*leb_read)(void *job, u32 leb);
    // 7: a module read completed. May be empty.
    void (*read_done)(struct kzmt_bio *bio);
};

// The handler table the module hands over (296 bytes, the module's): its
// callbacks, then the driver's entries, filled at registration. An entry
// whose service this driver does not carry (the destager's jobs, the
// persistent parameter store, the volume-unit table) answers as on a
// device without it: jobs -EINVAL, the store not started (0) and otherwise
// -ENXIO (no store) or -ENOENT (iterations, lookups), the volume units
// -ENXIO (no table), a release 0 and a handle 0xFFFFFFFF.
struct zmt_velnix_handlers {
    struct zmt_velnix_callbacks callbacks;                      // 0
    int (*set_clean_target)(struct zmt_device *dev, void *job); // 64
    int (*update_target)(struct zmt_device *dev, void *job);    // 72
    void (*job_done)(void *buffer);                             // 80
    void (*clean_ranges)(struct zmt_device *dev, void *job);    // 88
    int (*get_usage)(struct zmt_device *dev, void *usage);      // 96
    u64 (*dirty_count)(struct zmt_device *dev);                 // 104
    int (*open_release)(struct zmt_device *dev, int open);      // 112
    void (*pps[11])(void);                                      // 120
    s32 (*bio_submit)(struct kzmt_bio *bio);                    // 208
    struct kzmt_bio *(*bio_alloc)(struct zmt_device *dev);      // 216
    struct kzmt_bio *(*bio_try_alloc)(struct zmt_device *dev);  // 224
    void (*bio_free)(struct kzmt_bio *bio);                     // 232
    void (*vsu[7])(void);                                       // 240
};
static_assert(sizeof(struct zmt_velnix_callbacks) == 64, "callback block");
static_assert(sizeof(struct zmt_velnix_handlers) == 296, "handler table");
static_assert(__builtin_offsetof(struct zmt_velnix_handlers, bio_submit) == 208, "bio entries");

// The usage record's bytes the driver writes (the record is the module's).
enum { ZMT_VELNIX_USAGE_BYTES = 848 };

// The block the data path calls through.
extern struct zmt_velnix_callbacks zmt_velnix_cb;

// The binding commands' bodies. Each argument is a kernel address.
int kzmt_velnix_get_qel_callback_version(void *record);
int kzmt_velnix_register_handlers(void *table);
void kzmt_velnix_unregister_handlers(void);
// The three binding commands; -ENOTTY for any other word.
int zmt_velnix_ioctl(struct zmt_device *dev, u32 cmd, void *arg);

// Fills the usage record's figures of the device's data log. 0.
int zmt_velnix_get_usage(struct zmt_device *dev, void *usage);
// The device's log packets in dirty cache states (0 on a device without
// cache states).
u64 zmt_velnix_dirty_count(struct zmt_device *dev);
// Opens (open != 0) or releases the device's block node for the module.
int zmt_velnix_open_release(struct zmt_device *dev, int open);

#endif
