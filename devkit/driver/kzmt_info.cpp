// The info-key tree and the info-key request.
#include <vmk/procfs.h>

#include "kzmt_info.h"

#include <errno.h>
#include <stdarg.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

// The tree mutex "zmt_kinfo": set up with a root, destroyed with it.
static struct zamtrel_mutex kinfo_mutex;
// Null while there is no tree. Path lookup and the key list both start here, and
// kzmt_info_create_dir uses it to refuse a second root.
static struct kzmt_info_node *kinfo_root_node;

// ---- links ------------------------------------------------------------------------------

static void link_init(struct kzmt_info_link *l) { l->next = l->prev = l; }

// The lists are circular, so inserting before the head appends at the tail. at->prev is
// overwritten last because the two lines above still need the old tail.
static void link_add_before(struct kzmt_info_link *n, struct kzmt_info_link *at)
{
    n->prev = at->prev;
    n->next = at;
    at->prev->next = n;
    at->prev = n;
}

// The removed link points to itself again, so deleting it a second time changes nothing.
static void link_del(struct kzmt_info_link *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    link_init(l);
}

// Gets back from an embedded link to the node that holds it, by subtracting the member's offset.
#define KZMT_CONTAINER(ptr, member) \
    ((struct kzmt_info_node *)((char *)(ptr) - offsetof(struct kzmt_info_node, member)))

// The child list head is set up for directories alone, so the caller must have checked the type.
static struct kzmt_info_node *first_child(struct kzmt_info_node *dir)
{
    struct kzmt_info_link *h = &dir->handler.children;
    return h->next == h ? nullptr : KZMT_CONTAINER(h->next, sibling);
}

// Reads the list head through the parent, so it must not be called on the root.
static struct kzmt_info_node *next_sibling(struct kzmt_info_node *n)
{
    struct kzmt_info_link *h = &n->parent->handler.children;
    return n->sibling.next == h ? nullptr : KZMT_CONTAINER(n->sibling.next, sibling);
}

// ---- creation and removal -------------------------------------------------------------------

static struct kzmt_info_node *alloc_node(const char *name, u32 type, u32 mode)
{
    size_t len = name ? kzmt_strlen(name) : 0;
    // The name is stored in the node's own allocation, len bytes past the struct's size. free_node
    // works the size out again from the name, so a name must never change after creation.
    struct kzmt_info_node *n =
        (struct kzmt_info_node *)kzmt_malloc(sizeof(struct kzmt_info_node) + len);
    if (!n)
        return nullptr;
    // Parent, context, size and os_private start at zero; directories and rendered nodes keep size
    // 0.
    kzmt_memset(n, 0, sizeof(struct kzmt_info_node) + len);
    if (len)
        kzmt_memcpy(n->name, name, len);
    n->name[len] = '\0';
    n->type = type;
    n->mode = mode;
    // Self-linked from the start, so a lone root is already a complete ring of one.
    link_init(&n->sibling);
    link_init(&n->ring);
    if (type == KZMT_INFO_TYPE_DIR)
        link_init(&n->handler.children);
    return n;
}

static void free_node(struct kzmt_info_node *n)
{
    kzmt_free(n, sizeof(struct kzmt_info_node) + kzmt_strlen(n->name));
}

// The name need not end in a NUL, since resolve_path passes a slice of a longer path. Comparing
// lengths first keeps "io" from matching "io_stats". The tree mutex must be held.
static struct kzmt_info_node *find_child(struct kzmt_info_node *dir, const char *name, size_t len)
{
    for (struct kzmt_info_node *c = first_child(dir); c; c = next_sibling(c))
        if (kzmt_strlen(c->name) == len && kzmt_memcmp(c->name, name, len) == 0)
            return c;
    return nullptr;
}

// Links a new node under `parent` (a directory): -EEXIST frees it.
// The node's dotted path from the root into buf (cut at size). Tree mutex
// held, or the node not yet shared.
static void node_path(const struct kzmt_info_node *n, char *buf, size_t size)
{
    const struct kzmt_info_node *chain[32];
    size_t depth = 0;
    // Collects the nodes leaf first; the loop below runs the array backwards to write the root's
    // name first.
    for (; n && depth < 32; n = n->parent)
        chain[depth++] = n;
    size_t at = 0;
    buf[0] = '\0';
    while (depth--) {
        const char *name = chain[depth]->name;
        // No dot is written before the first name, unlike in the key list. The at + 1 tests keep
        // one byte for the NUL.
        if (at && at + 1 < size)
            buf[at++] = '.';
        for (; *name && at + 1 < size; name++)
            buf[at++] = *name;
        buf[at] = '\0';
    }
}

