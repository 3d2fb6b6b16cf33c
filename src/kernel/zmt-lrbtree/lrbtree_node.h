// Entry codecs and ring addressing of forward-map nodes, shared by the
// tree's own files. Little-endian, entries unaligned.
#ifndef LRBTREE_NODE_H
#define LRBTREE_NODE_H

#include <string.h>

#include "zmt-lrbtree/lrbtree.h"

// Reads and writes the packed entries of a node and finds them in its ring, so that callers work
// with logical positions. A position passes through lrb_slot to a byte address, and the codecs
// then interpret the bytes by the tree's width. The helpers that take a tree choose the layout and
// width themselves but do not check the node's class, so leaf helpers need a leaf and index
// helpers an index node.
static inline lrbtree_node_hdr *lrb_hdr(void *node) {
    return static_cast<lrbtree_node_hdr *>(node);
}
static inline const lrbtree_node_hdr *lrb_hdr(const void *node) {
    return static_cast<const lrbtree_node_hdr *>(node);
}
static inline u32 lrb_count(const void *node) { return lrb_hdr(node)->count; }
// The masks leave out the upper four bits of the level byte and the top byte of the id, which
// lrbtree_node_init preserves.
static inline u32 lrb_level(const void *node) { return lrb_hdr(node)->level & 0xF; }
static inline u64 lrb_id(const void *node) { return lrb_hdr(node)->id & ((1ull << 56) - 1); }
static inline void *lrb_page(const lrbtree_page *b) { return b->data; }

// Address of the slot that holds entry i (i below the capacity).
static inline u8 *lrb_slot(const lrbtree_layout *l, const void *node, u32 i) {
    u32 s = lrb_hdr(node)->start + i;
    // One subtraction is enough while start and i are both below the capacity. With capacity 10,
    // start 8 and i 3, slot 11 becomes 1.
    if (s >= l->capacity)
        s -= l->capacity;
    // The cast drops const, so a slot found through a const node can still be written, as the
    // enumeration does.
    return (u8 *)node + LRBTREE_ENTRY_OFFSET + (size_t)s * l->entry_size;
}

