// Run-time side of the generated kind blocks.
#include "kind_tables.h"

#include <cstdlib>

#include "attribute_table.h"
#include "error_records.h"
#include "handles/handle.h"
#include "lifecycle.h"

namespace qel::api {
namespace {

int alloc_budget = -1;  // -1: allocations do not fail

void* table_alloc(size_t count, size_t size)
{
    if (alloc_budget == 0)
        return nullptr;
    if (alloc_budget > 0)
        --alloc_budget;
    return std::calloc(count, size);
}

void release(const kind_desc& d, kind_tables& t)
{
    if (t.lists != nullptr) {
        for (unsigned g = 0; g <= d.group_count; ++g)
            std::free(t.lists[g]);
    }
    std::free(t.lists);
    std::free(t.group_of);
    t.lists = nullptr;
    t.group_of = nullptr;
    t.built = 0;
}

}  // namespace

void set_table_alloc_failure(int after)
{
    alloc_budget = after;
}

qel_result kind_check(qel_handle h, error_record* err, uint32_t kind_mask)
{
    zero_record(err);
    const handle_identity* obj = object_from_handle(h);
    if (obj == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    const auto kind = static_cast<uint32_t>(obj->kind());
    if (kind >= 32 || (kind_mask & (1u << kind)) == 0)
        return qel_fill_error(QEL_ERR_METHOD_NOT_SUPPORTED, 0, err);
    return 0;
}

qel_result attribute_check(const kind_tables& t, qel_handle h, uint16_t id, error_record* err)
{
    if (t.group_of == nullptr || id >= attribute_count || t.group_of[id] == 0)
        return qel_fill_error(QEL_ERR_METHOD_NOT_SUPPORTED, 0, err);
    if (attribute_restricted(id) && !internal_access_on()) {
        const handle_base* obj = as_handle_base(h);
        if (obj == nullptr || !obj->is_privileged())
            return qel_fill_errorf(QEL_ERR_NOT_AVAILABLE, 0, err, attribute_raw_name(id));
    }
    return 0;
}

qel_result attribute_group(const kind_tables& t, uint16_t id, uint16_t* group, error_record* err)
{
    if (t.group_of == nullptr || id >= attribute_count || t.group_of[id] == 0)
        return qel_fill_error(QEL_ERR_METHOD_NOT_SUPPORTED, 0, err);
    if (group != nullptr)
        *group = t.group_of[id];
    return 0;
}

qel_result invalidate_group(const kind_desc& d, const kind_tables& t, qel_handle h,
                            uint16_t group, error_record* err)
{
    handle_base* obj = as_handle_base(h);
    if (obj == nullptr || static_cast<uint32_t>(obj->kind()) != d.number)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    if (t.lists != nullptr && group <= d.group_count && t.lists[group] != nullptr) {
        for (const uint32_t* id = t.lists[group]; *id != 0; ++id) {
            const auto aid = static_cast<uint16_t>(*id);
            obj->erase_value(aid, static_cast<uint16_t>(attribute_table[aid].type));
        }
    }
    obj->mark_group_loaded(group, false);
    return 0;
}

bool build_tables(const kind_desc& d, kind_tables& t, void (*free_fn)())
{
    if (t.built)
        return true;
    t.group_of = static_cast<uint16_t*>(table_alloc(attribute_count, sizeof(uint16_t)));
    if (t.group_of == nullptr)
        return false;
    for (unsigned g = 1; g <= d.group_count; ++g) {
        for (unsigned i = 0; i < d.counts[g]; ++i)
            t.group_of[d.members[g][i]] = static_cast<uint16_t>(g);
    }
    t.lists = static_cast<uint32_t**>(table_alloc(d.group_count + 1u, sizeof(uint32_t*)));
    if (t.lists == nullptr) {
        release(d, t);
        return false;
    }
    for (unsigned g = 1; g <= d.group_count; ++g) {
        t.lists[g] = static_cast<uint32_t*>(table_alloc(d.counts[g] + 1u, sizeof(uint32_t)));
        if (t.lists[g] == nullptr) {
            release(d, t);
            return false;
        }
        for (unsigned i = 0; i < d.counts[g]; ++i)
            t.lists[g][i] = d.members[g][i];
    }
    t.built = 1;
    qel_register_cleanup(free_fn);
    return true;
}

void free_tables(const kind_desc& d, kind_tables& t)
{
    if (t.built)
        release(d, t);
}

}  // namespace qel::api