// The host mirrors every node that holds content as a proc file.
static void publish(const struct kzmt_info_node *n, bool on)
{
    // The path is built from the parent chain, so this must run after the parent is set and before
    // the node or an ancestor is freed. Names and parents stay fixed, which makes the unpublished
    // path equal the published one.
    if (n->type == KZMT_INFO_TYPE_DIR)
        return;
    char path[512];
    node_path(n, path, sizeof path);
    if (on)
        vmk_proc_publish(path);
    else
        vmk_proc_unpublish(path);
}

// Takes over the node: on failure it is freed here, so the create functions return the result and
// must not touch the node again.
static int link_node(struct kzmt_info_node *parent, struct kzmt_info_node *n)
{
    if (parent->type != KZMT_INFO_TYPE_DIR) {
        free_node(n);
        return -EINVAL;
    }
    zamtrel_mutex_lock(&kinfo_mutex);
    // The duplicate check and the linking share one hold of the mutex, so two creators cannot both
    // add the same name.
    if (find_child(parent, n->name, kzmt_strlen(n->name))) {
        zamtrel_mutex_unlock(&kinfo_mutex);
        free_node(n);
        return -EEXIST;
    }
    n->parent = parent;
    link_add_before(&n->sibling, &parent->handler.children);
    // A new node goes just before its parent in the ring. With directory a under the root, then x
    // and y under a, then z under the root, the ring reads root, x, y, a, z. Below the root, a
    // directory thus follows its own descendants.
    link_add_before(&n->ring, &parent->ring);
    publish(n, true);
    zamtrel_mutex_unlock(&kinfo_mutex);
    return 0;
}

static long render_path(const char *path, char *buf, size_t size);

int kzmt_info_create_dir(struct kzmt_info_node *parent, const char *name,
                         struct kzmt_info_node **out)
{
    if (out)
        *out = nullptr;
    // A null parent asks for the root, which has no siblings and is not published.
    if (!parent) {
        // One tree: a second root would re-initialise a mutex in use.
        if (kinfo_root_node)
            return -EEXIST;
        zamtrel_mutex_init(&kinfo_mutex, "zmt_kinfo");
        struct kzmt_info_node *root = alloc_node(name, KZMT_INFO_TYPE_DIR, 0555);
        if (!root)
            return -ENOMEM;
        kinfo_root_node = root;
        if (out)
            *out = root;
        // Set only once the root is stored, because a rendering locks the tree mutex and looks its
        // path up from the root.
        vmk_proc_set_renderer(render_path);
        return 0;
    }
    struct kzmt_info_node *n = alloc_node(name, KZMT_INFO_TYPE_DIR, 0555);
    if (!n)
        return -ENOMEM;
    int rc = link_node(parent, n);
    if (rc == 0 && out)
        *out = n;
    return rc;
}

int kzmt_info_create_text(struct kzmt_info_node *parent, const char *name, u32 mode,
                          kzmt_info_print_fn print, void *context)
{
    if (!parent)
        return -EINVAL;
    struct kzmt_info_node *n = alloc_node(name, KZMT_INFO_TYPE_TEXT, mode);
    if (!n)
        return -ENOMEM;
    // The handler and context must be in place before link_node, which makes the node reachable
    // for requests.
    n->handler.print = print;
    n->context = context;
    return link_node(parent, n);
}

int kzmt_info_create_seqf(struct kzmt_info_node *parent, const char *name, u32 mode,
                          const struct kzmt_info_seq_ops *ops, void *context)
{
    if (!parent)
        return -EINVAL;
    struct kzmt_info_node *n = alloc_node(name, KZMT_INFO_TYPE_SEQFILE, mode);
    if (!n)
        return -ENOMEM;
    // Only the pointer is kept, so the operations table must outlive the node, as must whatever
    // the context points to.
    n->handler.seq = ops;
    n->context = context;
    return link_node(parent, n);
}