static inline u32 lrb_ld32(const u8 *p) {
    u32 v;
    // memcpy avoids an unaligned load. Bytes are not swapped, so values are stored in host order.
    memcpy(&v, p, 4);
    return v;
}
static inline u16 lrb_ld16(const u8 *p) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
}
static inline u64 lrb_ld64(const u8 *p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
static inline void lrb_st32(u8 *p, u32 v) { memcpy(p, &v, 4); }
static inline void lrb_st16(u8 *p, u16 v) { memcpy(p, &v, 2); }
static inline void lrb_st64(u8 *p, u64 v) { memcpy(p, &v, 8); }

static inline bool lrb_wide(const lrbtree_tree *t) { return t->width == 48; }

// ---- leaf entries ------------------------------------------------------------------
static inline u64 lrb_leaf_lba_at(bool wide, const u8 *e) {
    return wide ? lrb_ld32(e) | ((u64)lrb_ld16(e + 4) << 32) : lrb_ld32(e);
}
static inline u32 lrb_leaf_len_at(bool wide, const u8 *e) {
    // The low six bits hold the length minus one, which gives 1 to 64.
    return (e[wide ? 6 : 4] & 0x3F) + 1u;
}
static inline void lrb_leaf_decode(bool wide, const u8 *e, lrbtree_run *r) {
    const u8 *m = e + (wide ? 6 : 4);
    r->lba = lrb_leaf_lba_at(wide, e);
    r->len = (u16)((m[0] & 0x3F) + 1);
    // The top two bits of the length byte are address bits 32 and 33. A byte of 0x47 means length
    // 8 and adds 1 << 32 to the address.
    r->addr = lrb_ld32(m + 1) | ((u64)(m[0] >> 6) << 32);
}
// Nothing is range-checked: the caller keeps len within 1 to 64, addr below 1 << 34 and, in narrow
// trees, lba below 1 << 32, since higher bits are cut off.
static inline void lrb_leaf_encode(bool wide, u8 *e, u64 lba, u64 addr, u32 len) {
    lrb_st32(e, (u32)lba);
    u8 *m = e + 4;
    if (wide) {
        lrb_st16(e + 4, (u16)(lba >> 32));
        m = e + 6;
    }
    m[0] = (u8)(((len - 1) & 0x3F) | (((addr >> 32) & 3) << 6));
    lrb_st32(m + 1, (u32)addr);
}

// ---- index entries -----------------------------------------------------------------
static inline u64 lrb_index_key_at(bool wide, const u8 *e) {
    // Narrow entries put the key before the reference; wide ones put the 8-byte reference first
    // and the 6-byte key after it.
    return wide ? lrb_ld32(e + 8) | ((u64)lrb_ld16(e + 12) << 32) : lrb_ld32(e);
}
static inline u64 lrb_index_ref_at(bool wide, const u8 *e) {
    return lrb_ld64(e + (wide ? 0 : 4));
}
static inline void lrb_index_set_key(bool wide, u8 *e, u64 key) {
    if (wide) {
        lrb_st32(e + 8, (u32)key);
        lrb_st16(e + 12, (u16)(key >> 32));
    } else {
        lrb_st32(e, (u32)key);
    }
}
static inline void lrb_index_set_ref(bool wide, u8 *e, u64 ref) {
    lrb_st64(e + (wide ? 0 : 4), ref);
}

// ---- per-node helpers on a tree ------------------------------------------------------
static inline const lrbtree_layout *lrb_layout_of(const lrbtree_tree *t, const void *node) {
    return lrb_level(node) ? &t->index_layout : &t->leaf_layout;
}
static inline void lrb_leaf_get(const lrbtree_tree *t, const void *node, u32 i, lrbtree_run *r) {
    lrb_leaf_decode(lrb_wide(t), lrb_slot(&t->leaf_layout, node, i), r);
}
static inline void lrb_leaf_set(const lrbtree_tree *t, void *node, u32 i, u64 lba, u64 addr,
                                u32 len) {
    lrb_leaf_encode(lrb_wide(t), lrb_slot(&t->leaf_layout, node, i), lba, addr, len);
}
static inline u64 lrb_key(const lrbtree_tree *t, const void *node, u32 i) {
    return lrb_index_key_at(lrb_wide(t), lrb_slot(&t->index_layout, node, i));
}
static inline void lrb_set_key(const lrbtree_tree *t, void *node, u32 i, u64 key) {
    lrb_index_set_key(lrb_wide(t), lrb_slot(&t->index_layout, node, i), key);
}
static inline lrbtree_page *lrb_child(const lrbtree_tree *t, const void *node, u32 i) {
    // The stored reference is the in-memory address of the child's page object, as compaction
    // writes it.
    return (lrbtree_page *)(uintptr_t)lrb_index_ref_at(lrb_wide(t), lrb_slot(&t->index_layout, node, i));
}
static inline u64 lrb_ref(const lrbtree_tree *t, const void *node, u32 i) {
    return lrb_index_ref_at(lrb_wide(t), lrb_slot(&t->index_layout, node, i));
}
static inline void lrb_set_ref(const lrbtree_tree *t, void *node, u32 i, u64 ref) {
    lrb_index_set_ref(lrb_wide(t), lrb_slot(&t->index_layout, node, i), ref);
}
// First key of a node: first LBA of a leaf's entry 0, key 0 of an index
// node; 0 when empty.
static inline u64 lrb_first_key(const lrbtree_tree *t, const void *node) {
    // An empty node and a node whose first key is 0 give the same result, so callers that care
    // must test the count.
    if (!lrb_count(node))
        return 0;
    if (lrb_level(node) == 0)
        return lrb_leaf_lba_at(lrb_wide(t), lrb_slot(&t->leaf_layout, node, 0));
    return lrb_key(t, node, 0);
}

// Counts of the root record, by the node's class.
static inline void lrb_count_entries(lrbtree_tree *t, const void *node, s64 n) {
    // Without a root record there is nothing to count. The node's level must already be set,
    // because it selects the total.
    if (!t->rr)
        return;
    if (lrb_level(node) == 0)
        t->rr->leaf_entries += (u64)n;
    else
        t->rr->index_entries += (u64)n;
}

#endif
