// Host and cluster handles and their platforms.
#include "host_handle.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "cluster_client.h"
#include "qel/qel.h"
#include "qel_kinds.h"
#include "shell/shell.h"

namespace qel {
namespace {

// Builds host and cluster handles and fills their attributes, group by group, from a platform
// object. A create function gets that object from a factory and binds it to a new handle, which
// then owns it. To fill a group, the handle wraps the object in a field_loader, which calls load
// for a field not yet marked loaded and stores the value if its valid bit is set. The loader
// learns of failures from the error record, not from load's return value. Host groups end in
// store_group_result, whereas cluster results go straight back to the caller.
constexpr attribute_id attr_is_cluster_master = 192;
constexpr attribute_id attr_driver_loaded = 33;
constexpr attribute_id attr_ram_available_kernel = 279;
constexpr attribute_id attr_ram_available_physical = 280;
constexpr attribute_id attr_ram_available_virtual = 281;
constexpr attribute_id attr_ram_total_physical = 282;
constexpr attribute_id attr_ram_total_virtual = 283;
constexpr attribute_id attr_trim_enabled = 347;
constexpr attribute_id attr_os_trim_supported = 234;
constexpr attribute_id attr_os_trim_active = 233;
constexpr attribute_id attr_zamtrel_trim_running = 64;
constexpr attribute_id attr_cluster_name = 15;
constexpr attribute_id attr_ip_address = 191;
constexpr uint32_t cluster_text_capacity = 255;

// Shared body of the host factories. Exceptions become result codes here, and out is written only
// once the object exists; the caller then owns it.
template <class Concrete>
qel_result create_host_platform(host_handle_platform** out, error_record* err)
{
    try {
        *out = new Concrete();
    } catch (const std::bad_alloc&) {
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    } catch (...) {
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
    return qel_fill_error(0, 0, err);
}

}  // namespace

// Neither host platform here overrides this, so a trim change ends in this refusal for both.
qel_result host_handle_platform::set_trim_enabled(bool, error_record* err)
{
    return qel_fill_error(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err);
}

qel_result host_handle_platform::create(host_handle_platform** out, error_record* err)
{
    return host_handle_generic::create(out, err);
}

// Sets no valid bit, so the loader stores nothing, and the code left in err becomes the group's
// result.
qel_result host_handle_generic::load(unsigned, error_record* err)
{
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}

qel_result host_handle_generic::create(host_handle_platform** out, error_record* err)
{
    return create_host_platform<host_handle_generic>(out, err);
}

qel_result host_handle_linux::create(host_handle_platform** out, error_record* err)
{
    return create_host_platform<host_handle_linux>(out, err);
}

// Returns 0 even when the cluster reader failed, since the loader looks only at err. Trim fields 5
// to 8 also go to load_meminfo, which sets no bit for them, so they yield no value.
qel_result host_handle_linux::load(unsigned field, error_record* err)
{
    if (field == host_is_cluster_master)
        load_cluster_master(err);
    else
        load_meminfo();
    return 0;
}

// One pass over the file fills up to five memory fields, whichever of them was asked for.
void host_handle_linux::load_meminfo()
{
    const std::string path = shell_path("/proc/meminfo");
    // A failed open leaves the valid bits and err as they were, so the memory attributes are
    // simply absent.
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return;
    char line[256];
    bool have_free = false;
    uint64_t free_bytes = 0;
    // The field number is both the ram index and the bit position. Setting loaded as well spares
    // the loader another read for the other memory fields.
    auto fill = [this](unsigned field, uint64_t value) {
        ram[field] = value;
        valid |= 1u << field;
        loaded |= 1u << field;
    };
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char word[32] = {};
        unsigned long long number = 0;
        // The width 31 leaves room for the terminator in word. Blank lines match nothing and are
        // skipped.
        if (std::sscanf(line, "%31s %llu %*s", word, &number) < 1)
            continue;
        // The file counts in units of 1024 bytes: 16384 becomes 16777216.
        const uint64_t bytes = static_cast<uint64_t>(number) << 10;
        if (std::strcmp(word, "MemTotal:") == 0) {
            fill(host_ram_total_physical, bytes);
        } else if (std::strcmp(word, "MemFree:") == 0) {
            fill(host_ram_available_kernel, bytes);
            free_bytes = bytes;
            have_free = true;
        } else if (std::strcmp(word, "SwapTotal:") == 0) {
            fill(host_ram_total_virtual, bytes);
        } else if (std::strcmp(word, "SwapFree:") == 0) {
            // Needs the MemFree line to have come first. With MemFree 1000 and Inactive 500 the
            // sum is 1536000 bytes. The comparison covers the whole word, so "Inactive(anon):"
            // does not match.
            fill(host_ram_available_virtual, bytes);
        } else if (std::strcmp(word, "Inactive:") == 0 && have_free) {
            fill(host_ram_available_physical, bytes + free_bytes);
        }
    }
    std::fclose(f);
}

void host_handle_linux::load_cluster_master(error_record* err)
{
    try {
        cluster_reader reader;
        // flags starts at field 5, so field 9 lands in flags[4], the element load_group reads.
        flags[host_is_cluster_master - host_trim_enabled] = reader.is_master() ? 1 : 0;
        valid |= 1u << host_is_cluster_master;
        loaded |= 1u << host_is_cluster_master;
    } catch (const std::runtime_error& e) {
        qel_fill_errorf(QEL_ERR_INTERNAL, 0, err, e.what());
    } catch (...) {
        qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
}

qel_result host_handle::create(qel_handle* out, error_record* err)
{
    return create_with(out, err, &host_handle_platform::create);
}

// The handle is made before the factory runs, and out is written only after everything succeeded.
qel_result host_handle::create_with(qel_handle* out, error_record* err, host_platform_factory factory)
{
    try {
        std::unique_ptr<host_handle> h(new host_handle());
        host_handle_platform* object = nullptr;
        const qel_result r = factory(&object, err);
        if (r != 0)
            return r;
        // Keeps the object owned while bind may still throw; once bind returns, the handle owns it
        // and this pointer must let go.
        std::unique_ptr<host_handle_platform> owned(object);
        h->platform_.bind(owned.get());
        owned.release();
        *out = handle_of(h.release());
        return r;
    } catch (const std::bad_alloc&) {
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
}

qel_result host_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    // Trim is the one attribute handled here; other ids go to the base class. Without a platform
    // the answer is the same code the platform's default gives.
    if (id == attr_trim_enabled) {
        host_handle_platform* p = platform_.get();
        if (p == nullptr)
            return qel_fill_error(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err);
        return p->set_trim_enabled(value != 0, err);
    }
    return handle_base::set_bool_attr(id, value, err);
}

qel_result host_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_host_attribute_group(id, group, err);
}

// The loader takes values by reference and reads them after load has run, so p->ram[4] is the
// fresh figure, not the one from before the call. Without a platform the loader's result stays 0
// and nothing is stored.
qel_result host_handle::load_group(attribute_group group, error_record* err)
{
    host_handle_platform* p = platform_.get();
    qel_result r = 0;
    switch (group) {
    case 1: {
        field_loader<host_handle_platform> l(*this, p);
        if (p != nullptr)
            l.store_bool(attr_is_cluster_master, host_is_cluster_master, p->flags[4]);
        r = l.result();
        break;
    }
    case 2:
        // Asks the driver directly, so this group works without a platform object.
        store_bool(attr_driver_loaded, qel_is_driver_loaded() ? 1 : 0);
        break;
    case 3: {
        field_loader<host_handle_platform> l(*this, p);
        if (p != nullptr) {
            // The first field asked decides whether the group fails, so reordering these lines can
            // change the result.
            l.store_u64(attr_ram_available_kernel, host_ram_available_kernel, p->ram[4]);
            l.store_u64(attr_ram_total_physical, host_ram_total_physical, p->ram[0]);
            l.store_u64(attr_ram_total_virtual, host_ram_total_virtual, p->ram[2]);
            l.store_u64(attr_ram_available_virtual, host_ram_available_virtual, p->ram[3]);
            l.store_u64(attr_ram_available_physical, host_ram_available_physical, p->ram[1]);
        }
        r = l.result();
        break;
    }
    case 4: {
        field_loader<host_handle_platform> l(*this, p);
        if (p != nullptr) {
            l.store_bool(attr_trim_enabled, host_trim_enabled, p->flags[0]);
            l.store_bool(attr_os_trim_supported, host_os_trim_supported, p->flags[1]);
            l.store_bool(attr_os_trim_active, host_os_trim_active, p->flags[2]);
            l.store_bool(attr_zamtrel_trim_running, host_zamtrel_trim_running, p->flags[3]);
        }
        r = l.result();
        break;
    }
    // An unknown group stores nothing and is passed on with result 0.
    default:
        break;
    }
    return store_group_result(group, qel_result_code(r), qel_result_domain(r), err);
}

qel_result cluster_handle_platform::create(cluster_handle_platform**, error_record* err)
{
    // out stays untouched; create_with sees the nonzero result and returns before making a handle.
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}

// If the reader's constructor throws, the destructor does not run and create turns the exception
// into a code.
cluster_handle_linux::cluster_handle_linux() : reader_(new cluster_reader()) {}

cluster_handle_linux::~cluster_handle_linux() { delete reader_; }

qel_result cluster_handle_linux::create(cluster_handle_platform** out, error_record* err)
{
    try {
        *out = new cluster_handle_linux();
    } catch (const std::bad_alloc&) {
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    } catch (const std::runtime_error& e) {
        return qel_fill_errorf(QEL_ERR_INTERNAL, 0, err, e.what());
    } catch (...) {
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
    return qel_fill_error(0, 0, err);
}

qel_result cluster_handle_linux::load(unsigned field, error_record* err)
{
    try {
        if (field == 0) {
            cluster_name = reader_->cluster_name();
            // An empty name counts as no value: valid stays clear and the attribute is not stored,
            // though no error is reported.
            if (!cluster_name.empty()) {
                valid |= 1u;
                loaded |= 1u;
            }
        } else if (field == 1) {
            ip_address = reader_->ip_address();
            if (!ip_address.empty()) {
                valid |= 2u;
                loaded |= 2u;
            }
        }
    } catch (const std::runtime_error& e) {
        return qel_fill_errorf(QEL_ERR_INTERNAL, 0, err, e.what());
    } catch (...) {
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
    return 0;
}

qel_result cluster_handle::create(qel_handle* out, error_record* err)
{
    return create_with(out, err, &cluster_handle_platform::create);
}

// Unlike the host version, the factory runs first, so no handle is made when there is no platform.
qel_result cluster_handle::create_with(qel_handle* out, error_record* err,
                                       cluster_platform_factory factory)
{
    cluster_handle_platform* object = nullptr;
    const qel_result r = factory(&object, err);
    if (r != 0)
        return r;
    // Declared outside the try block so that it outlives the handle and frees the object if making
    // the handle or binding throws.
    std::unique_ptr<cluster_handle_platform> owned(object);
    try {
        std::unique_ptr<cluster_handle> h(new cluster_handle());
        h->platform_.bind(owned.get());
        owned.release();
        *out = handle_of(h.release());
        return r;
    } catch (const std::bad_alloc&) {
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
}

qel_result cluster_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_cluster_attribute_group(id, group, err);
}

qel_result cluster_handle::load_group(attribute_group group, error_record* err)
{
    if (group == 1)
        return load_cluster_fields(group, err);
    return qel_make_result(QEL_ERR_NOT_IMPLEMENTED, 0);
}

// Follows the loader's rule by hand: the name's outcome decides, and the address can change the
// result only if the name already failed.
qel_result cluster_handle::load_cluster_fields(attribute_group, error_record*)
{
    cluster_handle_platform* p = platform_.get();
    field_loader<cluster_handle_platform> l(*this, p);
    // Stands only if an exception escapes before the name's outcome is known.
    qel_result result = qel_make_result(QEL_ERR_INTERNAL, 0);
    try {
        if (p != nullptr)
            l.store_string(attr_cluster_name, 0, p->cluster_name, cluster_text_capacity);
        result = qel_make_result(l.local().code, l.local().domain);
        if (p != nullptr)
            l.store_string(attr_ip_address, 1, p->ip_address, cluster_text_capacity);
        if (result != 0)
            result = qel_make_result(l.local().code, l.local().domain);
    } catch (...) {
        // An exception during the address step does not undo a name that loaded well: result 0
        // stays 0.
        if (result != 0)
            result = qel_make_result(QEL_ERR_INTERNAL, 0);
    }
    return result;
}

}  // namespace qel