// Creates a value node. The type fixes the size of an integer and blob_size counts for blobs
// alone. The variable is used in place through its pointer, so it must stay valid until the node
// is removed.
int kzmt_info_create_proc(struct kzmt_info_node *parent, const char *name, u32 type, u32 mode,
                          kzmt_info_cmd_fn cmd, void *variable, u64 blob_size)
{
    if (!parent)
        return -EINVAL;
    struct kzmt_info_node *n = alloc_node(name, type, mode);
    if (!n)
        return -ENOMEM;
    switch (type) {
    case KZMT_INFO_TYPE_UINT32:
    case KZMT_INFO_TYPE_INT32: n->size = 4; break;
    case KZMT_INFO_TYPE_UINT64: n->size = 8; break;
    case KZMT_INFO_TYPE_BLOB: n->size = blob_size; break;
    // The node is not linked yet, so it is freed directly.
    default: free_node(n); return -EINVAL;
    }
    n->handler.cmd = cmd;
    n->context = variable;
    return link_node(parent, n);
}

int kzmt_info_create_value(struct kzmt_info_node *parent, const char *name, u32 type, u32 mode,
                           void *variable, u64 blob_size)
{
    // With no command function, reads and writes copy straight from and to the variable.
    return kzmt_info_create_proc(parent, name, type, mode, nullptr, variable, blob_size);
}

// The tree mutex must be held and a directory must already be empty. Unpublishing comes first
// because it still needs the node's name and parent.
static void unlink_free(struct kzmt_info_node *n)
{
    publish(n, false);
    if (n->parent)
        link_del(&n->sibling);
    link_del(&n->ring);
    free_node(n);
}

// Removes a whole subtree bottom-up without recursion. For directory a holding x and b, with y in
// b, it frees x, steps into b, frees y, frees the empty b, climbs back to a and frees that.
// Pointers to any node of the subtree are dead afterwards.
void kzmt_info_remove_node(struct kzmt_info_node **handle)
{
    if (!handle || !*handle)
        return;
    struct kzmt_info_node *node = *handle;
    bool is_root = node->parent == nullptr;
    // No rendering of the host's runs past the tree.
    if (is_root && kinfo_root_node == node)
        vmk_proc_set_renderer(nullptr);
    zamtrel_mutex_lock(&kinfo_mutex);
    struct kzmt_info_node *cur = node;
    for (;;) {
        struct kzmt_info_node *child =
            cur->type == KZMT_INFO_TYPE_DIR ? first_child(cur) : nullptr;
        if (child) {
            // A subdirectory becomes the current node; anything else is a leaf and goes at once.
            // Either way the loop looks again for a first child.
            if (child->type == KZMT_INFO_TYPE_DIR)
                cur = child;
            else
                unlink_free(child);
            continue;
        }
        // Both values are taken before unlink_free releases cur. The climb ends at the starting
        // node, so its own parent is left alone.
        struct kzmt_info_node *parent = cur->parent;
        bool last = cur == node;
        unlink_free(cur);
        if (last)
            break;
        cur = parent;
    }
    if (is_root && kinfo_root_node == node)
        kinfo_root_node = nullptr;
    zamtrel_mutex_unlock(&kinfo_mutex);
    // The mutex lives as long as the root and can be destroyed only after the unlock. Creating a
    // new root sets it up again.
    if (is_root)
        zamtrel_mutex_destroy(&kinfo_mutex);
    *handle = nullptr;
}

// ---- node accessors -----------------------------------------------------------------------

u32 kzmt_info_node_get_type(const struct kzmt_info_node *node) { return node->type; }
u64 kzmt_info_node_get_size(const struct kzmt_info_node *node) { return node->size; }
u32 kzmt_info_node_get_mode(const struct kzmt_info_node *node) { return node->mode; }
const char *kzmt_info_node_get_name(const struct kzmt_info_node *node) { return node->name; }
void *kzmt_info_node_get_os_private(const struct kzmt_info_node *node) { return node->os_private; }
// Removal frees the node without looking at this pointer, so whatever it refers to remains the
// business of the code that set it.
void kzmt_info_node_set_os_private(struct kzmt_info_node *node, void *priv) { node->os_private = priv; }
void *kzmt_info_node_get_context(const struct kzmt_info_node *node) { return node->context; }
u64 kzmt_info_node_size(const struct kzmt_info_node *node) { return node->size; }
u32 kzmt_info_node_type(const struct kzmt_info_node *node) { return node->type; }
// Takes no lock; null when there is no tree.
struct kzmt_info_node *kzmt_info_root(void) { return kinfo_root_node; }

// ---- data handles ---------------------------------------------------------------------------

