// The info-key tree: named nodes under the root "zamtrel" (directories, text
// nodes rendered on demand, sequence nodes rendered record by record, typed
// value nodes bound to live variables), addressed by dot-separated paths,
// and the info-key request that reads and writes them for management tools.
//
// One mutex, "zmt_kinfo", serialises creation, removal and every request,
// rendering included: print callbacks and command handlers run under it and
// must not create or remove nodes. Everything here may sleep (thread
// context only). The creator of a node removes it; text, sequence and value
// nodes go with their directory.
#ifndef KZMT_INFO_H
#define KZMT_INFO_H

#include <stddef.h>
#include <zamtrel/zmt_info_request.h>
#include <zamtrel/zmt_types.h>

typedef u32 kzmt_info_type;  // KZMT_INFO_TYPE_*
typedef u32 kzmt_info_mode;  // permission bits; KZMT_INFO_MODE_READ / _WRITE

// Commands given to value nodes.
#define KZMT_INFO_CMD_WRITE 128u
#define KZMT_INFO_CMD_READ 256u

// Permission words the driver creates nodes with.
#define KZMT_INFO_MODE_RO 0444u  // 0x124
#define KZMT_INFO_MODE_RW 0644u  // 0x1A4

struct kzmt_info_node;
struct kzmt_info_data;

// Value descriptor handed to a value node's command handler.
struct kzmt_info_value {
    u32 type;
    u64 size;    // bytes
    void *data;
};

// Print callback of a text node: called as (context, KZMT_INFO_MODE_READ,
// handle); prints with kzmt_info_printf; 0 or a code.
typedef int (*kzmt_info_print_fn)(void *context, u32 mode, struct kzmt_info_data *dh);
// Command handler of a value node: (context, command, read descriptor or
// null, write descriptor or null) -> 0 or a negative code.
typedef int (*kzmt_info_cmd_fn)(void *context, u32 cmd, struct kzmt_info_value *rd,
                                struct kzmt_info_value *wr);

// Callbacks of a sequence node.
struct kzmt_info_seq_ops {
    void *(*start)(void *context, u64 *pos, struct kzmt_info_data *dh);
    void *(*next)(void *context, void *item, u64 *pos);
    void (*stop)(void *context, void *item);
    int (*show)(void *context, void *item, struct kzmt_info_data *dh);
};

struct kzmt_info_link {
    struct kzmt_info_link *next;
    struct kzmt_info_link *prev;
};

struct kzmt_info_node {
    struct kzmt_info_node *parent;  // null for the root
    void *context;                  // bound variable, or callback context
    u32 type;
    u64 size;                       // 4 (types 2, 3), 8 (type 4), blob size (5), else 0
    u32 mode;
    void *os_private;               // for a host mirror of the tree
    struct kzmt_info_link sibling;  // place in the parent's child list (creation order)
    struct kzmt_info_link ring;     // place in the ring of every node
    union {
        struct kzmt_info_link children;        // directory: head of the child list
        kzmt_info_print_fn print;              // text
        const struct kzmt_info_seq_ops *seq;   // sequence
        kzmt_info_cmd_fn cmd;                  // value node, may be null
    } handler;
    char name[1];                   // stored with the node (allocated to fit)
};

// Rendering target of text and sequence nodes.
struct kzmt_info_data {
    struct kzmt_info_node *node;
    char *buffer;  // may be null
    u64 size;      // capacity
    u64 valid;     // bytes filled
    u64 written;   // bytes produced in total, also beyond the capacity
    u32 eof;       // 1 on creation
};

// ---- creation and removal ------------------------------------------------------------
// Each: 0, -ENOMEM, or -EEXIST (the parent has a child of that name; the new
// node is freed). Text, sequence and value nodes answer -EINVAL for a null
// parent. A directory with a null parent is the root: its creation first
// sets up the tree mutex, and links nothing; -EEXIST while a root exists.
int kzmt_info_create_dir(struct kzmt_info_node *parent, const char *name,
                         struct kzmt_info_node **out);
int kzmt_info_create_text(struct kzmt_info_node *parent, const char *name, u32 mode,
                          kzmt_info_print_fn print, void *context);
int kzmt_info_create_seqf(struct kzmt_info_node *parent, const char *name, u32 mode,
                          const struct kzmt_info_seq_ops *ops, void *context);
// Types 2 to 5 only (else -EINVAL); `blob_size` is the size of a type-5 node.
int kzmt_info_create_proc(struct kzmt_info_node *parent, const char *name, u32 type, u32 mode,
                          kzmt_info_cmd_fn cmd, void *variable, u64 blob_size);
int kzmt_info_create_value(struct kzmt_info_node *parent, const char *name, u32 type, u32 mode,
                           void *variable, u64 blob_size);
