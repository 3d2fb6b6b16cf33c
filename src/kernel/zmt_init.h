// Start-up and shut-down entries of the driver layers, in the order module
// start-up calls them, and the global state they create.
//
// All of these run in the module loader's thread (init_module /
// cleanup_module) and may sleep. Every cleanup is safe when its init never
// ran or failed half-way: it tears down only what exists.
#ifndef ZMT_INIT_H
#define ZMT_INIT_H

#include <zamtrel/zmt_types.h>

#include "kzmt_cache.h"
#include "kzmt_lock.h"
#include "kzmt_storage_if.h"

struct kzmt_info_node;

// ---- global request state and the card list (layer "dev") ----------------------------
// Logs the configuration hash, creates the object cache
// "zamtrel_user_ll_request" with its list lock "mem-cache-lock", the layer
// mutex "zmt_layer", the empty card list and the info-key root. 0.
int init_zmt_dev(void);
// Removes the info-key root, destroys the layer mutex, returns every object
// still on the global request list to its cache and destroys the cache.
void cleanup_zmt_dev(void);

// The configuration hash logged at start-up (40 hexadecimal digits).
extern const char zmt_config_hash[];

// The global object cache of low-level user requests and the list of objects
// taken from it and not yet returned (guarded by "mem-cache-lock").
extern kzmt_cache zmt_user_ll_request_cache;
// Takes an object (zeroed, NUL-padded) of the cache and queues it on the
// global request list; null when the cache cannot give one. Thread context.
void *zmt_user_ll_request_get(void);
// Unlinks an object from the global list and returns it to the cache.
void zmt_user_ll_request_put(void *obj);
// Objects on the global request list.
u32 zmt_user_ll_request_outstanding(void);

// The info-key root "zamtrel" (null when it could not be made).
extern struct kzmt_info_node *zmt_kinfo_root;

// A registered card as the card list knows it. The card's bring-up code
// embeds this and links it with zmt_card_list_add under "zmt_layer".
struct zmt_registered_card {
    struct zmt_registered_card *next;
    const char *name;            // "zmc<N>"
    int (*shutdown)(void *card); // the card's shutdown operation, or null
    void *card;
};
// Links the card at the head of the list / unlinks it (both take "zmt_layer").
void zmt_card_list_add(struct zmt_registered_card *card);
void zmt_card_list_remove(struct zmt_registered_card *card);
u32 zmt_card_list_count(void);

// The device layer's part of shut-down, which the data path registers when
// it starts and takes away when it stops: shutdown_all sets every attached
// device read-only and force-detaches it (0).
struct zmt_dev_device_ops {
    int (*shutdown_all)(void);
};
void zmt_dev_set_device_ops(const struct zmt_dev_device_ops *ops);

// Shuts every attached device down through the registered device layer
// (none registered: no device is attached), then calls each registered
// card's shutdown operation, logging a non-zero result. Always 0. Reboot
// notifier context: takes "zmt_layer".
int zamtrel_do_shutdown(void);

// ---- board layer ("brevon") ----------------------------------------------------------
// Banner and "Brevon driver %s loading...", the attach lock and condition
// variable, the I2C adapter mutex, the configuration table, "zmt_indir_read",
// the request caches (their failure is undone and returned) and the info
// directory "brevon" under the root. 0 or a negative code.
int init_zmt_brevon(void);
void cleanup_zmt_brevon(void);

// The build string logged at start-up.
extern const char zmt_build_string[];

// Automatic attaches still pending, guarded by zmt_attach_lk; every change is
// broadcast on zmt_attach_cv.
extern zamtrel_spinlock zmt_attach_lk;
extern zamtrel_condvar zmt_attach_cv;
extern u32 zmt_auto_attach_pending;
void zmt_auto_attach_begin(void);
void zmt_auto_attach_end(void);
// Sleeps, in timed waits of 10 seconds, until no automatic attach is
// pending; at once when none is. No overall limit. Thread context.
void zmt_auto_attach_wait(void);
// Waits until *running (an automatic attach's own mark) is 0.
void zmt_auto_attach_wait_for(const u32 *running);
#define ZMT_AUTO_ATTACH_WAIT_SLICE_US 10000000ull

// The board I2C bus mutex "zmt_i2s_adapter" and the adapter registry are
// the board layer's (board/zmt_i2c.h); the indirect register read lock
// "zmt_indir_read" is kzmt_pci.h's.
// The "brevon" info directory (null when not made).
extern struct kzmt_info_node *zmt_brevon_kinfo_dir;

// ---- object layer ----------------------------------------------------------------------
int init_zmt_obj(void);
void cleanup_zmt_obj(void);

// ---- block layer -----------------------------------------------------------------------
// Empties the attached-device list, installs the forward-map globals and
// creates the info directory "zmt". 0 or a negative code.
int init_zmt_blk(void);
// Detaches every attached device, then removes "zmt".
void cleanup_zmt_blk(void);
// Detaches every attached device: the number that failed (each logged).
// Module exit, thread context.
int zmt_detach_all(void);
// Sets every attached device read-only and force-detaches it; 0. The data
// path's shut-down entry (zmt_dev_device_ops).
int zmt_shutdown_all(void);
extern struct kzmt_info_node *zmt_blk_kinfo_dir;

#endif