int kzmt_info_alloc_data_handle(struct kzmt_info_node *node, char *buffer, u64 size,
                                struct kzmt_info_data **out)
{
    struct kzmt_info_data *dh = (struct kzmt_info_data *)kzmt_malloc(sizeof *dh);
    if (!dh) {
        *out = nullptr;
        return -ENOMEM;
    }
    // The handle borrows the buffer and never frees it.
    dh->node = node;
    dh->buffer = buffer;
    // A null buffer makes a measuring handle: with size 0 nothing is stored, while written still
    // adds up the full length.
    dh->size = buffer ? size : 0;
    dh->valid = 0;
    dh->written = 0;
    dh->eof = 1;
    *out = dh;
    return 0;
}

void kzmt_info_free_data_handle(struct kzmt_info_data *dh)
{
    if (dh)
        kzmt_free(dh, sizeof *dh);
}

struct kzmt_info_node *kzmt_info_data_node(const struct kzmt_info_data *dh) { return dh->node; }
u64 kzmt_info_data_size_valid(const struct kzmt_info_data *dh) { return dh->valid; }
u64 kzmt_info_data_size_written(const struct kzmt_info_data *dh) { return dh->written; }
u32 kzmt_info_data_get_eof(const struct kzmt_info_data *dh) { return dh->eof; }
u64 kzmt_info_data_size(const struct kzmt_info_data *dh) { return dh->size; }
// Cannot wrap, because the output functions never move valid past size.
u64 kzmt_info_data_space_left(const struct kzmt_info_data *dh) { return dh->size - dh->valid; }
// True as soon as output was cut; on a measuring handle the first byte of output is enough.
int kzmt_info_data_overflowed(const struct kzmt_info_data *dh) { return dh->written > dh->size; }
// request_rendered sizes its buffer from written after the measuring pass, so a value set by a
// print function decides how much the second pass can hold.
void kzmt_info_data_set_written(struct kzmt_info_data *dh, u64 written) { dh->written = written; }
void kzmt_info_data_set_eof(struct kzmt_info_data *dh, u32 eof) { dh->eof = eof; }

// Advances valid up to size at most, but written by the whole formatted length. With 4 bytes left,
// a 10-character text moves valid to size and adds 10 to written.
int kzmt_info_printf(struct kzmt_info_data *dh, const char *fmt, ...)
{
    u64 space = dh->size - dh->valid;
    char *at = dh->buffer ? dh->buffer + dh->valid : nullptr;
    va_list ap;
    va_start(ap, fmt);
    int len = kzmt_vsnprintf(at, at ? (size_t)space : 0, fmt, ap);
    va_end(ap);
    // A formatting failure leaves both counts as they were.
    if (len < 0)
        return 0;
    if (space >= (u64)len)
        dh->valid += (u64)len;
    else
        dh->valid = dh->size;
    dh->written += (u64)len;
    return len;
}

// Stores what fits and returns that count. With size 8, valid 6 and 5 bytes given, 2 are copied,
// valid becomes 8 and written grows by 5.
u64 kzmt_info_write(struct kzmt_info_data *dh, const void *bytes, u64 len)
{
    u64 space = dh->size - dh->valid;
    u64 n = len < space ? len : space;
    // Skips the copy on a measuring handle, whose buffer is null.
    if (n)
        kzmt_memcpy(dh->buffer + dh->valid, bytes, (size_t)n);
    dh->valid += n;
    dh->written += len;
    return n;
}

// ---- rendering and commands -------------------------------------------------------------------

int kzmt_info_generic_text_handler(struct kzmt_info_node *node, struct kzmt_info_data *dh)
{
    if (node->type != KZMT_INFO_TYPE_TEXT || !node->handler.print)
        return -EIO;
    return node->handler.print(node->context, KZMT_INFO_MODE_READ, dh);
}

// The four sequence wrappers do not check the operations table; kzmt_info_generic_seq_handler does
// so before calling them.
void *kzmt_info_seq_init(struct kzmt_info_node *node, u64 *pos, struct kzmt_info_data *dh)
{
    return node->handler.seq->start(node->context, pos, dh);
}

void *kzmt_info_seq_next(struct kzmt_info_node *node, void *item, u64 *pos)
{
    return node->handler.seq->next(node->context, item, pos);
}

void kzmt_info_seq_stop(struct kzmt_info_node *node, void *item)
{
    node->handler.seq->stop(node->context, item);
}