// Removes the node and its whole subtree and sets *handle to null; a null
// pointer or handle does nothing. Removing a root destroys the tree mutex.
void kzmt_info_remove_node(struct kzmt_info_node **handle);

// ---- node accessors ---------------------------------------------------------------------
u32 kzmt_info_node_get_type(const struct kzmt_info_node *node);
u64 kzmt_info_node_get_size(const struct kzmt_info_node *node);
u32 kzmt_info_node_get_mode(const struct kzmt_info_node *node);
const char *kzmt_info_node_get_name(const struct kzmt_info_node *node);
void *kzmt_info_node_get_os_private(const struct kzmt_info_node *node);
void kzmt_info_node_set_os_private(struct kzmt_info_node *node, void *priv);
void *kzmt_info_node_get_context(const struct kzmt_info_node *node);
u64 kzmt_info_node_size(const struct kzmt_info_node *node);
u32 kzmt_info_node_type(const struct kzmt_info_node *node);
// The current root (the last one created and not removed), or null.
struct kzmt_info_node *kzmt_info_root(void);

// ---- data handles --------------------------------------------------------------------------
// 0, or -ENOMEM with *out set to null.
int kzmt_info_alloc_data_handle(struct kzmt_info_node *node, char *buffer, u64 size,
                                struct kzmt_info_data **out);
void kzmt_info_free_data_handle(struct kzmt_info_data *dh);
struct kzmt_info_node *kzmt_info_data_node(const struct kzmt_info_data *dh);
u64 kzmt_info_data_size_valid(const struct kzmt_info_data *dh);
u64 kzmt_info_data_size_written(const struct kzmt_info_data *dh);
u32 kzmt_info_data_get_eof(const struct kzmt_info_data *dh);
u64 kzmt_info_data_size(const struct kzmt_info_data *dh);
u64 kzmt_info_data_space_left(const struct kzmt_info_data *dh);
int kzmt_info_data_overflowed(const struct kzmt_info_data *dh);  // written > capacity
void kzmt_info_data_set_written(struct kzmt_info_data *dh, u64 written);
void kzmt_info_data_set_eof(struct kzmt_info_data *dh, u32 eof);
// Formats at the valid end with the space left as the bound (the bound
// includes the terminating NUL). Answers the text's length, or 0 when
// formatting fails. Valid grows by the length when it fits, else becomes the
// capacity; written always grows by the length.
int kzmt_info_printf(struct kzmt_info_data *dh, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Copies at most the space left; valid grows by what was stored, written by
// `len`. Answers the bytes stored.
u64 kzmt_info_write(struct kzmt_info_data *dh, const void *bytes, u64 len);

// ---- rendering and commands -----------------------------------------------------------------
// The print callback's result; -EIO when the node is not a text node or has
// no callback.
int kzmt_info_generic_text_handler(struct kzmt_info_node *node, struct kzmt_info_data *dh);
// 0, or the first non-zero result of show; -EIO for a node that is not a
// sequence node.
int kzmt_info_generic_seq_handler(struct kzmt_info_node *node, struct kzmt_info_data *dh);
void *kzmt_info_seq_init(struct kzmt_info_node *node, u64 *pos, struct kzmt_info_data *dh);
void *kzmt_info_seq_next(struct kzmt_info_node *node, void *item, u64 *pos);
void kzmt_info_seq_stop(struct kzmt_info_node *node, void *item);
int kzmt_info_seq_show(struct kzmt_info_node *node, void *item, struct kzmt_info_data *dh);
// -EIO for a node of a type other than 2 to 5; else the node's command
// handler, or kzmt_info_handle_cmd on the bound variable.
int kzmt_info_generic_type_handler(struct kzmt_info_node *node, u32 cmd,
                                   struct kzmt_info_value *rd, struct kzmt_info_value *wr);
// The plain copy: rd->size bytes from the variable into rd->data, then
// wr->size bytes from wr->data into the variable (each only when given). 0.
int kzmt_info_handle_cmd(u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr,
                         void *variable);

// ---- the info-key request -----------------------------------------------------------------
// Serves one request on the kernel copy `rec` of the caller's record; `ubulk`
// is the caller's address of the bulk data area behind the record. 0 or a
// negative code; the record holds the answer (the caller copies it back only
// on 0). The record's path is terminated within its field before use.
int info_ioctl_proc(struct zamtrel_ioctl_kinfo *rec, void *ubulk);
// The whole request for a caller's record at `uarg`: copy in (-EFAULT),
// info_ioctl_proc, and on 0 copy the record back (-EFAULT). -ENOMEM when the
// kernel copy cannot be allocated.
int kzmt_info_ioctl(void *uarg);

#endif
