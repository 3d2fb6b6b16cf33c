// Binding of the host, cluster and storage-stack handles to the platform
// objects that gather their values from the operating system.
//
// A platform object has two bit sets, `loaded` (the handle asked for field
// i) and `valid` (field i holds a value), and a virtual `load` of one field
// that reports a failure only through the error record it is given. A handle
// holds its object through a platform_object_ref: the object and a shared
// control block whose count changes only atomically; the last release
// destroys the object. No lock guards the object itself: a handle is used by
// one thread at a time.
#ifndef QEL_HANDLES_HOST_PLATFORM_REF_H
#define QEL_HANDLES_HOST_PLATFORM_REF_H

#include <atomic>
#include <cstdint>
#include <string>

#include "handles/handle.h"

namespace qel {

template <class Platform>
class platform_object_ref {
public:
    // No object, a control block of its own with count 1. Throws
    // std::bad_alloc when the block cannot be made.
    platform_object_ref() : block_(new control_block{{1u}, nullptr}) {}
    platform_object_ref(const platform_object_ref&) = delete;
    platform_object_ref& operator=(const platform_object_ref&) = delete;
    ~platform_object_ref() { release(); }

    Platform* get() const { return object_; }

    // Holds object under a new control block (count 1) after releasing the
    // current one; binding the object already held changes nothing. The new
    // block is made before anything is released, so a std::bad_alloc leaves
    // the ref as it was and object with the caller.
    void bind(Platform* object)
    {
        if (object == object_)
            return;
        control_block* fresh = new control_block{{1u}, object};
        release();
        block_ = fresh;
        object_ = object;
    }

    // The count of the current block (for tests).
    uint32_t count() const { return block_ != nullptr ? block_->count.load() : 0u; }

private:
    struct control_block {
        std::atomic<uint32_t> count;
        Platform* object;
    };

    void release()
    {
        control_block* b = block_;
        block_ = nullptr;
        object_ = nullptr;
        if (b != nullptr && b->count.fetch_sub(1u) == 1u) {
            delete b->object;
            delete b;
        }
    }

    Platform* object_ = nullptr;
    control_block* block_ = nullptr;
};

// The field loader that every group loader of these handles follows: each
// platform field is asked for at most once per object (its `loaded` bit is
// set whatever the load did), its value is stored while its `valid` bit is
// set, and the group's result is the local record after the first field,
// followed to later records only while it is non-zero. So a group fails
// exactly when its first field failed to load.
template <class Platform>
class field_loader {
public:
    field_loader(handle_base& handle, Platform* platform) : handle_(handle), platform_(platform) {}

    // Asks for a field; true when it holds a value.
    bool ask(unsigned field)
    {
        bool valid = false;
        if (platform_ != nullptr) {
            const uint32_t bit = 1u << field;
            if ((platform_->loaded & bit) == 0) {
                platform_->load(field, &local_);
                platform_->loaded |= bit;
            }
            valid = (platform_->valid & bit) != 0;
        }
        const qel_result r = qel_make_result(local_.code, local_.domain);
        if (first_) {
            result_ = r;
            first_ = false;
        } else if (result_ != 0) {
            result_ = r;
        }
        return valid;
    }

    void store_u64(attribute_id id, unsigned field, const uint64_t& value)
    {
        if (ask(field))
            handle_.store_u64(id, value);
    }
    // A u32 field that feeds a u64 attribute, widened with zeros.
    void store_u64(attribute_id id, unsigned field, const uint32_t& value)
    {
        if (ask(field))
            handle_.store_u64(id, value);
    }
    void store_u32(attribute_id id, unsigned field, const uint32_t& value)
    {
        if (ask(field))
            handle_.store_u32(id, value);
    }
    void store_bool(attribute_id id, unsigned field, const uint8_t& value)
    {
        if (ask(field))
            handle_.store_bool(id, value);
    }
    void store_string(attribute_id id, unsigned field, const std::string& value, uint32_t capacity)
    {
        if (ask(field))
            handle_.store_string(id, value.c_str(), capacity);
    }

    qel_result result() const { return result_; }
    const error_record& local() const { return local_; }

private:
    handle_base& handle_;
    Platform* platform_;
    error_record local_{};
    qel_result result_ = 0;
    bool first_ = true;
};

}  // namespace qel

#endif