int kzmt_info_seq_show(struct kzmt_info_node *node, void *item, struct kzmt_info_data *dh)
{
    return node->handler.seq->show(node->context, item, dh);
}

int kzmt_info_generic_seq_handler(struct kzmt_info_node *node, struct kzmt_info_data *dh)
{
    if (node->type != KZMT_INFO_TYPE_SEQFILE || !node->handler.seq)
        return -EIO;
    u64 pos = 0;
    int rc = 0;
    // The walk is start, then show and next in turn until an item is null or show returns
    // non-zero, then stop.
    void *item = kzmt_info_seq_init(node, &pos, dh);
    while (item) {
        rc = kzmt_info_seq_show(node, item, dh);
        if (rc)
            break;
        item = kzmt_info_seq_next(node, item, &pos);
    }
    // Stop runs on every path, even when start gave null, so it can release what start took. After
    // a failed show it receives the item that failed, otherwise null.
    kzmt_info_seq_stop(node, item);
    return rc;
}

int kzmt_info_handle_cmd(u32, struct kzmt_info_value *rd, struct kzmt_info_value *wr,
                         void *variable)
{
    // The read comes before the write, so a call with both returns the old value. The sizes are
    // taken as given; callers must have checked them against the variable.
    if (rd)
        kzmt_memcpy(rd->data, variable, (size_t)rd->size);
    if (wr)
        kzmt_memcpy(variable, wr->data, (size_t)wr->size);
    return 0;
}

int kzmt_info_generic_type_handler(struct kzmt_info_node *node, u32 cmd,
                                   struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    // The range test depends on the integer types and the blob type being numbered next to each
    // other.
    if (node->type < KZMT_INFO_TYPE_UINT32 || node->type > KZMT_INFO_TYPE_BLOB)
        return -EIO;
    // A node's own command function replaces the plain copy entirely and so decides itself what a
    // read or write does.
    if (node->handler.cmd)
        return node->handler.cmd(node->context, cmd, rd, wr);
    return kzmt_info_handle_cmd(cmd, rd, wr, node->context);
}

// ---- the request ------------------------------------------------------------------------------

// Resolves a dotted path; "zmt_kinfo" held. Null when no node has it.
static struct kzmt_info_node *resolve_path(const char *path)
{
    struct kzmt_info_node *node = nullptr;
    const char *p = path;
    // Leading dots are skipped, so names from the key list (".root.dir.x") and from the proc
    // mirror ("root.dir.x") both resolve.
    while (*p == '.')
        ++p;
    while (*p) {
        const char *comp = p;
        while (*p && *p != '.')
            ++p;
        size_t len = (size_t)(p - comp);
        // The first component must name the root itself; later ones are looked up among the
        // children of the node found so far.
        if (!node) {
            struct kzmt_info_node *root = kinfo_root_node;
            if (!root || kzmt_strlen(root->name) != len || kzmt_memcmp(root->name, comp, len) != 0)
                return nullptr;
            node = root;
        } else {
            // A further component below a node that holds content cannot match.
            if (node->type != KZMT_INFO_TYPE_DIR)
                return nullptr;
            node = find_child(node, comp, len);
            if (!node)
                return nullptr;
        }
        while (*p == '.')
            ++p;
    }
    // A path of nothing but dots names the root.
    return node ? node : kinfo_root_node;
}

static int render_node(struct kzmt_info_node *node, struct kzmt_info_data *dh)
{
    return node->type == KZMT_INFO_TYPE_TEXT ? kzmt_info_generic_text_handler(node, dh)
                                             : kzmt_info_generic_seq_handler(node, dh);
}

