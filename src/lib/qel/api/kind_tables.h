// Run-time side of the generated kind blocks: each kind's constant group
// data (kind_desc, generated from kinds.def) and its lazily built tables
// (kind_tables): the attribute-to-group table u16[389] (0 = not offered) and
// the group lists (entry g lists the ids of group g, ended by 0).
//
// The tables are built without a lock by a kind's first creator or iterator
// and freed through the process cleanup list that qel_fini runs; neither may
// run concurrently with other calls of the library.
#ifndef QEL_API_KIND_TABLES_H
#define QEL_API_KIND_TABLES_H

#include <cstdint>

#include "qel/qel.h"

namespace qel::api {

struct kind_desc {
    uint32_t number;                  // qel_handle_kind
    const char* name;                 // lower-case kind name
    uint16_t group_count;             // G: groups 1..G
    const uint16_t* const* members;   // [0] unused; [g] ids of group g
    const uint16_t* counts;           // [g] number of ids of group g
};

struct kind_tables {
    uint16_t* group_of = nullptr;  // u16[389]
    uint32_t** lists = nullptr;    // G + 1 pointers; [0] stays empty
    uint8_t built = 0;
};

// Zeroes the record; NULL handle: code 1; a kind outside kind_mask (bit K
// for kind K): code 20; else 0.
qel_result kind_check(qel_handle h, error_record* err, uint32_t kind_mask);

// Tables missing, id above 388 or not offered: code 20. Restricted while
// internal access is off on a handle that is not privileged: code 17 with
// the raw table name. Else 0.
qel_result attribute_check(const kind_tables& t, qel_handle h, uint16_t id, error_record* err);

// Tables missing, id above 388 or not offered: code 20; else the group.
qel_result attribute_group(const kind_tables& t, uint16_t id, uint16_t* group, error_record* err);

// Not a handle of the kind: code 1. Else erases the group's cached values
// (texts emptied in place) and drops its stored outcome; 0.
qel_result invalidate_group(const kind_desc& d, const kind_tables& t, qel_handle h,
                            uint16_t group, error_record* err);

// Builds the tables once and registers free_fn for cleanup; false (and no
// tables) when an allocation fails.
bool build_tables(const kind_desc& d, kind_tables& t, void (*free_fn)());
void free_tables(const kind_desc& d, kind_tables& t);

// Test seam: the table allocations after the next `after` ones fail (until
// reset with -1).
void set_table_alloc_failure(int after);

}  // namespace qel::api

#endif
