// Handle object model and attribute cache.
//
// Every object handed to a caller is a handle of this class tree; the
// exported qel_handle is the object's address. handle_base carries the
// attribute cache: one map per value type, the per-group load outcomes and
// the privileged flag. The first read of an attribute loads its whole group
// (load_group) and caches the group's outcome, failure included, until the
// cache is flushed or the group invalidated.
//
// No operation here takes a lock: callers serialise their use of one handle.
#ifndef QEL_HANDLES_HANDLE_H
#define QEL_HANDLES_HANDLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qel/qel.h"
#include "qel_types.h"

namespace qel {

using ::attribute_group;
using ::attribute_id;

// Stored outcome of one group load: the code pair and, for a failure
// whose message was formatted with its arguments, that message (replayed
// as it was; empty: the code's template).
struct group_result {
    uint32_t code = 0;
    uint32_t domain = 0;
    std::string message;
};

// A cached text: its buffer is allocated on the first store with that
// store's capacity and lives, at the same address, until the handle dies.
struct cached_string {
    uint32_t capacity = 0;
    std::unique_ptr<char[]> buffer;
};

class handle_identity {
public:
    virtual ~handle_identity() = default;
    virtual qel_handle_kind kind() const = 0;
};

class openable_handle : public handle_identity {
public:
    virtual qel_result open(error_record* err) = 0;
    virtual qel_result close(error_record* err) = 0;
    virtual bool is_open(error_record* err) = 0;
};

class handle_base : public openable_handle {
public:
    handle_base() = default;
    handle_base(const handle_base&) = delete;
    handle_base& operator=(const handle_base&) = delete;

    // Defaults: code 20 "The object does not support this interface method.".
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record* err) override;

    // Defaults: code 5 "Attribute %u is not settable for object %s.".
    // Type-7 values travel as the byte the caller passed: a class that takes
    // only 0 and 1 sees a larger byte and can refuse it.
    virtual qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err);
    virtual qel_result set_u16_attr(attribute_id id, uint16_t value, error_record* err);
    virtual qel_result set_u32_attr(attribute_id id, uint32_t value, error_record* err);
    virtual qel_result set_time_attr(attribute_id id, int64_t value, error_record* err);
    virtual qel_result set_u64_attr(attribute_id id, uint64_t value, error_record* err);
    virtual qel_result set_string_attr(attribute_id id, const char* value, error_record* err);
    virtual qel_result set_float_attr(attribute_id id, float value, error_record* err);

    // Loads the values of one group, stores them and records the group's
    // outcome (store_group_result and friends); returns that outcome. A load
    // that fails without recording leaves the group unloaded.
    virtual qel_result load_group(attribute_group group, error_record* err) = 0;
    // group_of, then a stored outcome is replayed or the group is loaded.
    virtual qel_result fetch_attribute(attribute_id id, error_record* err);
    // The kind's lower-case name ("vxm", "vsu", ...), used in messages.
    virtual const char* type_name() const = 0;
    // 0 when the value is cached; else code 17 "%s is not available.".
    virtual qel_result has_attribute(attribute_id id, error_record* err);
    // The kind's group of an attribute; code 20 when the kind does not serve it.
    virtual qel_result group_of(attribute_id id, attribute_group* group, error_record* err) = 0;
    virtual void set_privileged(bool privileged);
    virtual bool is_privileged() const;

    // Typed stores (insert or overwrite).
    void store_bool(attribute_id id, uint8_t value) { bools_[id] = value; }
    void store_u16(attribute_id id, uint16_t value) { u16s_[id] = value; }
    void store_u32(attribute_id id, uint32_t value) { u32s_[id] = value; }
    void store_time(attribute_id id, int64_t value) { times_[id] = value; }
    void store_u64(attribute_id id, uint64_t value) { u64s_[id] = value; }
    void store_float(attribute_id id, float value) { floats_[id] = value; }
    // Fills the entry's buffer with zeros and copies at most capacity - 1
    // characters of source (NULL stores the empty text). The capacity of the
    // first store of an id stays for the life of the entry.
    void store_string(attribute_id id, const char* source, uint32_t capacity);

    // Typed reads: false and nothing written when absent.
    bool get_bool(attribute_id id, uint8_t* out) const;
    bool get_u16(attribute_id id, uint16_t* out) const;
    bool get_u32(attribute_id id, uint32_t* out) const;
    bool get_time(attribute_id id, int64_t* out) const;
    bool get_u64(attribute_id id, uint64_t* out) const;
    bool get_float(attribute_id id, float* out) const;
    // The buffer's address; it stays valid, showing the current value, until
    // the handle is destroyed.
    bool get_string(attribute_id id, const char** out) const;

    bool has_bool(attribute_id id) const { return bools_.count(id) != 0; }
    bool has_u16(attribute_id id) const { return u16s_.count(id) != 0; }
    bool has_u32(attribute_id id) const { return u32s_.count(id) != 0; }
    bool has_time(attribute_id id) const { return times_.count(id) != 0; }
    bool has_u64(attribute_id id) const { return u64s_.count(id) != 0; }
    bool has_float(attribute_id id) const { return floats_.count(id) != 0; }
    bool has_string(attribute_id id) const { return strings_.count(id) != 0; }

    void erase_bool(attribute_id id) { bools_.erase(id); }
    void erase_u16(attribute_id id) { u16s_.erase(id); }
    void erase_u32(attribute_id id) { u32s_.erase(id); }
    void erase_time(attribute_id id) { times_.erase(id); }
    void erase_u64(attribute_id id) { u64s_.erase(id); }
    void erase_float(attribute_id id) { floats_.erase(id); }
    // Empties the text in place; the entry and its buffer stay.
    void clear_string(attribute_id id);

    // Removes the cached value of one attribute of the given value type
    // (clear_string for texts); used by group invalidation.
    void erase_value(attribute_id id, uint16_t value_type);

    bool has_group_result(attribute_group group) const { return groups_.count(group) != 0; }
    // A non-zero code or domain is first written into err (qel_fill_error);
    // then the group's entry becomes {code, domain}, which is returned.
    qel_result store_group_result(attribute_group group, uint32_t code, uint32_t domain,
                                  error_record* err);
    qel_result store_group_code(attribute_group group, uint32_t code, error_record* err);
    // The outcome a record of the loader's own holds, message included:
    // copied into err and kept for every replay.
    qel_result store_group_error(attribute_group group, const error_record& outcome, error_record* err);
    qel_result store_group_result_from_ok(attribute_group group, bool ok, error_record* err);
    // true: entry {0, 0}; false: entry removed (next read loads again).
    void mark_group_loaded(attribute_group group, bool loaded);
    void erase_group_result(attribute_group group) { groups_.erase(group); }
    // The stored outcome ({0, 0} inserted when none) written into err, with
    // its kept message or else the code's template; returns it.
    qel_result replay_group_result(attribute_group group, error_record* err);
    // Makes sure a value another group provides is present; code 12 "Missing
    // %s required to perform function. %s." otherwise.
    qel_result require_attribute(attribute_id id, error_record* err);