// The host mirror's renderer: a text or sequence node as it reads, a value
// node as its number in decimal on one line (a blob as its bytes). The
// rendering's whole length, or -ENOENT.
static long render_path(const char *path, char *buf, size_t size)
{
    // Held until the rendering is complete, since the node found may be removed as soon as the
    // mutex is free.
    zamtrel_mutex_lock(&kinfo_mutex);
    struct kzmt_info_node *node = resolve_path(path);
    // Stays the answer for directories too, as no branch below handles them.
    long n = -ENOENT;
    if (node && (node->type == KZMT_INFO_TYPE_TEXT || node->type == KZMT_INFO_TYPE_SEQFILE)) {
        struct kzmt_info_data *dh = nullptr;
        if (kzmt_info_alloc_data_handle(node, buf, size, &dh) == 0) {
            // Returns the written count, not the valid one, so a result above size tells the host
            // that the text was cut.
            n = render_node(node, dh) < 0 ? -EIO : (long)kzmt_info_data_size_written(dh);
            kzmt_info_free_data_handle(dh);
        }
    } else if (node && node->type == KZMT_INFO_TYPE_BLOB) {
        n = (long)node->size;
        // A blob is copied whole or not at all; if the buffer is too small, only the length is
        // answered.
        if (node->size <= size) {
            struct kzmt_info_value rd = {node->type, node->size, buf};
            if (kzmt_info_generic_type_handler(node, KZMT_INFO_CMD_READ, &rd, nullptr) < 0)
                n = -EIO;
        }
    } else if (node && node->type >= KZMT_INFO_TYPE_UINT32 && node->type <= KZMT_INFO_TYPE_UINT64) {
        // Cleared first because a 4-byte read fills only half of it. On a little-endian machine
        // that is the low half, which the casts below pick out.
        u64 v = 0;
        struct kzmt_info_value rd = {node->type, node->size, &v};
        if (node->size <= sizeof v && kzmt_info_generic_type_handler(node, KZMT_INFO_CMD_READ, &rd, nullptr) >= 0) {
            // The signed cast matters: a stored 0xFFFFFFFF prints as -1 here and as 4294967295 for
            // the unsigned type.
            if (node->type == KZMT_INFO_TYPE_INT32)
                n = kzmt_snprintf(buf, size, "%d\n", (int)(s32)(u32)v);
            else if (node->type == KZMT_INFO_TYPE_UINT32)
                n = kzmt_snprintf(buf, size, "%u\n", (u32)v);
            else
                n = kzmt_snprintf(buf, size, "%llu\n", (unsigned long long)v);
        } else {
            n = -EIO;
        }
    }
    zamtrel_mutex_unlock(&kinfo_mutex);
    return n;
}

// Print and show functions may fail with either sign; both 5 and -5 come out as -5.
static int negate_abs(int c) { return c < 0 ? c : -c; }

static int request_rendered(struct zamtrel_ioctl_kinfo *rec, struct kzmt_info_node *node,
                            void *ubulk)
{
    // Rendered nodes have nothing to write to: a write is refused, not
    // answered with a read.
    if (rec->size && (rec->mode & KZMT_INFO_MODE_WRITE))
        return -EACCES;
    // The node is rendered twice: first without a buffer to learn its length, then into a kernel
    // buffer of that length. The caller holds the tree mutex across both, so the node stays,
    // though its content may change in between.
    struct kzmt_info_data *dh = nullptr;
    if (kzmt_info_alloc_data_handle(node, nullptr, 0, &dh))
        return -ENOMEM;
    int rc = render_node(node, dh);
    u64 full = dh->written;
    kzmt_info_free_data_handle(dh);
    if (rc)
        return negate_abs(rc);
    // A request of size 0 only asks for the length, type and mode.
    if (rec->size == 0) {
        rec->size = (u32)full;
        rec->type = node->type;
        rec->mode = node->mode;
        return 0;
    }
    // An empty rendering still gets a 1-byte allocation, while the handle below is given the true
    // length of 0.
    size_t cap = (size_t)(full ? full : 1);
    char *buf = (char *)kzmt_vmalloc(cap);
    if (!buf)
        return -ENOMEM;
    if (kzmt_info_alloc_data_handle(node, buf, full, &dh)) {
        kzmt_vfree(buf, cap);
        return -ENOMEM;
    }
    rc = render_node(node, dh);
    if (rc) {
        rc = negate_abs(rc);
    } else {
        u64 valid = dh->valid;
        // The caller's size caps the copy. With 100 valid bytes, a size of 40 copies 40 and a size
        // of 200 copies 100 and is set to 100.
        u64 n = rec->size < valid ? rec->size : valid;
        unsigned long left = kzmt_copy_to_user(ubulk, buf, (unsigned long)n);
        if (left)
            rc = -(int)left;
        else if (rec->size >= valid)
            rec->size = (u32)valid;
    }
    kzmt_info_free_data_handle(dh);
    kzmt_vfree(buf, cap);
    return rc;
}

