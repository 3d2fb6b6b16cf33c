// Handle object model and attribute cache.
#include "handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kCodeOutOfMemory = 6;
constexpr uint32_t kCodeMissing = 12;
constexpr uint32_t kCodeNotAvailable = 17;
constexpr uint32_t kCodeUnsupported = 20;
constexpr uint32_t kCodeNotSettable = 5;

const char kEmptyString[] = "";

std::vector<void (*)()>& cleanup_list()
{
    static std::vector<void (*)()> list;
    return list;
}

template <class Map, class T>
bool read_map(const Map& map, attribute_id id, T* out)
{
    auto it = map.find(id);
    if (it == map.end())
        return false;
    if (out != nullptr)
        *out = it->second;
    return true;
}

}  // namespace

namespace qel {

qel_result handle_base::open(error_record* err) { return qel_fill_error(kCodeUnsupported, 0, err); }

qel_result handle_base::close(error_record* err) { return qel_fill_error(kCodeUnsupported, 0, err); }

bool handle_base::is_open(error_record* err)
{
    qel_fill_error(kCodeUnsupported, 0, err);
    return false;
}

#define QEL_NOT_SETTABLE(name, type)                                                   \
    qel_result handle_base::name(attribute_id id, type, error_record* err)            \
    {                                                                                 \
        return qel_fill_errorf(kCodeNotSettable, 0, err, static_cast<unsigned>(id), type_name()); \
    }
QEL_NOT_SETTABLE(set_bool_attr, uint8_t)
QEL_NOT_SETTABLE(set_u16_attr, uint16_t)
QEL_NOT_SETTABLE(set_u32_attr, uint32_t)
QEL_NOT_SETTABLE(set_time_attr, int64_t)
QEL_NOT_SETTABLE(set_u64_attr, uint64_t)
QEL_NOT_SETTABLE(set_string_attr, const char*)
QEL_NOT_SETTABLE(set_float_attr, float)
#undef QEL_NOT_SETTABLE

qel_result handle_base::fetch_attribute(attribute_id id, error_record* err)
{
    attribute_group group = 0;
    qel_result r = group_of(id, &group, err);
    if (r != 0)
        return r;
    if (has_group_result(group))
        return replay_group_result(group, err);
    return load_group(group, err);
}

qel_result handle_base::has_attribute(attribute_id id, error_record* err)
{
    bool present = false;
    switch (qel_attribute_value_type(id, nullptr)) {
    case QEL_ATTR_U16: present = has_u16(id); break;
    case QEL_ATTR_U64: present = has_u64(id); break;
    case QEL_ATTR_TIME: present = has_time(id); break;
    case QEL_ATTR_STRING: present = has_string(id); break;
    case QEL_ATTR_U32: present = has_u32(id); break;
    case QEL_ATTR_FLOAT: present = has_float(id); break;
    case QEL_ATTR_BOOL: present = has_bool(id); break;
    default: break;
    }
    if (present)
        return 0;
    return qel_fill_errorf(kCodeNotAvailable, 0, err, qel_attribute_display_name(id));
}

void handle_base::set_privileged(bool privileged) { privileged_ = privileged; }

bool handle_base::is_privileged() const { return privileged_; }

void handle_base::store_string(attribute_id id, const char* source, uint32_t capacity)
{
    auto it = strings_.find(id);
    if (it == strings_.end()) {
        cached_string entry;
        entry.capacity = capacity;
        entry.buffer.reset(new char[capacity > 0 ? capacity : 1]);
        it = strings_.emplace(id, std::move(entry)).first;
    }
    cached_string& s = it->second;
    uint32_t cap = s.capacity > 0 ? s.capacity : 1;
    std::memset(s.buffer.get(), 0, cap);
    if (source != nullptr)
        std::strncpy(s.buffer.get(), source, cap - 1);
}

bool handle_base::get_bool(attribute_id id, uint8_t* out) const { return read_map(bools_, id, out); }
bool handle_base::get_u16(attribute_id id, uint16_t* out) const { return read_map(u16s_, id, out); }
bool handle_base::get_u32(attribute_id id, uint32_t* out) const { return read_map(u32s_, id, out); }
bool handle_base::get_time(attribute_id id, int64_t* out) const { return read_map(times_, id, out); }
bool handle_base::get_u64(attribute_id id, uint64_t* out) const { return read_map(u64s_, id, out); }
bool handle_base::get_float(attribute_id id, float* out) const { return read_map(floats_, id, out); }

bool handle_base::get_string(attribute_id id, const char** out) const
{
    auto it = strings_.find(id);
    if (it == strings_.end())
        return false;
    if (out != nullptr)
        *out = it->second.buffer.get();
    return true;
}

void handle_base::clear_string(attribute_id id)
{
    auto it = strings_.find(id);
    if (it != strings_.end())
        it->second.buffer[0] = '\0';
}

void handle_base::erase_value(attribute_id id, uint16_t value_type)
{
    switch (value_type) {
    case QEL_ATTR_U16: erase_u16(id); break;
    case QEL_ATTR_U64: erase_u64(id); break;
    case QEL_ATTR_TIME: erase_time(id); break;
    case QEL_ATTR_STRING: clear_string(id); break;
    case QEL_ATTR_U32: erase_u32(id); break;
    case QEL_ATTR_FLOAT: erase_float(id); break;
    case QEL_ATTR_BOOL: erase_bool(id); break;
    default: break;
    }
}

qel_result handle_base::store_group_result(attribute_group group, uint32_t code, uint32_t domain,
                                           error_record* err)
{
    if (code != 0 || domain != 0)
        qel_fill_error(code, domain, err);
    groups_[group] = group_result{code, domain, {}};
    return qel_make_result(code, domain);
}

qel_result handle_base::store_group_error(attribute_group group, const error_record& outcome, error_record* err)
{
    group_result& g = groups_[group];
    g.code = outcome.code;
    g.domain = outcome.domain;
    g.message.assign(outcome.message, ::strnlen(outcome.message, sizeof outcome.message));
    if (g.code == 0 && g.domain == 0)
        g.message.clear();
    else if (err != nullptr)
        std::memcpy(err, &outcome, sizeof *err);
    return qel_make_result(g.code, g.domain);
}

qel_result handle_base::store_group_code(attribute_group group, uint32_t code, error_record* err)
{
    return store_group_result(group, code, 0, err);
}

qel_result handle_base::store_group_result_from_ok(attribute_group group, bool ok, error_record* err)
{
    qel_result r = qel_result_from_ok(ok, err);
    groups_[group] = group_result{qel_result_code(r), qel_result_domain(r), {}};
    return r;
}

void handle_base::mark_group_loaded(attribute_group group, bool loaded)
{
    if (loaded)
        groups_[group] = group_result{};
    else
        groups_.erase(group);
}

qel_result handle_base::replay_group_result(attribute_group group, error_record* err)
{
    const group_result& g = groups_[group];  // {0, 0} inserted when absent
    if (g.message.empty() || err == nullptr)
        return qel_fill_error(g.code, g.domain, err);
    err->code = g.code;
    err->domain = g.domain;
    std::memset(err->message, 0, sizeof err->message);
    std::memcpy(err->message, g.message.data(), std::min(g.message.size(), sizeof err->message - 1));
    return qel_make_result(g.code, g.domain);
}

qel_result handle_base::require_attribute(attribute_id id, error_record* err)
{
    attribute_group group = 0;
    qel_result r = group_of(id, &group, err);
    if (r != 0)
        return r;
    std::string detail;
    if (!has_group_result(group)) {
        r = load_group(group, err);
        if (r != 0) {
            if (err == nullptr)
                return qel_make_result(kCodeMissing, 0);
            detail = std::string("[ioctl failure: ") + std::string(err->message, ::strnlen(err->message, sizeof(err->message))) + "]";
            return qel_fill_errorf(kCodeMissing, 0, err, qel_attribute_display_name(id), detail.c_str());
        }
    }
    r = has_attribute(id, err);
    if (r != 0) {
        if (err == nullptr)
            return qel_make_result(kCodeMissing, 0);
        detail = std::string("[") + std::string(err->message, ::strnlen(err->message, sizeof(err->message))) + "]";
        return qel_fill_errorf(kCodeMissing, 0, err, qel_attribute_display_name(id), detail.c_str());
    }
    return 0;
}

void handle_base::clear_store()
{
    for (auto& s : strings_)
        s.second.buffer[0] = '\0';
    bools_.clear();
    u16s_.clear();
    u32s_.clear();
    times_.clear();
    u64s_.clear();
    floats_.clear();
    groups_.clear();
}

qel_result cachable_handle::flush_cache(error_record* err)
{
    clear_store();
    return 0;
}

qel_result access_handle::persistent_paths(char*** list, uint16_t* count, error_record* err)
{
    if (list != nullptr)
        *list = nullptr;
    if (count != nullptr)
        *count = 0;
    return qel_fill_error(0, 0, err);
}

handle_identity* object_from_handle(void* handle) { return static_cast<handle_identity*>(handle); }

handle_base* as_handle_base(void* handle)
{
    return dynamic_cast<handle_base*>(object_from_handle(handle));
}

cachable_handle* as_cachable_handle(void* handle)
{
    return dynamic_cast<cachable_handle*>(object_from_handle(handle));
}

access_handle* as_access_handle(void* handle)
{
    return dynamic_cast<access_handle*>(object_from_handle(handle));
}

}  // namespace qel