protected:
    // Drops every cached value and outcome (strings emptied in place).
    void clear_store();

private:
    std::map<attribute_id, uint8_t> bools_;
    std::map<attribute_id, uint16_t> u16s_;
    std::map<attribute_id, uint32_t> u32s_;
    std::map<attribute_id, int64_t> times_;
    std::map<attribute_id, uint64_t> u64s_;
    std::map<attribute_id, float> floats_;
    std::map<attribute_id, cached_string> strings_;
    std::map<attribute_group, group_result> groups_;
    bool privileged_ = false;
};

class cachable_handle : public handle_base {
public:
    // Empties every text in place, drops every other value and every group
    // outcome; returns 0. Subclasses with further cached state override it.
    virtual qel_result flush_cache(error_record* err);
};

class access_handle : public cachable_handle {
public:
    // Default: no paths (list NULL, count 0), result 0 written into err.
    virtual qel_result persistent_paths(char*** list, uint16_t* count, error_record* err);
};

// The exported handle is the object's address; NULL stays NULL.
handle_identity* object_from_handle(void* handle);
// The exported address of a handle object.
inline qel_handle handle_of(handle_identity* object)
{
    return reinterpret_cast<qel_handle>(object);
}

// Class tests (NULL for NULL and for any other class).
handle_base* as_handle_base(void* handle);
cachable_handle* as_cachable_handle(void* handle);
access_handle* as_access_handle(void* handle);

}  // namespace qel

// errno (sign ignored) to a result code of domain 0, with its message:
// 0 -> 0 (err untouched), EPERM 25, ENOENT/ENXIO/ENODEV 2, EINTR 23, EIO 35,
// ENOMEM 6, EACCES 3, EBUSY 32, EINVAL 36, anything else 11.
qel_result qel_errno_to_result(int error_number, error_record* err);
// ok -> 0 (err untouched); else qel_errno_to_result(errno).
qel_result qel_result_from_ok(bool ok, error_record* err);
// NULL -> code 6 "Out of memory.".
qel_result qel_check_alloc(const void* pointer, error_record* err);

// Process cleanup list: callbacks run in registration order by
// qel_run_cleanup_callbacks, which then empties the list. Not locked: used
// by the create functions and qel_fini while no other thread uses the
// library.
void qel_register_cleanup(void (*callback)());
void qel_run_cleanup_callbacks();

// Values the exported getters return when a check fails or a value is absent.
inline bool qel_default_bool() { return false; }
inline uint16_t qel_default_u16() { return 0; }
inline uint32_t qel_default_u32() { return 0; }
inline uint64_t qel_default_u64() { return 0; }
inline int64_t qel_default_time() { return 0; }
inline float qel_default_float() { return 0.0f; }
const char* qel_default_string();

#endif