static int request_value(struct zamtrel_ioctl_kinfo *rec, struct kzmt_info_node *node, void *ubulk)
{
    if (rec->size == 0) {
        rec->size = (u32)node->size;
        rec->type = node->type;
        rec->mode = node->mode;
        return 0;
    }
    bool blob = node->type == KZMT_INFO_TYPE_BLOB;
    // Integers travel inside the record itself; a blob gets a kernel buffer here and is exchanged
    // through the bulk area.
    void *data = &rec->value;
    size_t cap = 0;
    if (blob) {
        // The buffer is the node's size: a caller's size beyond it is
        // refused below, so it never sizes an allocation.
        cap = (size_t)(node->size ? node->size : 1);
        data = kzmt_vmalloc(cap);
        if (!data)
            return -ENOMEM;
    }
    int rc = 0;
    // With both mode bits set the write goes first, so the read returns the value after the write.
    if (rec->mode & KZMT_INFO_MODE_WRITE) {
        if (rec->size > node->size) {
            rc = -ENOMEM;
        } else if (blob && kzmt_copy_from_user(data, ubulk, rec->size)) {
            rc = -EFAULT;
        } else {
            // A blob write may be shorter than the node and passes on just the bytes given; an
            // integer is passed at its full size.
            struct kzmt_info_value wr = {node->type, blob ? rec->size : node->size, data};
            rc = kzmt_info_generic_type_handler(node, KZMT_INFO_CMD_WRITE, nullptr, &wr);
        }
    }
    // A failed write is answered as such; the read does not hide it.
    if (rc >= 0 && (rec->mode & KZMT_INFO_MODE_READ)) {
        // Reads are not cut short: the caller must offer room for the whole value.
        if (rec->size < node->size) {
            rc = -ENOMEM;
        } else {
            struct kzmt_info_value rd = {node->type, node->size, data};
            rc = kzmt_info_generic_type_handler(node, KZMT_INFO_CMD_READ, &rd, nullptr);
            if (rc >= 0 && blob && kzmt_copy_to_user(ubulk, data, (unsigned long)node->size))
                rc = -EFAULT;
        }
    }
    if (blob)
        kzmt_vfree(data, cap);
    return rc;
}

// One byte of the key list at position *pos (counted also past the room).
static void list_put(char *buf, u64 room, u64 *pos, char c)
{
    // With room 0 nothing is stored and buf may be null, which is how list_walk measures.
    if (*pos < room)
        buf[*pos] = c;
    ++*pos;
}

static void list_put_path(char *buf, u64 room, u64 *pos, struct kzmt_info_node *node)
{
    u32 depth = 0;
    for (struct kzmt_info_node *a = node; a; a = a->parent)
        ++depth;
    // Climbs again from the node for every level, so no array limits the depth. At depth 3 it goes
    // up 2, 1 and 0 steps, giving root, dir and x in that order.
    for (u32 level = 0; level < depth; ++level) {
        struct kzmt_info_node *a = node;
        for (u32 up = depth - 1 - level; up; --up)
            a = a->parent;
        list_put(buf, room, pos, '.');
        for (const char *s = a->name; *s; ++s)
            list_put(buf, room, pos, *s);
    }
    // Each path ends in its own NUL, so ".root.dir.x" takes 12 bytes.
    list_put(buf, room, pos, '\0');
}

// Walks the ring from the root ("zmt_kinfo" held); answers the total length.
static u64 list_walk(char *buf, u64 room)
{
    u64 pos = 0;
    struct kzmt_info_node *root = kinfo_root_node;
    if (!root)
        return 0;
    // Starts at the root's own link and stops on coming back to it, so each node is visited once.
    // Directories are passed over because they hold no content.
    for (struct kzmt_info_link *l = &root->ring;;) {
        struct kzmt_info_node *n = KZMT_CONTAINER(l, ring);
        if (n->type != KZMT_INFO_TYPE_DIR)
            list_put_path(buf, room, &pos, n);
        l = l->next;
        if (l == &root->ring)
            break;
    }
    return pos;
}