qel_result qel_errno_to_result(int error_number, error_record* err)
{
    // The magnitude in a wider type: the most negative int has no negation.
    const long long e = error_number < 0 ? -static_cast<long long>(error_number) : error_number;
    uint32_t code;
    switch (e) {
    case 0: return 0;
    case EPERM: code = 25; break;
    case ENOENT:
    case ENXIO:
    case ENODEV: code = 2; break;
    case EINTR: code = 23; break;
    case EIO: code = 35; break;
    case ENOMEM: code = kCodeOutOfMemory; break;
    case EACCES: code = 3; break;
    case EBUSY: code = 32; break;
    case EINVAL: code = 36; break;
    default: code = 11; break;
    }
    return qel_fill_error(code, 0, err);
}

qel_result qel_result_from_ok(bool ok, error_record* err)
{
    if (ok)
        return 0;
    // A failure without an errno is still a failure.
    if (errno == 0)
        return qel_fill_error(11, 0, err);
    return qel_errno_to_result(errno, err);
}

qel_result qel_check_alloc(const void* pointer, error_record* err)
{
    if (pointer != nullptr)
        return 0;
    return qel_fill_error(kCodeOutOfMemory, 0, err);
}

void qel_register_cleanup(void (*callback)())
{
    if (callback != nullptr)
        cleanup_list().push_back(callback);
}

void qel_run_cleanup_callbacks()
{
    // A callback may register further callbacks; they run in this pass.
    auto& list = cleanup_list();
    for (size_t i = 0; i < list.size(); ++i)
        list[i]();
    list.clear();
}

const char* qel_default_string() { return kEmptyString; }
