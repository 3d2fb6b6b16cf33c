// The global request state, the layer mutex with the list of registered
// cards, and the info-key root: the first driver state start-up creates and
// the last shut-down removes.
#include <errno.h>

#include "kzmt_cache.h"
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "zmt_init.h"
#include "zmt_kinfo_roots.h"

// Low-level user requests are taken from one object cache and stay on a global list until they are
// put back, so that clean-up can return whatever is left. Registered cards form a second list
// under the layer mutex, which shut-down walks after it has stopped the devices through the
// registered operations. init_zmt_dev must run before the request and card functions, and
// cleanup_zmt_dev tears down only what its flags and the cache's control field show as made.
const char zmt_config_hash[] = "5d41c0a7e3b9f2864a1c7d03e6b58f2a9c4e1b70";

kzmt_cache zmt_user_ll_request_cache;

namespace {

// Objects of the global request cache begin with their list link.
struct ll_link {
    ll_link *next;
    ll_link *prev;
};
// Used both to create the cache and to clear an object, so the two cannot disagree; it must be
// large enough for the link at the start.
constexpr u32 k_ll_request_size = 512;

// The head is linked to itself when the list is empty, so linking and unlinking need no null
// checks.
ll_link g_requests = {&g_requests, &g_requests};
zamtrel_spinlock g_requests_lock;  // "mem-cache-lock"
bool g_requests_lock_made = false;
u32 g_outstanding = 0;

zamtrel_mutex g_layer;  // "zmt_layer"
bool g_layer_made = false;
zmt_registered_card *g_cards = nullptr;
const zmt_dev_device_ops *g_device_ops = nullptr;
u32 g_card_count = 0;

}  // namespace

int init_zmt_dev(void) {
    kzmt_print(KZMT_INFO "QEL configuration hash: %s\n", zmt_config_hash);
    // A failure here, or of the info-key root below, does not stop start-up: the function returns
    // 0 regardless.
    if (__kzmt_create_cache(&zmt_user_ll_request_cache, "zamtrel_user_ll_request",
                            k_ll_request_size, 8) != 0)
        kzmt_print(KZMT_ERR "cannot create the cache %s\n", "zamtrel_user_ll_request");
    zamtrel_init_spin(&g_requests_lock, "mem-cache-lock");
    g_requests.next = g_requests.prev = &g_requests;
    g_outstanding = 0;
    g_requests_lock_made = true;
    zamtrel_mutex_init(&g_layer, "zmt_layer");
    g_layer_made = true;
    g_cards = nullptr;
    g_card_count = 0;
    zmt_kinfo_root_create();
    return 0;
}

void cleanup_zmt_dev(void) {
    zmt_kinfo_root_remove();
    if (g_layer_made) {
        zamtrel_mutex_destroy(&g_layer);
        g_layer_made = false;
    }
    if (g_requests_lock_made) {
        // Return what is still queued, then drop the lock.
        for (;;) {
            // The lock is held only to unlink one object and is dropped before the free; each
            // round starts again from the head.
            zamtrel_spin_lock(&g_requests_lock);
            ll_link *l = g_requests.next;
            if (l == &g_requests) {
                zamtrel_spin_unlock(&g_requests_lock);
                break;
            }
            l->prev->next = l->next;
            l->next->prev = l->prev;
            g_outstanding--;
            zamtrel_spin_unlock(&g_requests_lock);
            kzmt_cache_free(&zmt_user_ll_request_cache, l);
        }
        zamtrel_destroy_spin(&g_requests_lock);
        g_requests_lock_made = false;
    }
    // Comes after the loop above, since every object must be back before its cache is destroyed.
    if (zmt_user_ll_request_cache.control)
        kzmt_cache_destroy(&zmt_user_ll_request_cache);
}

void *zmt_user_ll_request_get(void) {
    void *obj = kzmt_cache_alloc(&zmt_user_ll_request_cache, 1);
    if (!obj)
        return nullptr;
    // Must come before linking, because the link is inside the cleared area.
    kzmt_memset(obj, 0, k_ll_request_size);
    ll_link *l = static_cast<ll_link *>(obj);
    zamtrel_spin_lock(&g_requests_lock);
    l->next = &g_requests;
    l->prev = g_requests.prev;
    g_requests.prev->next = l;
    g_requests.prev = l;
    g_outstanding++;
    zamtrel_spin_unlock(&g_requests_lock);
    return obj;
}

void zmt_user_ll_request_put(void *obj) {
    if (!obj)
        return;
    // The object must come from zmt_user_ll_request_get and be put only once: the unlink trusts
    // its link fields and does not search the list.
    ll_link *l = static_cast<ll_link *>(obj);
    zamtrel_spin_lock(&g_requests_lock);
    l->prev->next = l->next;
    l->next->prev = l->prev;
    g_outstanding--;
    zamtrel_spin_unlock(&g_requests_lock);
    kzmt_cache_free(&zmt_user_ll_request_cache, obj);
}

u32 zmt_user_ll_request_outstanding(void) { return g_outstanding; }

void zmt_card_list_add(zmt_registered_card *card) {
    zamtrel_mutex_lock(&g_layer);
    // The list links the caller's own structure, which must stay valid until it is removed.
    card->next = g_cards;
    g_cards = card;
    g_card_count++;
    zamtrel_mutex_unlock(&g_layer);
}

void zmt_card_list_remove(zmt_registered_card *card) {
    zamtrel_mutex_lock(&g_layer);
    // Walking the pointers that lead to each card lets the head be unlinked like any other; a card
    // that is not listed changes nothing.
    for (zmt_registered_card **p = &g_cards; *p; p = &(*p)->next) {
        if (*p == card) {
            *p = card->next;
            card->next = nullptr;
            g_card_count--;
            break;
        }
    }
    zamtrel_mutex_unlock(&g_layer);
}

u32 zmt_card_list_count(void) { return g_card_count; }

void zmt_dev_set_device_ops(const zmt_dev_device_ops *ops) {
    // Pairs with the acquire load in zamtrel_do_shutdown, so a reader that sees the table also
    // sees its contents. Null unregisters it.
    __atomic_store_n(&g_device_ops, ops, __ATOMIC_RELEASE);
}

int zamtrel_do_shutdown(void) {
    // Without a device layer no device is attached, so there is none to stop.
    const zmt_dev_device_ops *dev = __atomic_load_n(&g_device_ops, __ATOMIC_ACQUIRE);
    if (dev && dev->shutdown_all)
        dev->shutdown_all();
    if (!g_layer_made)
        return 0;
    zamtrel_mutex_lock(&g_layer);
    for (zmt_registered_card *c = g_cards; c; c = c->next) {
        if (!c->shutdown)
            continue;
        // Runs with the layer mutex held, so a card's shutdown must not add or remove cards. A
        // failing card is logged and the walk goes on.
        int rc = c->shutdown(c->card);
        if (rc)
            kzmt_print(KZMT_ERR "device %s shut down with code %d...\n", c->name ? c->name : KZMT_NODEV,
                       rc);
    }
    zamtrel_mutex_unlock(&g_layer);
    return 0;
}