static int request_list(struct zamtrel_ioctl_kinfo *rec, void *ubulk)
{
    rec->type = KZMT_INFO_TYPE_BLOB;
    rec->mode = KZMT_INFO_MODE_READ;
    if (!kinfo_root_node) {
        rec->size = 0;
        return 0;
    }
    // The list is built into a buffer of at most its own length under the
    // tree's mutex; the copies to the caller run after it is released, so
    // no caller's size or mapping decides how long the tree stays held.
    const u64 size = rec->size;
    char *buf = nullptr;
    u64 room = 0;
    zamtrel_mutex_lock(&kinfo_mutex);
    // The measuring and the filling walk run under one hold of the mutex, so the tree cannot
    // change between them.
    const u64 total = list_walk(nullptr, 0);
    room = size < total ? size : total;
    // Without room, for size 0 or an empty list, no buffer is needed and buf stays null.
    if (room) {
        buf = (char *)kzmt_malloc((size_t)room);
        if (!buf) {
            zamtrel_mutex_unlock(&kinfo_mutex);
            return -ENOMEM;
        }
        kzmt_memset(buf, 0, (size_t)room);
        list_walk(buf, room);
    }
    zamtrel_mutex_unlock(&kinfo_mutex);

    int rc = 0;
    if (buf) {
        if (kzmt_copy_to_user(ubulk, buf, (unsigned long)room))
            rc = -EFAULT;
        kzmt_free(buf, (size_t)room);
    }
    // The rest of the caller's area is zeroed from a fixed block.
    static const char zeros[65536] = {};
    // Continues where the list ended. With size 200000 and room 1000 it copies three blocks of
    // 65536 bytes and a last one of 2392.
    for (u64 at = room; rc == 0 && at < size;) {
        u64 n = size - at < sizeof zeros ? size - at : sizeof zeros;
        if (kzmt_copy_to_user((char *)ubulk + at, zeros, (unsigned long)n))
            rc = -EFAULT;
        at += n;
    }
    // Reports the full length even when the list was cut, so a caller can ask with size 0 first
    // and then come back with enough room.
    if (rc == 0)
        rec->size = (u32)total;
    return rc;
}

int info_ioctl_proc(struct zamtrel_ioctl_kinfo *rec, void *ubulk)
{
    // The path comes from the caller and may lack a NUL; the string functions below depend on one.
    rec->path[ZAMTREL_KINFO_PATH_LEN - 1] = '\0';
    if (rec->path[0] == '\0')
        return request_list(rec, ubulk);
    // The mutex is set up together with the root, so it must not be locked while there is none.
    if (!kinfo_root_node) {
        kzmt_print(KZMT_INFO "Cannot find node %s.\n", rec->path);
        return -ENOENT;
    }
    zamtrel_mutex_lock(&kinfo_mutex);
    struct kzmt_info_node *node = resolve_path(rec->path);
    int rc;
    // The type and mode checks apply only to a non-zero size. A request of size 0 passes them all
    // and learns the node's size, type and mode, which it needs for the real request.
    if (!node) {
        kzmt_print(KZMT_INFO "Cannot find node %s.\n", rec->path);
        rc = -ENOENT;
    } else if (rec->size && (rec->type == 0 || rec->mode == 0)) {
        rc = -EINVAL;
    } else if (rec->size && (rec->mode & ~node->mode)) {
        // Every requested access bit must be one the node grants.
        rc = -EACCES;
    } else if (rec->size && rec->type != node->type) {
        rc = -EINVAL;
    } else if (node->type == KZMT_INFO_TYPE_TEXT || node->type == KZMT_INFO_TYPE_SEQFILE) {
        // The mutex stays held through the whole request, which keeps the node from being freed
        // while it is in use.
        rc = request_rendered(rec, node, ubulk);
    } else {
        rc = request_value(rec, node, ubulk);
    }
    zamtrel_mutex_unlock(&kinfo_mutex);
    return rc;
}

int kzmt_info_ioctl(void *uarg)
{
    struct zamtrel_ioctl_kinfo *rec = (struct zamtrel_ioctl_kinfo *)kzmt_malloc(sizeof *rec);
    if (!rec)
        return -ENOMEM;
    int rc;
    if (kzmt_copy_from_user(rec, uarg, sizeof *rec)) {
        rc = -EFAULT;
    } else {
        // The bulk area lies at a fixed offset from the caller's record. Only its address is
        // formed here; the request functions copy from and to it.
        rc = info_ioctl_proc(rec, (char *)uarg + ZAMTREL_KINFO_BULK_OFFSET);
        // The record goes back only on a result of 0, so after a failed request the caller's copy
        // is unchanged.
        if (rc == 0 && kzmt_copy_to_user(uarg, rec, sizeof *rec))
            rc = -EFAULT;
    }
    kzmt_free(rec, sizeof *rec);
    return rc;
}
