// The device handle: creation, the connection and register mapping under
// counts, the group loader and the loaders that come straight from one
// driver reply, the preallocation list and the beacon.
#include "vxm_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include <uuid/uuid.h>
#include <zamtrel/zmt_ioctl.h>

#include "csr/csr.h"
#include "csr/nor.h"
#include "error_records.h"
#include "qel_kinds.h"
#include "record_fields.h"
#include "shell/shell.h"
#include "thread_helpers.h"
#include "zmc.h"
#include "zmc_cfg.h"
#include "zmc_cmd.h"

namespace qel {
namespace {

namespace A = qel::attr;

// Last index iterate() tries, inclusive: it probes 0 to 254.
constexpr uint32_t k_last_index = 254;
// Highest group load_group() passes on to a loader. A row with a higher number in the table of
// loader_of() needs this raised as well, or load_group() returns 0 for it without loading
// anything.
constexpr attribute_group k_groups = 45;
constexpr const char k_prealloc_name[] = "ZMT_PREALLOCATE_MEMORY";
// load_optrom() replaces a base address of this value by the default below;
// decode_unactivated_versions() refuses a record that holds it in one of its four words.
constexpr uint32_t k_unreadable = 0xCAFECAFEu;
constexpr uint32_t k_default_optrom_base = 0x1E00000;
constexpr const char k_build_tag[] = "3.2.8.1350 brevon 7dda232";

// Shared by the handles of the process. The first handle constructed creates it, and
// set_prealloc_enabled() holds it while it reads, edits and writes back the serial list.
proc_sem* g_prealloc_sem = nullptr;
// Kept apart from g_prealloc_created so that a failed creation is not tried again by each new
// handle.
bool g_prealloc_attempted = false;
bool g_prealloc_created = false;

// Three 32-bit numbers of up to 10 digits, two dots and the terminator take 33 bytes, so the
// 40-byte buffer cannot cut the text short.
std::string dotted(uint32_t a, uint32_t b, uint32_t c)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", a, b, c);
    return buf;
}

// A packed version word has three 10-bit parts: major in bits 20 to 29, minor in 10 to 19, micro
// in 0 to 9. The word 0x00100803 reads as 1.2.3; the top two bits are ignored.
uint32_t ver_major(uint32_t w) { return (w >> 20) & 0x3FF; }
uint32_t ver_minor(uint32_t w) { return (w >> 10) & 0x3FF; }
uint32_t ver_micro(uint32_t w) { return w & 0x3FF; }

}  // namespace

// ---- vxm_base_handle ---------------------------------------------------------------

qel_result vxm_base_handle::load_optrom(error_record* err)
{
    // Remembers whether this call made the register mapping. A mapping the caller already had is
    // used as it is and left open at the end.
    bool opened = false;
    if (!csr()) {
        qel_result r = open_csr(err);
        if (r != 0)
            return r;
        opened = true;
    }
    ::csr_context* c = csr();
    uint32_t board = csr_read_board_id(c);
    uint32_t base = csr_read_optrom_base(c);
    // The option ROM is looked for only when the low seven bits of the board id are 3 and a base
    // address is set; otherwise both flags are stored as 0 and the NOR is not touched.
    if ((board & 0x7F) != 3 || base == 0) {
        store_bool(A::optrom_enabled, 0);
        store_bool(A::optrom_base_supported, 0);
    } else {
        store_bool(A::optrom_base_supported, 1);
        if (base == k_unreadable)
            base = k_default_optrom_base;
        store_u32(A::optrom_base_addr, base);
        nor_enable(c);
        // Only the fields used are read (every NOR word costs twelve
        // register accesses): of the ROM header the signature, the block
        // offset of the version block and the word at 4; of the version
        // block its magic, the three version words and the revision.
        uint8_t head[8] = {};
        // A short read, a wrong signature or a wrong magic is no error: the steps below are
        // skipped, the call still succeeds, and just the support flag and the base address have
        // been stored.
        if (nor_read(c, base, sizeof head, head) == static_cast<int64_t>(sizeof head)) {
            uint16_t sig = rd16(head, 0);
            uint16_t block = rd16(head, 2);
            // The signature is accepted in either byte order. The block number is in units of 512
            // bytes and its limit keeps the version block within 1 MiB of the base: the largest,
            // 0x7FF, starts at offset 0xFFE00.
            if ((sig == 0xAA55 || sig == 0x55AA) && rd32(head, 4) == 0xEF1 && block < 0x800) {
                uint8_t ver[20] = {};
                if (nor_read(c, base + 512u * block, sizeof ver, ver) == static_cast<int64_t>(sizeof ver) &&
                    rd32(ver, 0) == 0xEF10B001u) {
                    uint32_t ma = rd32(ver, 4), mi = rd32(ver, 8), mc = rd32(ver, 12);
                    store_string(A::optrom_current_version, dotted(ma, mi, mc).c_str(), 16);
                    store_u32(A::optrom_current_revision, rd32(ver, 16));
                    store_u32(A::optrom_current_major_ver, ma);
                    store_u32(A::optrom_current_minor_ver, mi);
                    store_u32(A::optrom_current_micro_ver, mc);
                    // A ROM with the swapped signature 0x55AA still has its version reported, but
                    // counts as disabled.
                    store_bool(A::optrom_enabled, sig == 0xAA55 ? 1 : 0);
                }
            }
        }
        // Reached on every path after nor_enable(), because the checks above fall through instead
        // of returning.
        nor_disable(c);
    }
    return opened ? close_csr(err) : 0;
}

qel_result vxm_base_handle::decode_unactivated_versions(const uint8_t record[16])
{
    // All four words are checked before the first store, so a record that is partly unreadable
    // leaves no mix of new and missing versions.
    for (int i = 0; i < 4; ++i)
        if (rd32(record, 4 * i) == k_unreadable)
            return qel_make_result(QEL_ERR_NOT_IMPLEMENTED, 0);
    // Words 0 to 2 are packed versions, split by ver_major(), ver_minor() and ver_micro(); word 3
    // is a plain revision number that belongs to the FPGA version alone.
    uint32_t fpga = rd32(record, 0), s0 = rd32(record, 4), s1 = rd32(record, 8);
    store_u32(A::fpga_unactivated_major_ver, ver_major(fpga));
    store_u32(A::fpga_unactivated_minor_ver, ver_minor(fpga));
    store_u32(A::fpga_unactivated_micro_ver, ver_micro(fpga));
    store_string(A::fpga_unactivated_version, dotted(ver_major(fpga), ver_minor(fpga), ver_micro(fpga)).c_str(), 16);
    store_u32(A::fpga_unactivated_revision, rd32(record, 12));
    store_u32(A::smp0_unactivated_major_ver, ver_major(s0));
    store_u32(A::smp0_unactivated_minor_ver, ver_minor(s0));
    store_u32(A::smp0_unactivated_micro_ver, ver_micro(s0));
    store_string(A::smp0_unactivated_version, dotted(ver_major(s0), ver_minor(s0), ver_micro(s0)).c_str(), 16);
    store_u32(A::smp1_unactivated_major_ver, ver_major(s1));
    store_u32(A::smp1_unactivated_minor_ver, ver_minor(s1));
    store_u32(A::smp1_unactivated_micro_ver, ver_micro(s1));
    store_string(A::smp1_unactivated_version, dotted(ver_major(s1), ver_minor(s1), ver_micro(s1)).c_str(), 16);
    return 0;
}

qel_result vxm_base_handle::has_unactivated_fpga(bool* present, error_record* err)
{
    if (!present)
        return qel_make_result(QEL_ERR_INVALID_INPUT, 0);
    // Asks for the three parts first, which loads their group when needed. On a failure the caller
    // gets false as well as the error, so the flag is defined whenever the pointer is not null.
    for (attribute_id id : {A::fpga_unactivated_major_ver, A::fpga_unactivated_minor_ver,
                            A::fpga_unactivated_micro_ver}) {
        qel_result r = require_attribute(id, err);
        if (r != 0) {
            *present = false;
            return r;
        }
    }
    // Version 0.0.0 stands for no waiting image: 0.0.0 gives false, while 0.2.0 gives true because
    // one nonzero part is enough.
    uint32_t a = 0, b = 0, c = 0;
    if (!get_u32(A::fpga_unactivated_major_ver, &a) || !get_u32(A::fpga_unactivated_minor_ver, &b) ||
        !get_u32(A::fpga_unactivated_micro_ver, &c)) {
        *present = false;
        return qel_make_result(QEL_ERR_NOT_AVAILABLE, 0);
    }
    *present = a || b || c;
    return 0;
}

void vxm_base_handle::set_barrier_versions(const version_record& running)
{
    const version_record barrier{1, 2, 2, 17350, VERSION_KIND_BUILD_ONLY};
    // Any result other than 1 leaves the barrier attributes without a value from this call, which
    // is how a reader can tell that no barrier applies.
    if (helper_functions::compare_version_records(&running, &barrier, true) != 1)
        return;
    store_u32(A::fw_barrier_major_ver, 1);
    store_u32(A::fw_barrier_minor_ver, 2);
    store_u32(A::fw_barrier_micro_ver, 2);
    store_u32(A::fw_barrier_revision, 17350);
    store_u32(A::driver_barrier_major_ver, 1);
    store_u32(A::driver_barrier_minor_ver, 2);
    store_u32(A::driver_barrier_micro_ver, 4);
    store_u32(A::driver_barrier_build_ver, 0);
    // The text repeats the four driver numbers stored above and has to be changed together with
    // them.
    store_string(A::driver_barrier_version, "1.2.4.0", 32);
}

// ---- preallocation list ---------------------------------------------------------------

bool prealloc_serial_is_safe(const char* serial)
{
    // A null or empty serial cannot be a list entry, since the list functions below compare
    // entries by their length and bytes.
    if (!serial || !serial[0])
        return false;
    for (const char* p = serial; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The comma separates entries in the stored list: a serial "A,B" would be read back as the
        // two entries "A" and "B".
        if (c == ',' || !uzmc_cfg_value_char_is_safe(c))
            return false;
    }
    return true;
}

// Compares whole entries, not substrings: "AB12,CD34" contains "AB12" but not "AB1", whose length
// 3 differs from the entry's 4. The list may be null, the serial may not.
bool prealloc_list_contains(const char* list, const char* serial)
{
    size_t n = std::strlen(serial);
    // An empty serial would otherwise match the empty entry of an empty list.
    if (n == 0 || !list)
        return false;
    for (const char* p = list;;) {
        const char* e = std::strchr(p, ',');
        size_t len = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (len == n && std::memcmp(p, serial, n) == 0)
            return true;
        if (!e)
            return false;
        // Steps over the comma. After a trailing comma p points at the terminator, which makes one
        // last, empty entry and then ends the loop.
        p = e + 1;
    }
}

// Rebuilds the list without any entry equal to the serial, so duplicates go too: removing "A" from
// "A,B,A" gives "B". Other entries keep their order and text. Neither argument may be null.
std::string prealloc_list_remove(const char* list, const char* serial)
{
    std::string out;
    size_t n = std::strlen(serial);
    bool first = true;
    for (const char* p = list;;) {
        const char* e = std::strchr(p, ',');
        size_t len = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (!(len == n && std::memcmp(p, serial, n) == 0)) {
            // The separator goes before each kept entry but the first kept one, so removing the
            // first or last entry leaves no stray comma.
            if (!first)
                out += ',';
            out.append(p, len);
            first = false;
        }
        if (!e)
            break;
        p = e + 1;
    }
    return out;
}

// ---- construction ---------------------------------------------------------------------

vxm_handle::vxm_handle(const char* path) : path_(path), control_path_(path)
{
    init_common();
}

// Leaves path_ empty, which is what open() and create_by_copy() test to recognise a handle made by
// index. The device node's name goes to control_path_ only.
vxm_handle::vxm_handle(uint32_t index) : index_(index)
{
    control_path_ = "/dev/zmc" + std::to_string(index);
    init_common();
}

void vxm_handle::init_common()
{
    if (!g_prealloc_attempted) {
        g_prealloc_attempted = true;
        if (proc_sem_create(&g_prealloc_sem, 1, "prealloc_sema") == 0)
            g_prealloc_created = true;
        // Registered once per creation attempt, whether or not the semaphore could be made; the
        // cleanup function checks g_prealloc_created before it destroys anything.
        qel_register_cleanup(&vxm_handle::destroy_prealloc_semaphore);
    }
    // LEB 0 is selected from the start, so the attribute has a value before anyone sets it.
    set_selected_leb(0);
}

void vxm_handle::destroy_prealloc_semaphore()
{
    // Makes a second call harmless when the cleanup has already run.
    if (!g_prealloc_attempted)
        return;
    if (g_prealloc_created)
        proc_sem_destroy(&g_prealloc_sem);
    // With both flags cleared, a handle constructed after the cleanup creates the semaphore again.
    g_prealloc_attempted = false;
    g_prealloc_created = false;
}

// Undoes what the handle still holds in the reverse order of acquiring it: channel lock, channel,
// register mapping, connection. Each count is first cut to 1, so that a single release does the
// real teardown however many were outstanding: an open count of 3 becomes 1, and the final close()
// takes it to 0 and closes the connection.
vxm_handle::~vxm_handle()
{
    // A channel lock holds one channel reference, which its unlock drops.
    if (channel_locks_ > 1)
        channel_locks_ = 1;
    unlock_channel(nullptr);
    if (channel_refs_ > 1)
        channel_refs_ = 1;
    release_channel(nullptr);
    // A mapping left open holds one open of the connection, which the last
    // close below drops.
    if (csr_) {
        csr_release_mapping(csr_);
        delete csr_;
        csr_ = nullptr;
        csr_count_ = 0;
    }
    if (open_count_ > 1)
        open_count_ = 1;
    close(nullptr);
}

void vxm_handle::set_selected_leb(uint32_t leb)
{
    selected_leb_ = leb;
    store_u32(A::selected_leb, leb);
    // Group 22 has no loader, and load_group() returns 0 for it without storing anything. Its one
    // value comes from here, so the group has to be marked loaded by hand.
    mark_group_loaded(22, true);
}

// Shows that the device can be opened without keeping it open: a new handle starts with no
// connection, and later operations open it as they need it.
qel_result vxm_handle::probe_open(error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    close(nullptr);
    return 0;
}

// Takes over ownership of `made`. Null means the allocation in the caller failed; a handle whose
// probe fails is deleted here. The caller's pointer is written on success only and stays null
// otherwise, as the create functions clear it first.
qel_result vxm_handle::adopt(vxm_handle* made, vxm_handle** out, error_record* err)
{
    if (!made)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    qel_result r = made->probe_open(err);
    if (r != 0) {
        delete made;
        return r;
    }
    *out = made;
    return 0;
}

qel_result vxm_handle::create_by_name(vxm_handle** out, error_record* err, const char* path)
{
    *out = nullptr;
    if (!path)
        return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
    // An empty path names no device. It must not reach open(), which takes a
    // handle without a path for one made by index and would open card 0.
    if (path[0] == '\0')
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    // Only an answer of exactly 1 ends here, with code 99. After any other answer the open in
    // adopt() decides whether the path is usable.
    if (uzmc_check_control_device(path, ZMT_IDENTIFY_CONTROL_DEVICE) == 1)
        return qel_fill_errorf(99, 0, err, path);
    return adopt(new (std::nothrow) vxm_handle(path), out, err);
}

qel_result vxm_handle::create_by_index(vxm_handle** out, error_record* err, uint32_t index)
{
    *out = nullptr;
    return adopt(new (std::nothrow) vxm_handle(index), out, err);
}

// Makes a fresh handle for the same device rather than duplicating state: the open counts, the
// mapping and the cached attributes of the source do not come along. The new handle is probed like
// any other, so the copy fails when the device can no longer be opened.
qel_result vxm_handle::create_by_copy(vxm_handle** out, error_record* err, handle_identity* source)
{
    *out = nullptr;
    vxm_handle* src = as_vxm_handle(source);
    if (!src)
        return qel_make_result(QEL_ERR_INVALID_HANDLE, 0);
    // The copy is made the way the source was, by path or by index, so that both reach the device
    // through the same kind of open.
    if (!src->path_.empty())
        return create_by_name(out, err, src->path_.c_str());
    return create_by_index(out, err, src->index_);
}

bool vxm_handle::iterate(vxm_handle** cursor, bool destroy_previous)
{
    uint32_t next = 0;
    if (*cursor) {
        // Read before the delete below, since the position of the walk is kept in the previous
        // handle itself.
        next = (*cursor)->iteration_index_ + 1;
        if (destroy_previous)
            delete *cursor;
        *cursor = nullptr;
    }
    // Gaps are passed over: with cards at 0 and 3, the step after card 0 tries 1 and 2 and returns
    // 3. Whatever makes a create fail, a missing card or a refused permission alike, just moves
    // the walk on.
    for (uint32_t n = next; n <= k_last_index; ++n) {
        vxm_handle* h = nullptr;
        if (create_by_index(&h, nullptr, n) == 0) {
            // Lets the next call continue after this handle.
            h->iteration_index_ = n;
            *cursor = h;
            return true;
        }
    }
    return false;
}

// Gives null for a handle of another kind, which create_by_copy() turns into the invalid-handle
// code.
vxm_handle* as_vxm_handle(void* handle)
{
    return dynamic_cast<vxm_handle*>(object_from_handle(handle));
}

// ---- connection and mapping ---------------------------------------------------------------

qel_result vxm_handle::open(error_record* err)
{
    // Nested opens share one connection. Each successful open() needs its own close(), and
    // connection_ may be used while the count is above 0.
    if (open_count_ > 0) {
        ++open_count_;
        return 0;
    }
    int e = 0;
    connection_ = path_.empty() ? uzmc_open_by_index_err(static_cast<uint16_t>(index_), &e)
                                : uzmc_open_by_name_err(path_.c_str(), &e);
    // EACCES is kept apart so that a caller without rights is not told that the device is missing;
    // other failures are reported as device not found. The count stays 0, so no close() is due
    // after a failed open.
    if (!connection_)
        return qel_fill_error(e == EACCES ? QEL_ERR_PERMISSION_DENIED : QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    open_count_ = 1;
    return 0;
}

qel_result vxm_handle::close(error_record*)
{
    // A close too many is ignored, which keeps the unsigned count from wrapping below 0.
    if (open_count_ == 0)
        return 0;
    if (--open_count_ > 0)
        return 0;
    int e = 0;
    if (uzmc_close_err(connection_, &e) == 0)
        connection_ = nullptr;
    return 0;
}

// Counted like open(). The first call also takes one open of the connection and keeps it for as
// long as the mapping lives, so a caller needs no open() of its own.
qel_result vxm_handle::open_csr(error_record* err)
{
    if (csr_count_ > 0) {
        ++csr_count_;
        return 0;
    }
    qel_result r = open(err);
    if (r != 0)
        return r;
    auto* c = new (std::nothrow) ::csr_context();
    if (!c) {
        close(nullptr);
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    if (csr_init_by_device(connection_, c) != 0) {
        // Saved before the delete and the close, either of which may change errno.
        int e = errno;
        delete c;
        close(nullptr);
        // EINVAL from the mapping is reported as a busy device, anything else as an internal
        // error.
        return qel_fill_error(e == EINVAL ? QEL_ERR_DEVICE_BUSY : QEL_ERR_INTERNAL, 0, err);
    }
    // Set only after the mapping has succeeded, because load_optrom() and the destructor take a
    // non-null csr_ as a live mapping.
    csr_ = c;
    csr_count_ = 1;
    return 0;
}

qel_result vxm_handle::close_csr(error_record* err)
{
    if (csr_count_ == 0)
        return 0;
    if (--csr_count_ > 0)
        return 0;
    csr_release_mapping(csr_);
    delete csr_;
    csr_ = nullptr;
    // Drops the open that open_csr() took, after the mapping that depended on it is gone.
    return close(err);
}

qel_result vxm_handle::flush_cache(error_record* err)
{
    qel_result r = cachable_handle::flush_cache(err);
    // The erase counts are held outside the attribute cache, so the base flush does not reach
    // them; dropping the buffer makes the next load ask the driver again.
    erase_counts_.reset();
    erase_count_lebs_ = 0;
    // The selection is a setting and not a driver reading. It is stored again from the member,
    // because no loader could bring it back after a flush.
    set_selected_leb(selected_leb_);
    return r;
}

// ---- settings ---------------------------------------------------------------------

qel_result vxm_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    // The setters below use connection_->fd directly and rely on this open. Attributes they do not
    // cover go to the base class, also with the device open.
    qel_result r = open(err);
    if (r != 0)
        return r;
    if (id == A::prealloc_enabled)
        r = set_prealloc_enabled(value != 0, err);
    else if (id == A::beacon_state)
        r = set_beacon(value != 0, err);
    else if (id == A::lifetime_ext_enabled)
        r = set_lifetime_ext_enabled(value != 0, err);
    else
        r = handle_base::set_bool_attr(id, value, err);
    close(nullptr);
    return r;
}

// Needs an open connection, which set_bool_attr() provides.
qel_result vxm_handle::set_beacon(bool on, error_record* err)
{
    int rc = on ? uzmc_beacon_on(connection_->fd) : uzmc_beacon_off(connection_->fd);
    if (rc < 0)
        return qel_result_from_ok(false, err);
    // An earlier result of group 3, possibly a failure, is dropped before the new state is stored.
    // Marking the group loaded afterwards lets the next read answer from the cache without a
    // query.
    erase_group_result(3);
    store_bool(A::beacon_state, on ? 1 : 0);
    mark_group_loaded(3, true);
    return 0;
}

qel_result vxm_handle::set_prealloc_enabled(bool enable, error_record* err)
{
    // Held from the read of the list to its write: two threads changing it at once could each
    // start from the same text, and the later write would lose the other's change.
    qel_result r = thread_helpers::semaphore_wait(&g_prealloc_sem, g_prealloc_created, err);
    if (r != 0)
        return r;
    // Every return after the wait goes through here, or the semaphore would stay taken and block
    // the next caller.
    auto done = [&](qel_result res) {
        (void)thread_helpers::semaphore_post(&g_prealloc_sem, nullptr);
        return res;
    };
    r = require_attribute(A::serial_number, err);
    if (r != 0)
        return done(r);
    // Stays null when the attribute has no value; the membership test below checks for that.
    const char* serial = nullptr;
    get_string(A::serial_number, &serial);
    // The serial number comes from the card: only a value the options file
    // can hold, and that cannot split the list, is ever written.
    if (enable && !prealloc_serial_is_safe(serial))
        return done(qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err));
    auto* get = new (std::nothrow) zamtrel_ioctl_config_get();
    auto* set = new (std::nothrow) zamtrel_ioctl_config_set();
    // Frees both records on each of the returns that follow. Deleting null is allowed, so a
    // half-failed allocation needs no case of its own.
    struct owner {
        zamtrel_ioctl_config_get* g;
        zamtrel_ioctl_config_set* s;
        ~owner()
        {
            delete g;
            delete s;
        }
    } own{get, set};
    if (!get || !set)
        return done(qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err));
    std::snprintf(get->name, sizeof get->name, "%s", k_prealloc_name);
    if (uzmc_cfg_get(connection_->fd, get) < 0)
        return done(qel_result_from_ok(false, err));
    // The driver's text is used as a C string below, so an end is forced in case the value fills
    // the whole field.
    get->value.str_value[ZMT_CONFIG_VALUE_LEN - 1] = '\0';
    const char* cur = get->value.str_value;
    bool member = serial && serial[0] && cur[0] && prealloc_list_contains(cur, serial);
    // Nothing is written when the list already says what is wanted. This also covers disabling
    // with a missing serial: member is false then, and prealloc_list_remove() is not reached with
    // a null serial.
    if (enable == member)
        return done(0);
    // With the list "S1", enabling "S2" gives "S1,S2"; disabling "S1" after that gives "S2".
    std::string next = enable ? std::string(cur) + "," + serial : prealloc_list_remove(cur, serial);
    // The terminator must fit as well. A list that is too long is refused rather than cut, as a
    // cut would leave a broken serial at its end.
    if (next.size() + 1 > ZMT_CONFIG_VALUE_LEN)
        return done(qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err));
    std::snprintf(set->name, sizeof set->name, "%s", k_prealloc_name);
    std::memcpy(set->value.str_value, next.c_str(), next.size() + 1);
    if (uzmc_cfg_set(connection_->fd, set, ZMC_CFG_SET_PERSIST) < 0)
        return done(qel_result_from_ok(false, err));
    // The cached attribute changes only after the driver has accepted the new list.
    store_bool(A::prealloc_enabled, enable ? 1 : 0);
    return done(0);
}

// ---- group loading ---------------------------------------------------------------------

namespace {

// The record a decoder takes.
template <class T>
struct reply_of;
// Takes the record type out of the decoder's signature, so that a row in loader_of() names just
// the query and the decoder and the two cannot disagree about the type.
template <class Rec>
struct reply_of<void (vxm_handle::*)(const Rec&)> {
    using type = Rec;
};

// Driver commands that take more than the record, as record queries.
int query_device_info(int fd, zamtrel_ioctl_device_info* rec) { return uzmc_query_device_info(fd, 0, rec); }
int query_geometry(int fd, zamtrel_ioctl_geometry* rec) { return uzmc_query_geometry(fd, 0, rec); }
int query_device_state(int fd, zamtrel_ioctl_device_state* rec) { return uzmc_query_device_state(fd, 0, rec); }
// This query needs the selected LEB as well as the descriptor, so it takes the handle; one_reply()
// accepts both forms.
int query_selected_leb(const vxm_handle& h, zamtrel_ioctl_leb_info* rec)
{
    return uzmc_query_leb_info(h.connection()->fd, 0, static_cast<uint16_t>(h.selected_leb()), rec);
}

}  // namespace

// Wraps the four groups in one type, since one_reply() allocates a single record and passes it to
// the decoder by reference.
struct vxm_regulation_reply {
    zmc_regulation_group groups[4];
};

namespace {

int query_write_regulation(int fd, vxm_regulation_reply* rec) { return uzmc_query_write_regulation(fd, rec->groups); }

}  // namespace

template <auto Query, auto Decode>
qel_result vxm_handle::one_reply(attribute_group g, error_record* err)
{
    using Rec = typename reply_of<decltype(Decode)>::type;
    // Value-initialised, so fields the driver does not fill read as zero in the decoder. Without
    // memory nothing is recorded for the group.
    std::unique_ptr<Rec> rec(new (std::nothrow) Rec());
    if (!rec)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    int rc = 0;
    // Chosen at compile time: a query callable with a descriptor and a record gets the descriptor,
    // any other one gets the handle.
    if constexpr (std::is_invocable_v<decltype(Query), int, Rec*>)
        rc = Query(connection_->fd, rec.get());
    else
        rc = Query(*this, rec.get());
    // The outcome is recorded straight after the query, while errno is still the one the query
    // left. The decoder comes afterwards, and only on success, because some decoders send queries
    // of their own.
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc >= 0)
        (this->*Decode)(*rec);
    return r;
}

// Maps a group to its loader. Plain replies use one_reply(); loaders that combine queries, need a
// certain state or read other attributes have a method of their own. Groups 7 and 8 send the same
// query and decode different parts of the reply, and the five setpoint groups share
// load_setpoints(), which tells them apart by the number passed on.
vxm_handle::group_loader vxm_handle::loader_of(attribute_group group)
{
    using V = vxm_handle;
    static const struct {
        attribute_group group;
        group_loader load;
    } table[] = {
        {1, &V::load_api_version},
        {3, &V::one_reply<uzmc_beacon_query, &V::decode_beacon>},
        {4, &V::load_prealloc_enabled},
        {5, &V::load_leb_counts},
        {6, &V::one_reply<uzmc_sysmon_setpoint, &V::decode_sysmon_alert>},
        {7, &V::one_reply<query_device_info, &V::decode_device_info>},
        {8, &V::one_reply<query_device_info, &V::decode_device_identity>},
        {9, &V::load_device_paths},
        {10, &V::one_reply<uzmc_get_driver_version, &V::decode_driver_version>},
        {11, &V::one_reply<uzmc_query_pcie_errors, &V::decode_pcie_errors>},
        {12, &V::load_selected_leb_erase_count},
        {13, &V::load_current_errors},
        {14, &V::load_firmware_versions},
        {15, &V::one_reply<query_geometry, &V::decode_geometry>},
        {16, &V::one_reply<uzmc_format_defaults, &V::decode_factory_size>},
        {17, &V::load_groomer},
        {18, &V::one_reply<uzmc_query_sysmon, &V::decode_sysmon>},
        {19, &V::load_format_reserve},
        {20, &V::load_current_info},
        {21, &V::load_leb_mapping},
        {23, &V::one_reply<uzmc_query_governor, &V::decode_lifetime_ext>},
        {24, &V::one_reply<query_selected_leb, &V::decode_selected_leb_retired>},
        {25, &V::one_reply<uzmc_query_nand_id, &V::decode_nand_id>},
        {26, &V::load_board_info},
        {27, &V::one_reply<uzmc_query_timestamps, &V::decode_timestamps>},
        {28, &V::load_optrom_group},
        {29, &V::load_setpoints},
        {30, &V::one_reply<uzmc_query_pci_id, &V::decode_pci_identity>},
        {31, &V::one_reply<uzmc_query_smp_version, &V::decode_smp_versions>},
        {32, &V::load_setpoints},
        {33, &V::one_reply<query_device_state, &V::decode_device_state>},
        {34, &V::one_reply<uzmc_query_pcie_link, &V::decode_pcie_link>},
        {35, &V::one_reply<uzmc_query_nv_flags, &V::decode_nv_flags>},
        {36, &V::load_setpoints},
        {37, &V::load_unactivated_firmware},
        {38, &V::one_reply<uzmc_query_statistics, &V::decode_statistics>},
        {39, &V::load_setpoints},
        {40, &V::load_setpoints},
        {41, &V::load_driver_version_detail},
        {42, &V::one_reply<uzmc_query_format_info, &V::decode_format_info>},
        {43, &V::load_current_warnings},
        {44, &V::one_reply<query_write_regulation, &V::decode_write_regulation>},
        {45, &V::one_reply<uzmc_query_write_throttling, &V::decode_write_throttling>},
    };
    for (const auto& e : table)
        if (e.group == group)
            return e.load;
    return &V::load_missing;
}

qel_result vxm_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_attribute_group(id, group, err);
}

qel_result vxm_handle::load_group(attribute_group group, error_record* err)
{
    // Loaders use connection_->fd without a check because the device is open around them. The open
    // is counted, so a loader can ask for an attribute of another group and come back through
    // here.
    qel_result r = open(err);
    if (r != 0)
        return r;
    // Groups 0, 2 and 22 and numbers above the last have nothing to ask the driver for; they
    // return 0 with nothing stored.
    if (group == 0 || group == 2 || group == 22 || group > k_groups) {
        close(nullptr);
        return 0;
    }
    r = (this->*loader_of(group))(group, err);
    close(err);
    return r;
}

qel_result vxm_handle::load_missing(attribute_group g, error_record* err)
{
    return store_group_code(g, QEL_ERR_NOT_IMPLEMENTED, err);
}

qel_result vxm_handle::load_board_info(attribute_group g, error_record* err)
{
    // Lists where the board's information images can be read; entry 3 is tried first, then entry
    // 1.
    zamtrel_ioctl_mid_locators locators{};
    if (uzmc_query_mid_locators(connection_->fd, &locators) < 0)
        return store_group_result_from_ok(g, false, err);
    std::unique_ptr<zamtrel_ioctl_mid> mid(new (std::nothrow) zamtrel_ioctl_mid);
    if (!mid)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    // The serial number is the device's own (its device information), not
    // the board's.
    const exclusion_set excluded{A::serial_number};
    // The controller's own EEPROM, then the adapter's for the device record.
    *mid = zamtrel_ioctl_mid{};
    mid->locator = locators.locator[3];
    bool ok = uzmc_query_mid(connection_->fd, mid.get()) >= 0;
    // The second image is read only when the first was read but had no usable device record. A
    // first query that fails outright leaves ok false, skips this block and is recorded as the
    // group's failure.
    if (ok && !load_info_records(&mid->image, excluded)) {
        *mid = zamtrel_ioctl_mid{};
        // The record was cleared above, so nothing of the first image can be taken for part of the
        // second.
        mid->locator = locators.locator[1];
        ok = uzmc_query_mid(connection_->fd, mid.get()) >= 0;
        if (ok && !load_device_records_only(&mid->image, excluded)) {
            // Images read without a device record: a failure of its own,
            // never the mapping of whatever errno an earlier call left
            // (which may be none, a success).
            error_record own{};
            qel_fill_errorf(QEL_ERR_NOT_AVAILABLE, 0, &own, "The device record of the board information");
            return store_group_error(g, own, err);
        }
    }
    return store_group_result_from_ok(g, ok, err);
}

qel_result vxm_handle::load_optrom_group(attribute_group g, error_record* err)
{
    // Only the code of load_optrom() is kept for the group, with domain 0; its detailed error is
    // not asked for.
    return store_group_result(g, qel_result_code(load_optrom(nullptr)), 0, err);
}

qel_result vxm_handle::load_api_version(attribute_group g, error_record* err)
{
    uint32_t major = 0, minor = 0;
    bool compatible = false;
    int rc = uzmc_get_api_version(connection_->fd, &major, &minor, &compatible);
    if (rc < 0) {
        // The compatibility flag gets a value even when the query fails, so a reader sees "not
        // compatible" rather than no answer. The version numbers are left out.
        store_bool(A::ioctl_api_compatible, 0);
        return store_group_result_from_ok(g, false, err);
    }
    store_u32(A::ioctl_api_version_major, major);
    store_u32(A::ioctl_api_version_minor, minor);
    store_bool(A::ioctl_api_compatible, compatible ? 1 : 0);
    return store_group_result_from_ok(g, true, err);
}

void vxm_handle::decode_beacon(const uint8_t& state) { store_bool(A::beacon_state, state); }

qel_result vxm_handle::load_prealloc_enabled(attribute_group g, error_record* err)
{
    // Whether preallocation is on is a question of this card's serial being in a list shared by
    // the cards, so the serial has to be known first. Its failure is returned as it is, without a
    // result for this group.
    qel_result r = require_attribute(A::serial_number, err);
    if (r != 0)
        return r;
    auto* get = new (std::nothrow) zamtrel_ioctl_config_get();
    if (!get)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    std::snprintf(get->name, sizeof get->name, "%s", k_prealloc_name);
    int rc = uzmc_cfg_get(connection_->fd, get);
    // Recorded before the attribute calls below, which could change errno.
    r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc >= 0) {
        get->value.str_value[ZMT_CONFIG_VALUE_LEN - 1] = '\0';
        const char* serial = nullptr;
        get_string(A::serial_number, &serial);
        // A card with no serial, or an empty one, is reported as not enabled.
        store_bool(A::prealloc_enabled,
                   serial && serial[0] && prealloc_list_contains(get->value.str_value, serial) ? 1 : 0);
    }
    delete get;
    return r;
}

void vxm_handle::decode_device_info(const zamtrel_ioctl_device_info& rec)
{
    const auto* b = reinterpret_cast<const char*>(&rec);
    // Each buffer is one byte longer than what is copied into it, 101 for 100 and 256 for 255, and
    // starts zeroed, so a field without a terminator still ends.
    char name[101] = {}, label[256] = {};
    std::memcpy(name, b + 4, 100);
    std::memcpy(label, b + 296, 255);
    // An empty name or label is left absent instead of being stored as an empty text;
    // load_device_paths() depends on the name to build a path.
    if (name[0])
        store_string(A::device_name, name, 100);
    if (label[0])
        store_string(A::device_label, label, 255);
}

void vxm_handle::decode_device_identity(const zamtrel_ioctl_device_info& rec)
{
    // Read as signed: a negative port, such as -1, becomes 0 before it is narrowed to 16 bits,
    // where it would otherwise turn into 65535.
    int32_t port = static_cast<int32_t>(rd32(&rec, 572));
    if (port < 0)
        port = 0;
    store_u16(A::port_in_adapter, static_cast<uint16_t>(port));
    std::string loc;
    // The text is stored only when the helper can make one from the location word and the port.
    if (helper_functions::location_text(rd32(&rec, 568), static_cast<uint16_t>(port), &loc))
        store_string(A::location_in_adapter, loc.c_str(), 50);
    char serial[130] = {};
    std::memcpy(serial, reinterpret_cast<const char*>(&rec) + 166, 129);
    store_string(A::serial_number, serial, 129);
    // The serial number doubles as the persistent uid.
    store_string(A::persistent_uid_261, serial, 129);
    store_bool(A::powerloss_protect_avail, rd8(&rec, 888) ? 1 : 0);
    store_bool(A::powerloss_protect_enabled, rd8(&rec, 889) ? 1 : 0);
    store_u16(A::hardware_generation, rd8(&rec, 295));
    store_u16(A::virtual_controller_number, rd8(&rec, 897));
    // store_bool() also takes one-byte numbers: the value is passed on whole and not reduced to 0
    // or 1.
    store_bool(A::virtual_controller_active_count, rd8(&rec, 898));
    store_u64(A::vxm_capabilities, rd8(&rec, 896) ? 1 : 0);
}

qel_result vxm_handle::load_device_paths(attribute_group g, error_record* err)
{
    // The control device's path is the handle's own: it does not depend on
    // the block device's name.
    store_string(A::ctrl_dev_path, control_path_.c_str(), 255);
    // A missing block-device name is no failure. The error is not passed on, device_path is left
    // out and the group still succeeds with the control path.
    qel_result r = require_attribute(A::device_name, nullptr);
    const char* name = nullptr;
    if (r == 0 && get_string(A::device_name, &name) && name[0]) {
        std::string p = std::string("/dev/") + name;
        store_string(A::device_path, p.c_str(), 1024);
    }
    return store_group_result(g, 0, 0, err);
}

void vxm_handle::decode_driver_version(const zamtrel_ioctl_driver_version& rec)
{
    // The driver sends its version as three separate 32-bit words, unlike the packed words of the
    // firmware versions.
    uint32_t ma = rd32(&rec, 20), mi = rd32(&rec, 24), mc = rd32(&rec, 28);
    store_string(A::driver_version, dotted(ma, mi, mc).c_str(), 32);
    store_u32(A::driver_major_ver, ma);
    store_u32(A::driver_minor_ver, mi);
    store_u32(A::driver_micro_ver, mc);
    store_u32(A::driver_build_ver, rd32(&rec, 32));
    store_bool(A::leb_map_present, rd8(&rec, 36) ? 1 : 0);
    store_bool(A::upgrade_in_progress, rd8(&rec, 37));
}

qel_result vxm_handle::load_firmware_versions(attribute_group g, error_record* err)
{
    zamtrel_ioctl_firmware_version fw{};
    // The two queries are independent, and one success is enough for the group. When both fail,
    // the error recorded is that of the archive query, the last to run.
    bool any = false;
    if (uzmc_query_firmware_version(connection_->fd, &fw) >= 0) {
        any = true;
        // The running version and the lowest and highest supported ones are packed words; the
        // revisions are plain numbers in words of their own.
        uint32_t run = rd32(&fw, 0), rev = rd32(&fw, 4), lo = rd32(&fw, 8), hi = rd32(&fw, 12);
        store_u32(A::fw_current_revision, rev);
        store_u32(A::fw_current_major_ver, ver_major(run));
        store_u32(A::fw_current_minor_ver, ver_minor(run));
        store_u32(A::fw_current_micro_ver, ver_micro(run));
        // A revision with one of its top two bits set gives status 1, one below 0x40000000 gives
        // 0.
        store_u64(A::fw_current_release_status, (rev >> 30) != 0 ? 1 : 0);
        store_string(A::fw_current_version, dotted(ver_major(run), ver_minor(run), ver_micro(run)).c_str(), 16);
        store_u32(A::fw_min_revision, rd32(&fw, 16));
        store_u32(A::fw_min_major_ver, ver_major(lo));
        store_u32(A::fw_min_minor_ver, ver_minor(lo));
        store_u32(A::fw_min_micro_ver, ver_micro(lo));
        store_u32(A::fw_max_major_ver, ver_major(hi));
        store_u32(A::fw_max_minor_ver, ver_minor(hi));
        store_u32(A::fw_max_micro_ver, ver_micro(hi));
        // Compared together with the revision, so two builds of the same version can fall on
        // different sides of the barrier.
        set_barrier_versions({ver_major(run), ver_minor(run), ver_micro(run), rev, VERSION_KIND_BUILD_ONLY});
    }
    zamtrel_ioctl_firmware_archive ar{};
    if (uzmc_query_firmware_archive(connection_->fd, &ar) >= 0) {
        any = true;
        char buf[128];
        std::snprintf(buf, sizeof buf, "%u.%u.%u rev %u", rd32(&ar, 0), rd32(&ar, 4), rd32(&ar, 8), rd32(&ar, 28));
        store_string(A::fw_single_version, buf, 128);
    }
    return store_group_result_from_ok(g, any, err);
}

void vxm_handle::decode_geometry(const zamtrel_ioctl_geometry& rec)
{
    const void* p = &rec;
    // Only the low 16 bits are the LEB count; compute_format_reserve() masks the same word the
    // same way.
    uint32_t lebs = rd32(p, 8) & 0xFFFF;
    store_u32(A::total_leb_count, lebs);
    store_u32(A::geom_num_planes, rd32(p, 12));
    store_u32(A::geom_num_banks, rd32(p, 24));
    store_u32(A::geom_num_data_pads, rd32(p, 28));
    store_u32(A::geom_num_parity_pads, rd32(p, 32));
    store_u32(A::geom_num_total_pads, rd32(p, 36));
    store_u32(A::geom_block_num_pages, rd32(p, 60));
    store_u32(A::geom_block_max_bytes, rd32(p, 64));
    store_u32(A::geom_block_max_bytes_raw, rd32(p, 72));
    store_u32(A::geom_physical_page_size, rd32(p, 88));
    store_u32(A::geom_physical_page_oob_size, rd32(p, 92));
    store_u32(A::geom_page_max_bytes, rd32(p, 96));
    store_u32(A::geom_page_max_bytes_raw, rd32(p, 100));
    store_u32(A::ecc_correctable_bits, rd32(p, 148));
    store_u32(A::ecc_hw_correctable_bits, rd32(p, 152));
    store_u32(A::ecc_chunk_data_size_bytes, rd32(p, 160));
    store_u32(A::ecc_chunk_size_bytes, rd32(p, 164));
    store_u32(A::ecc_expected_bits, rd32(p, 172));
    // Thresholds arrive in hundredths of a percent: 1000 is stored as 10.0.
    store_float(A::reduced_write_threshold_percent, static_cast<float>(rd32(p, 176)) / 100.0f);
    store_float(A::reserve_warning_threshold_percent, static_cast<float>(rd32(p, 180)) / 100.0f);
    store_float(A::readonly_threshold_percent, static_cast<float>(rd32(p, 184)) / 100.0f);
    store_u32(A::geom_num_slices, 1);
    // Widened before multiplying, because the product does not fit 32 bits on ordinary sizes: 2048
    // LEBs of 4 MiB are 2^33 bytes.
    store_u64(A::physical_size_bytes, uint64_t{lebs} * rd32(p, 64));
}

// Builds a text table with a column per chip and a row per LEB, showing the pad-mask bit of each
// chip. It sends one query per LEB, so its cost grows with the size of the card.
qel_result vxm_handle::load_leb_mapping(attribute_group, error_record* err)
{
    error_record own{};
    // The caller may pass no error record; the checks below then fill the local one.
    error_record* e = err ? err : &own;
    for (attribute_id id : {A::total_leb_count, A::geom_num_banks, A::geom_num_planes, A::geom_num_total_pads}) {
        qel_result r = require_attribute(id, e);
        if (r != 0)
            return r;
    }
    uint32_t L = 0, B = 0, P = 0, D = 0;
    get_u32(A::total_leb_count, &L);
    get_u32(A::geom_num_banks, &B);
    get_u32(A::geom_num_planes, &P);
    get_u32(A::geom_num_total_pads, &D);
    // The LEB record holds one 32-bit pad mask per bank and plane for 8
    // banks and 2 planes: a geometry beyond that cannot be shown from it.
    if (B > 8 || P > 2 || D > 32)
        return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_DEVICE, 0, e);
    std::string rows[5];
    char buf[32];
    const char* labels[4] = {"Bank", "Plane", "Pad", "Chip"};
    // Labels take 8 characters plus " |", 10 in all, the same as the ten dashes of the rule and as
    // the LEB number (6) with its state mark (4) further down. Each column adds 4 characters to
    // every line. A change to one width must be made in the others.
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%8s |", labels[i]);
        rows[i] = buf;
    }
    rows[4] = "----------";
    unsigned chip = 0;
    // Chips are numbered bank first, then plane, then pad. With 2 banks, 2 planes and 4 pads, bank
    // 1, plane 0, pad 2 is chip 1*8 + 0*4 + 2 = 10. The rows below loop in the same order, which
    // is what keeps each bit under its own heading.
    for (uint32_t b = 0; b < B; ++b)
        for (uint32_t p = 0; p < P; ++p)
            for (uint32_t d = 0; d < D; ++d) {
                std::snprintf(buf, sizeof buf, " %3u", b);
                rows[0] += buf;
                std::snprintf(buf, sizeof buf, " %3u", p);
                rows[1] += buf;
                std::snprintf(buf, sizeof buf, " %3u", d);
                rows[2] += buf;
                std::snprintf(buf, sizeof buf, " %3u", chip++);
                rows[3] += buf;
                rows[4] += "----";
            }
    std::string text;
    for (auto& r : rows)
        text += r + "\n";
    for (uint32_t n = 0; n < L; ++n) {
        std::snprintf(buf, sizeof buf, "%6u", n);
        text += buf;
        zamtrel_ioctl_leb_info info;
        std::memset(&info, 0, sizeof info);
        // A LEB that cannot be queried gets a line with the error text, and the table goes on with
        // the next one.
        if (uzmc_query_leb_info(connection_->fd, 0, static_cast<uint16_t>(n), &info) < 0) {
            text += std::string(" unavailable (") + std::strerror(errno) + ")\n";
            continue;
        }
        uint32_t st = rd32(&info, 8);
        // The mark shows the LEB's state: blank for 0, * for 1, ! for 2 and ? for any other value.
        text += st == 0 ? "   |" : st == 1 ? " * |" : st == 2 ? " ! |" : " ? |";
        for (uint32_t b = 0; b < B; ++b)
            for (uint32_t p = 0; p < P; ++p) {
                // Masks start at byte 16, with 8 bytes per bank and 4 per plane: bank 1, plane 1
                // is at 16 + 8 + 4 = 28. The limits checked above keep the last one at byte 76.
                uint32_t mask = rd32(&info, 16 + 8 * b + 4 * p);
                for (uint32_t d = 0; d < D; ++d) {
                    std::snprintf(buf, sizeof buf, " %3u", (mask >> d) & 1);
                    text += buf;
                }
            }
        text += "\n";
    }
    // The text has no fixed size, so its own length plus the terminator is given as the limit.
    store_string(A::leb_mapping, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return 0;
}

void vxm_handle::decode_lifetime_ext(const zamtrel_ioctl_governor& rec)
{
    store_bool(A::lifetime_ext_enabled, rd8(&rec, 0) == 0 ? 1 : 0);
    store_time(A::lifetime_ext_target_date, static_cast<int64_t>(rd64(&rec, 8)));
}

void vxm_handle::decode_nand_id(const zamtrel_ioctl_nand_id& rec)
{
    // Manufacturer ids on the left, the values of nand_mfr on the right. An id that is not listed
    // leaves nand_mfr without a value from this load.
    static const struct {
        uint32_t id;
        uint64_t code;
    } mfr[] = {{0x2C, 0}, {0xEC, 1}, {0xAD, 2}, {0x98, 3}, {0x89, 4}, {0x45, 5}};
    for (const auto& m : mfr)
        if (m.id == rd32(&rec, 0))
            store_u64(A::nand_mfr, m.code);
    store_u16(A::nand_device_id, rd8(&rec, 4));
}

void vxm_handle::decode_timestamps(const zamtrel_ioctl_timestamps& rec)
{
    store_time(A::origin_ts, static_cast<int64_t>(rd64(&rec, 0)));
    store_time(A::first_use_ts, static_cast<int64_t>(rd64(&rec, 8)));
}

void vxm_handle::decode_pci_identity(const zamtrel_ioctl_pci_id& rec)
{
    // Bus, device and function are one-byte numbers stored whole through store_bool().
    store_bool(A::pci_bus, rec.bus);
    store_bool(A::pci_device, rec.device);
    store_bool(A::pci_function, rec.function);
    std::string addr;
    helper_functions::pci_address_text(rec.bus, rec.device, rec.function, &addr);
    store_string(A::pci_addr, addr.c_str(), 32);
    store_u16(A::pci_vendor_id, rec.vendor);
    store_u16(A::pci_device_id, rec.device_id);
    store_u16(A::pci_subsys_vendor_id, rec.subsystem_vendor);
    store_u16(A::pci_subsys_device_id, rec.subsystem_device);
    // Slot 0 is taken as no slot number and is left out.
    if (rec.slot)
        store_bool(A::pci_slot_num, rec.slot);
}

void vxm_handle::decode_smp_versions(const zamtrel_ioctl_smp_version& rec)
{
    // A zero first byte means there are no versions to show, and the attributes stay absent
    // although the query succeeded.
    if (rd8(&rec, 0) == 0)
        return;
    char buf[32];
    uint8_t an = rd8(&rec, 2), ami = rd8(&rec, 3), amn = rd8(&rec, 4), ama = rd8(&rec, 5);
    uint8_t bn = rd8(&rec, 6), bmi = rd8(&rec, 7), bmn = rd8(&rec, 8), bma = rd8(&rec, 9);
    store_bool(A::smp_app_major_ver, ama);
    store_bool(A::smp_app_minor_ver, amn);
    store_bool(A::smp_app_micro_ver, ami);
    store_bool(A::smp_app_nano_ver, an);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ama, amn, ami, an);
    store_string(A::smp_app_version, buf, 16);
    store_bool(A::smp_boot_major_ver, bma);
    store_bool(A::smp_boot_minor_ver, bmn);
    store_bool(A::smp_boot_micro_ver, bmi);
    store_bool(A::smp_boot_nano_ver, bn);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bma, bmn, bmi, bn);
    store_string(A::smp_boot_version, buf, 16);
}

void vxm_handle::decode_device_state(const zamtrel_ioctl_device_state& rec)
{
    // Checked in order of precedence: minimal mode gives state 5 whatever the other fields say,
    // then the word at 24 gives state 4, and only then does the driver's own state number count.
    if (rd8(&rec, 32)) {
        uint32_t bits = rd32(&rec, 28);
        // Bits 1 and 2 change places, bit 0 and bits 3 to 13 stay where they are, and higher bits
        // are dropped: 0x0A becomes 0x0C.
        uint64_t reason = (bits & 1) | ((bits & 2) << 1) | ((bits & 4) >> 1) | (bits & 0x3FF8);
        store_u64(A::minimal_mode_reason, reason);
        store_u64(A::vxm_state, 5);
    } else if (rd32(&rec, 24) >= 2) {
        store_u64(A::vxm_state, 4);
    } else {
        // Several driver states fold into one attribute value: 2, 4 and 5 all give 1. Other code
        // depends on these results: load_groomer() asks for 2, load_leb_counts() for 5 and
        // load_current_errors() for 6.
        switch (rd32(&rec, 4)) {
        case 1: store_u64(A::vxm_state, 0); break;
        case 2:
        case 4:
        case 5: store_u64(A::vxm_state, 1); break;
        case 6: store_u64(A::vxm_state, 2); break;
        case 7: store_u64(A::vxm_state, 3); break;
        case 8:
        case 9: store_u64(A::vxm_state, 7); break;
        case 10: store_u64(A::vxm_state, 6); break;
        // A number not listed stores nothing rather than a guess.
        default: break;
        }
    }
    int32_t progress = static_cast<int32_t>(rd32(&rec, 8));
    // Zero or a negative progress is not stored, so the attribute shows up only while something is
    // under way.
    if (progress > 0)
        store_u16(A::client_progress_pct, static_cast<uint16_t>(progress));
}

void vxm_handle::decode_nv_flags(const zamtrel_ioctl_nv_flags& rec)
{
    store_bool(A::endurance_meter_reset, rd8(&rec, 0) ? 1 : 0);
    store_bool(A::nv_data_scan_skipped, rd8(&rec, 1) ? 1 : 0);
}

qel_result vxm_handle::load_unactivated_firmware(attribute_group g, error_record* err)
{
    zamtrel_ioctl_unactivated_firmware rec{};
    if (uzmc_query_unactivated_firmware(connection_->fd, &rec) < 0)
        return store_group_result_from_ok(g, false, err);
    uint8_t raw[16];
    std::memcpy(raw, &rec, 16);
    // A record the decoder refuses makes the group fail with the decoder's code, although the
    // query itself succeeded.
    qel_result d = decode_unactivated_versions(raw);
    return store_group_result(g, qel_result_code(d), qel_result_domain(d), err);
}

qel_result vxm_handle::load_driver_version_detail(attribute_group g, error_record* err)
{
    // A constant of the library; the driver is not asked.
    store_string(A::driver_version_detail, k_build_tag, 512);
    return store_group_result(g, 0, 0, err);
}

// ---- the LEB counts, setpoints and the loaders that need a device state ---------------------

qel_result vxm_handle::require_state(int64_t state, error_record* err)
{
    // The cached state is dropped first, because the decision has to rest on the state the driver
    // reports now.
    erase_group_result(33);
    qel_result r = load_group(33, nullptr);
    uint64_t v = 0;
    if (r == 0 && get_u64(A::vxm_state, &v) && static_cast<int64_t>(v) == state)
        return 0;
    // A state that could not be read is treated like a wrong one, and both give the invalid-state
    // code.
    return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
}

qel_result vxm_handle::load_leb_counts(attribute_group g, error_record* err)
{
    qel_result r = require_attribute(A::geom_block_max_bytes, err);
    if (r != 0)
        return r;
    zamtrel_ioctl_leb_layout rec;
    std::memset(&rec, 0, sizeof rec);
    if (uzmc_query_leb_layout(connection_->fd, 0, &rec) < 0) {
        // The state check below talks to the driver and may overwrite errno, so the layout query's
        // own error is kept and put back before it is recorded.
        int e = errno;
        // In state 5, minimal mode, the failure is put down to the state and reported as such; in
        // any other state the driver's error is what counts.
        if (require_state(5, nullptr) == 0)
            return store_group_code(g, QEL_ERR_INVALID_STATE, err);
        errno = e;
        return store_group_result_from_ok(g, false, err);
    }
    // The layout query alone decides the group's result; a failed count below only leaves its own
    // attributes out.
    r = store_group_result_from_ok(g, true, err);
    uint32_t first_data = rd32(&rec, 44), data = rd32(&rec, 48), first_meta = rd32(&rec, 52), meta = rd32(&rec, 56);
    store_u32(A::total_data_leb_count, data);
    store_u32(A::total_metadata_leb_count, meta);
    // A count the driver could not give is unknown: neither it nor the
    // figures made from it are stored.
    int good_data = uzmc_count_good_lebs(connection_->fd, 0, static_cast<uint16_t>(first_data), data);
    int good_meta = uzmc_count_good_lebs(connection_->fd, 0, static_cast<uint16_t>(first_meta), meta);
    if (good_data >= 0) {
        store_u32(A::good_data_leb_count, static_cast<uint32_t>(good_data));
        // Without data LEBs a share has no meaning and is left out. Otherwise 1960 good ones of
        // 2000 are stored as 98.0.
        if (data != 0)
            store_float(A::good_data_leb_pct, static_cast<float>(good_data) / static_cast<float>(data) * 100.0f);
    }
    if (good_meta >= 0) {
        store_u32(A::good_metadata_leb_count, static_cast<uint32_t>(good_meta));
        // Unlike the data share, having no metadata LEBs counts as 100 percent good.
        store_float(A::good_metadata_leb_pct,
                    meta ? static_cast<float>(good_meta) / static_cast<float>(meta) * 100.0f : 100.0f);
    }
    // Needs both counts, since a sum with one of them missing would look like lost LEBs.
    if (good_data >= 0 && good_meta >= 0)
        store_u32(A::total_good_leb_count, static_cast<uint32_t>(good_data + good_meta));
    return r;
}

namespace {

// A setpoint query: the id, 0xFFFF in both values, the query flag.
int query_setpoint(int fd, uint32_t id, zamtrel_ioctl_setpoint* rec)
{
    std::memset(rec, 0, sizeof *rec);
    auto* b = reinterpret_cast<uint8_t*>(rec);
    std::memcpy(b, &id, 4);
    b[20] = b[21] = b[22] = b[23] = 0xFF;
    b[24] = 1;
    return uzmc_sysmon_setpoint(fd, rec);
}

float temp(uint16_t code) { return static_cast<float>(sysmon_temp_deg_c(code)); }
float volts(uint16_t code) { return static_cast<float>(sysmon_volts(code)); }

}  // namespace

void vxm_handle::decode_sysmon_alert(const zamtrel_ioctl_setpoint& rec)
{
    uint32_t type = rd32(&rec, 0);
    store_u32(A::current_sysmon_alert_type, type);
    // Type bits 0x1 and 0x8 carry a temperature, 0x2 and 0x4 a voltage, in the same raw field.
    // Should both kinds be set, the voltage is stored last and stays. Other types store no value.
    if (type & 0x9)
        store_float(A::current_sysmon_alert_value, temp(rd16(&rec, 16)));
    if (type & 0x6)
        store_float(A::current_sysmon_alert_value, volts(rd16(&rec, 16)));
}

qel_result vxm_handle::load_setpoints(attribute_group g, error_record* err)
{
    zamtrel_ioctl_setpoint rec;
    // The setpoint ids are the bits of the alert type decoded above: groups 29 and 36 ask for the
    // temperature ids 8 and 1, 39 and 40 for the voltage ids 4 and 2, and 32 for the power id 16.
    // Group 40 is the last branch here and the default case below.
    const uint32_t id = g == 29 ? 8 : g == 32 ? 16 : g == 36 ? 1 : g == 39 ? 4 : 2;
    int rc = query_setpoint(connection_->fd, id, &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc < 0)
        return r;
    uint16_t lo = rd16(&rec, 20), hi = rd16(&rec, 22);
    switch (g) {
    case 29:
        store_float(A::overtemp_setpoint_high_deg_c, temp(hi));
        store_float(A::overtemp_setpoint_low_deg_c, temp(lo));
        break;
    // The power limit is in milliwatts: 25000 is stored as 25.0.
    case 32: store_float(A::power_setpoint_high_watts, static_cast<float>(hi) / 1000.0f); break;
    case 36: {
        // The device holds only the shutdown limit and the low one. The high limit is worked back
        // from the shutdown temperature, and the warning temperature is 90 percent of it: a high
        // limit of 85 warns at 76.5. load_current_warnings() compares against that figure.
        float s = temp(hi) + 0.5f;
        float h = static_cast<float>(sysmon_high_from_shutdown(s));
        store_float(A::temp_setpoint_shutdown_deg_c, s);
        store_float(A::temp_setpoint_high_deg_c, h);
        store_float(A::temp_internal_warn_deg_c, h * 0.9f);
        store_float(A::temp_setpoint_low_deg_c, temp(lo));
        break;
    }
    case 39:
        store_float(A::vccaux_setpoint_high_volts, volts(hi));
        store_float(A::vccaux_setpoint_low_volts, volts(lo));
        break;
    default:
        store_float(A::vccint_setpoint_high_volts, volts(hi));
        store_float(A::vccint_setpoint_low_volts, volts(lo));
        break;
    }
    return r;
}

void vxm_handle::decode_pcie_errors(const zamtrel_ioctl_pcie_errors& rec)
{
    uint32_t s = rec.errors;
    store_bool(A::has_pcie_errors, s ? 1 : 0);
    store_bool(A::has_pcie_correctable_errors, helper_functions::pcie_status_bit(s, 1) ? 1 : 0);
    store_bool(A::has_pcie_nonfatal_errors, helper_functions::pcie_status_bit(s, 2) ? 1 : 0);
    store_bool(A::has_pcie_fatal_errors, helper_functions::pcie_status_bit(s, 3) ? 1 : 0);
    store_bool(A::has_pcie_unrecognized_reqs, helper_functions::pcie_status_bit(s, 4) ? 1 : 0);
}

void vxm_handle::decode_factory_size(const zamtrel_ioctl_format_defaults& rec)
{
    store_u64(A::factory_size_bytes, rd64(&rec, 40));
}

qel_result vxm_handle::load_groomer(attribute_group g, error_record* err)
{
    // The groomer is queried only in state 2, checked afresh. In another state the error goes back
    // to the caller and no result is recorded for the group.
    qel_result r = require_state(2, err);
    if (r != 0)
        return r;
    return one_reply<uzmc_query_groomer, &vxm_handle::decode_groomer>(g, err);
}

void vxm_handle::decode_groomer(const zamtrel_ioctl_groomer& rec)
{
    store_bool(A::groomer_enabled, rd8(&rec, 0));
    uint32_t st = rd32(&rec, 4);
    // A state above 7 is not stored, which leaves groomer_state without a value from this load.
    if (st <= 7)
        store_u64(A::groomer_state, st);
    store_u64(A::groomer_low_water, rd64(&rec, 8));
    store_u64(A::groomer_high_water, rd64(&rec, 16));
    store_u32(A::groomer_num_samples_a, rd32(&rec, 24));
    store_u32(A::groomer_num_samples_b, rd32(&rec, 28));
    store_u32(A::groomer_num_samples_c, rd32(&rec, 32));
    // Effectiveness is a signed figure in hundredths: a raw -150 is stored as -1.5. Without the
    // cast to signed it would become a huge positive number.
    store_float(A::groomer_effectiveness_avg_a, static_cast<float>(static_cast<int32_t>(rd32(&rec, 36))) / 100.0f);
    store_float(A::groomer_effectiveness_avg_b, static_cast<float>(static_cast<int32_t>(rd32(&rec, 40))) / 100.0f);
    store_float(A::groomer_effectiveness_avg_c, static_cast<float>(static_cast<int32_t>(rd32(&rec, 44))) / 100.0f);
}

void vxm_handle::decode_sysmon(const zamtrel_ioctl_sysmon& rec)
{
    store_float(A::temp_internal_deg_c, temp(rd16(&rec, 0)));
    store_float(A::temp_internal_peak_deg_c, temp(rd16(&rec, 2)));
    // The order follows the record, one 16-bit code each from byte 4: entry 4, the lowest vccaux,
    // is at 4 + 2*4 = 12.
    const attribute_id v[] = {A::vccint_avg_volts, A::vccint_min_volts, A::vccint_peak_volts,
                              A::vccaux_avg_volts, A::vccaux_min_volts, A::vccaux_peak_volts};
    for (int i = 0; i < 6; ++i) {
        uint16_t code = rd16(&rec, 4 + 2 * i);
        // A code of 0 means no reading and is left out instead of being shown as a voltage.
        if (code)
            store_float(v[i], volts(code));
    }
    uint32_t why = rd32(&rec, 44);
    // Reasons other than 1 and 2 are stored as 0, which load_current_warnings() reads as no
    // throttling.
    store_u64(A::thermal_throttle_reason, why == 1 || why == 2 ? why : 0);
    store_u32(A::nand_thermal_threshold_deg_c, rd32(&rec, 48));
    store_u32(A::nand_thermal_deg_c, rd32(&rec, 52));
}

void vxm_handle::decode_selected_leb_retired(const zamtrel_ioctl_leb_info& rec)
{
    store_bool(A::selected_leb_lwl_retired, rd32(&rec, 12) ? 1 : 0);
}

void vxm_handle::decode_statistics(const zamtrel_ioctl_statistics& rec)
{
    // Listed in the order of the record's ten 64-bit counters, so that entry i is at byte 8*i.
    // They end at byte 80, where the next field is read; an entry cannot be added or moved without
    // the record changing too.
    const attribute_id ids[] = {A::total_physical_bytes_written, A::total_logical_bytes_written,
                                A::total_physical_bytes_read,    A::total_logical_bytes_read,
                                A::session_write_ops,            A::session_read_ops,
                                A::session_erased_bytes,         A::session_copied_bytes,
                                A::ram_usage_current_bytes,      A::ram_usage_peak_bytes};
    for (int i = 0; i < 10; ++i)
        store_u64(ids[i], rd64(&rec, 8 * i));
    store_u32(A::rated_endurance_days, rd32(&rec, 80));
    uint32_t rated = 0;
    // The rating belongs to another group, which may be loaded from inside this decoder; the
    // counted open allows that. Without a rating, or when the helper calls its result invalid, the
    // percentage is left out.
    if (require_attribute(A::rated_endurance_tbytes, nullptr) == 0 && get_u32(A::rated_endurance_tbytes, &rated)) {
        uint8_t valid = 0;
        double pct = writes_remaining_percent(rd64(&rec, 0), rated, &valid);
        if (valid)
            store_float(A::rated_writes_remaining_percent, static_cast<float>(pct));
    }
}

void vxm_handle::decode_format_info(const zamtrel_ioctl_format_info& rec)
{
    uint16_t version = rd16(&rec, 0);
    uint32_t sector = rd32(&rec, 24);
    uint64_t count = rd64(&rec, 32);
    bool sizes = true;
    // A nonzero version marks a formatted device: its UUID is stored, and its sizes are taken as
    // they are, even zero. With version 0 the sizes are stored only when both the sector count and
    // the sector size are nonzero.
    if (version != 0) {
        store_u16(A::format_version, version);
        uuid_t u;
        std::memcpy(u, reinterpret_cast<const uint8_t*>(&rec) + 8, 16);
        // A UUID as text has 36 characters, plus the terminator.
        char text[37];
        uuid_unparse(u, text);
        store_string(A::format_uuid, text, 37);
    } else if (count == 0 || sector == 0) {
        sizes = false;
    }
    if (sizes) {
        uint64_t size = count * sector;
        store_u64(A::size_bytes_308, size);
        store_u64(A::sector_count, count);
        // Comes to about 12.7 bytes of memory per sector, in units of a million bytes:
        // 2,000,000,000 sectors need about 25,402, whatever the sector size. The product is formed
        // as a double because it can go beyond 64 bits on very large sizes, and the test keeps the
        // division from a zero sector size.
        if (size != 0 && sector != 0)
            store_u64(A::prealloc_ram_required_mb,
                      static_cast<uint64_t>(static_cast<double>(size) * 12.701) / (uint64_t{sector} * 1000000u));
    }
    store_u32(A::sector_size_bytes_296, sector);
    uint8_t idx = rd8(&rec, 2);
    // compute_format_reserve() takes these values again as its index type, so the two must stay in
    // step.
    store_u64(A::eb_index_type_40, idx == 1 ? 1 : idx == 2 ? 2 : 0);
    store_bool(A::ptrim_available_276, rd8(&rec, 3));
    store_bool(A::atomic_writes_available_3, rd8(&rec, 40));
}

void vxm_handle::decode_write_throttling(const zamtrel_ioctl_write_throttling& rec)
{
    uint32_t st = rd32(&rec, 0), why = rd32(&rec, 4);
    store_u64(A::write_throttling_state, st == 1 || st == 2 ? st : 0);
    // Reasons 1 to 8 keep their number, 10 becomes 9, and the rest, a raw 9 among them, become 0.
    store_u64(A::write_throttling_reason, why >= 1 && why <= 8 ? why : why == 10 ? 9 : 0);
    const uint32_t now = static_cast<uint32_t>(shell_time());
    uint64_t pwr = rd64(&rec, 8), thermal = rd64(&rec, 24);
    store_u64(A::write_pwr_throttling_count, pwr);
    // The time since the last event is stored only when there has been one; with a count of 0 the
    // timestamp would have no event to refer to. The thermal pair below follows the same rule.
    if (pwr)
        store_u32(A::write_pwr_throttling_sec_since_last, now - rd32(&rec, 16));
    store_u64(A::write_thermal_throttling_count, thermal);
    if (thermal)
        store_u32(A::write_thermal_throttling_sec_since_last, now - rd32(&rec, 32));
}

void vxm_handle::decode_write_regulation(const vxm_regulation_reply& rec)
{
    const zmc_regulation_group* groups = rec.groups;
    const attribute_id avg[] = {A::write_reg_total_avg_pct, A::write_reg_lifespan_avg_pct, A::write_reg_power_avg_pct,
                                A::write_reg_thermal_avg_pct};
    const attribute_id lvl[] = {A::write_reg_total_level, A::write_reg_lifespan_level, A::write_reg_power_level,
                                A::write_reg_thermal_level};
    for (int i = 0; i < 4; ++i) {
        store_float(avg[i], groups[i].average);
        // The level is reduced to off or on: 0 stays 0, and 10, 20 and 30 become 1. Any other
        // level stores nothing, while the average is stored either way.
        uint32_t c = groups[i].level;
        if (c == 0)
            store_u64(lvl[i], 0);
        else if (c == 10 || c == 20 || c == 30)
            store_u64(lvl[i], 1);
    }
    // The interval and the two update counters are taken from the first group only, the one
    // holding the totals.
    store_u16(A::write_reg_avg_seconds, static_cast<uint16_t>(groups[0].count));
    store_u64(A::write_reg_update_accumulator, groups[0].first);
    store_u64(A::write_reg_update_count, groups[0].second);
}

// ---- status summaries ---------------------------------------------------------------------

namespace {

// The cached values a summary bit reads: each group is loaded first, its
// failure ignored; a value the load left absent is no value.
struct summary_inputs {
    vxm_handle& h;
    // False covers both a failed load and a value left absent. The summaries set a bit on a true
    // answer, so something unknown does not show up as an error or a warning.
    bool u64(attribute_id id, uint64_t* v) { return h.require_attribute(id, nullptr) == 0 && h.get_u64(id, v); }
    bool u32(attribute_id id, uint32_t* v) { return h.require_attribute(id, nullptr) == 0 && h.get_u32(id, v); }
    bool flag(attribute_id id, uint8_t* v) { return h.require_attribute(id, nullptr) == 0 && h.get_bool(id, v); }
    bool real(attribute_id id, float* v) { return h.require_attribute(id, nullptr) == 0 && h.get_float(id, v); }
    bool is_u64(attribute_id id, uint64_t want)
    {
        uint64_t v = 0;
        return u64(id, &v) && v == want;
    }
    bool is_true(attribute_id id)
    {
        uint8_t v = 0;
        return flag(id, &v) && v != 0;
    }
    bool above_zero(attribute_id id)
    {
        float v = 0;
        return real(id, &v) && v > 0.0f;
    }
};

}  // namespace

// Builds one bit mask from attributes of several groups, loading them as needed. Unreadable inputs
// leave their bits clear, and the group itself always succeeds; a mask of 0 therefore means no
// error is known.
qel_result vxm_handle::load_current_errors(attribute_group g, error_record* err)
{
    summary_inputs in{*this};
    uint64_t bits = 0;
    if (in.is_u64(A::vxm_state, 6))
        bits |= 0x1;
    // The link's compatibility value is split between two masks: 0 is an error here, 1 a warning
    // in load_current_warnings().
    if (in.is_u64(A::pcie_bandwidth_compatibility, 0))
        bits |= 0x2;
    if (in.is_u64(A::write_throttling_state, 1))
        bits |= 0x4;
    if (in.is_u64(A::write_throttling_state, 2))
        bits |= 0x8;
    uint32_t alert = 0;
    if (in.u32(A::current_sysmon_alert_type, &alert)) {
        // The alert bits do not keep their order: 0x1, 0x8, 0x2 and 0x4 go to 0x10, 0x20, 0x40 and
        // 0x80. An alert type of 0x9 sets 0x30.
        if (alert & 0x1)
            bits |= 0x10;
        if (alert & 0x8)
            bits |= 0x20;
        if (alert & 0x2)
            bits |= 0x40;
        if (alert & 0x4)
            bits |= 0x80;
    }
    // Correctable PCIe errors are left out on purpose of the mask: only fatal, nonfatal and
    // unrecognised requests set the bit.
    if (in.is_true(A::has_pcie_fatal_errors) || in.is_true(A::has_pcie_nonfatal_errors) ||
        in.is_true(A::has_pcie_unrecognized_reqs))
        bits |= 0x200;
    store_u64(A::current_errors, bits);
    return store_group_result(g, 0, 0, err);
}

qel_result vxm_handle::load_current_warnings(attribute_group g, error_record* err)
{
    summary_inputs in{*this};
    uint64_t bits = 0;
    float t = 0, warn = 0;
    uint64_t throttle = 0;
    // Reaching the warning temperature already counts, as the test is "not below". Active thermal
    // throttling sets the same bit even when a temperature is missing.
    if ((in.real(A::temp_internal_deg_c, &t) && in.real(A::temp_internal_warn_deg_c, &warn) && !(t < warn)) ||
        (in.u64(A::thermal_throttle_reason, &throttle) && throttle != 0))
        bits |= 0x1;
    if (in.is_u64(A::reserve_status, 1))
        bits |= 0x2;
    if (in.is_u64(A::pcie_bandwidth_compatibility, 1))
        bits |= 0x4;
    uint8_t avail = 0, enabled = 0;
    // Set only when the protection exists and is switched off; a card without it gives no warning.
    if (in.flag(A::powerloss_protect_avail, &avail) && in.flag(A::powerloss_protect_enabled, &enabled) && avail &&
        !enabled)
        bits |= 0x10;
    if (in.above_zero(A::write_reg_thermal_avg_pct))
        bits |= 0x40;
    if (in.above_zero(A::write_reg_lifespan_avg_pct))
        bits |= 0x80;
    if (in.is_u64(A::vxm_state, 5))
        bits |= 0x100;
    // The alert is asked for directly here and not read from the cached attribute. Bit 0x10 of its
    // type is the power alert, the same number as the power setpoint's id.
    zamtrel_ioctl_setpoint sp;
    std::memset(&sp, 0, sizeof sp);
    if (uzmc_sysmon_setpoint(connection_->fd, &sp) >= 0 && (rd8(&sp, 0) & 0x10))
        bits |= 0x200;
    uint8_t map = 0, upgrading = 0;
    // The bit needs a driver that answered and said no map is present; an unknown answer leaves it
    // clear.
    if (in.flag(A::leb_map_present, &map) && !map)
        bits |= 0x400;
    if (in.flag(A::upgrade_in_progress, &upgrading) && upgrading)
        bits |= 0x800;
    // Status 2, a used-up reserve, sets its bit unless writes are being throttled for reason 5. If
    // the throttling state or its reason cannot be read, the bit is set.
    if (in.is_u64(A::reserve_status, 2)) {
        uint64_t st = 0, why = 0;
        bool thermal_only = in.u64(A::write_throttling_state, &st) && in.u64(A::write_throttling_reason, &why) &&
                            st != 0 && why == 5;
        if (!thermal_only)
            bits |= 0x1000;
    }
    store_u64(A::current_warnings, bits);
    return store_group_result(g, 0, 0, err);
}

qel_result vxm_handle::load_current_info(attribute_group g, error_record* err)
{
    // Collects the cause of a failed load, so that the same error can be recorded for this group.
    error_record own{};
    qel_result r = require_attribute(A::write_reg_power_avg_pct, &own);
    if (r != 0) {
        // The mask still gets the value 0 although the group is recorded as failed.
        store_u64(A::current_info, 0);
        return store_group_error(g, own, err);
    }
    uint64_t bits = 0;
    float power = 0;
    if (get_float(A::write_reg_power_avg_pct, &power) && power > 0.0f)
        bits |= 0x1;
    bool fpga = false;
    r = has_unactivated_fpga(&fpga, nullptr);
    if (r == 0 && fpga)
        bits |= 0x2;
    store_u64(A::current_info, bits);
    // The mask is stored first, with whatever could be found out. The group then takes the result
    // of the FPGA check, so a card that cannot report a waiting image makes the group fail while
    // the power bit is kept.
    return store_group_result(g, qel_result_code(r), qel_result_domain(r), err);
}

// ---- erase counts, PCIe link and format reserve ----------------------------------------------

qel_result vxm_handle::load_selected_leb_erase_count(attribute_group g, error_record* err)
{
    qel_result r = require_attribute(A::total_leb_count, err);
    if (r != 0)
        return r;
    uint32_t lebs = 0;
    get_u32(A::total_leb_count, &lebs);
    // One query brings the counts of all LEBs. They are kept, so that selecting another LEB needs
    // no new query until flush_cache() drops the buffer.
    if (!erase_counts_) {
        // Room for the request's header and one 32-bit count per LEB; allocating it as 32-bit
        // words gives the counts their alignment.
        const size_t bytes = size_t{lebs} * 4 + sizeof(zamtrel_ioctl_leb_counters);
        std::unique_ptr<uint32_t[]> buf(new (std::nothrow) uint32_t[bytes / 4]());
        if (!buf)
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        auto* rec = reinterpret_cast<zamtrel_ioctl_leb_counters*>(buf.get());
        rec->channel = 0;
        rec->wanted = lebs;
        if (uzmc_query_erase_counts(connection_->fd, rec) < 0)
            return store_group_result_from_ok(g, false, err);
        // Kept only after the query has succeeded, so a failure leaves no buffer and the next load
        // tries again.
        erase_counts_ = std::move(buf);
        erase_count_lebs_ = lebs;
    }
    // The buffer holds the counts of the LEBs it was filled for.
    if (selected_leb_ >= lebs || selected_leb_ >= erase_count_lebs_)
        return store_group_code(g, QEL_ERR_INVALID_LEB, err);
    // The counts begin at word 4 of the buffer: LEB 10 is read from word 14.
    store_u32(A::selected_leb_erase_count, erase_counts_[4 + selected_leb_]);
    return 0;
}

namespace {

// Both are for speed value 0: four lanes are what a card needs when its board information names no
// figure, one lane is the lower limit passed to the compatibility check.
const double k_default_required_mbps = helper_functions::pcie_lane_bandwidth(0, 4);
const double k_minimum_mbps = helper_functions::pcie_lane_bandwidth(0, 1);

}  // namespace

void vxm_handle::decode_pcie_link(const zamtrel_ioctl_pcie_link& rec)
{
    uint64_t speed = 0, mapped = 0;
    // A speed the helper does not know leaves the speed attribute out.
    if (helper_functions::map_pcie_link_speed(rec.link.speed, &mapped)) {
        store_u64(A::pcie_link_speed_gtps, mapped);
        speed = mapped;
    }
    const uint8_t lanes = static_cast<uint8_t>(rec.link.width);
    store_bool(A::pcie_link_lanes, lanes);
    double required = k_default_required_mbps;
    // The board's own requirement is in group 26. Its loader is called directly, as the connection
    // is already open, and only when the group has no result yet; a recorded failure is not tried
    // again, and the default stays in force.
    if (!has_group_result(26))
        (void)(this->*loader_of(26))(26, nullptr);
    uint32_t board_required = 0;
    if (get_u32(A::required_pcie_bandwidth_mbps, &board_required))
        required = board_required;
    const double bandwidth = helper_functions::pcie_lane_bandwidth(speed, lanes);
    // Without a usable bandwidth there is nothing to judge, so the compatibility stays unknown and
    // sets neither an error nor a warning bit.
    if (bandwidth > 0) {
        store_float(A::pcie_bandwidth_mbps, static_cast<float>(bandwidth));
        store_u64(A::pcie_bandwidth_compatibility,
                  helper_functions::pcie_bandwidth_compatibility(static_cast<float>(bandwidth),
                                                                 static_cast<float>(k_minimum_mbps),
                                                                 static_cast<float>(required)));
    }
    const double watts = helper_functions::milliwatts_to_watts(rec.link.slot_power_mw);
    if (watts > 0)
        store_float(A::pcie_slot_power_watts, static_cast<float>(watts));
}

// Works out the reserve of a format given by its sector size, sector count and index type. The
// format need not be the one on the card: only the geometry and the packets available come from
// the driver. load_format_reserve() calls it with the current format.
qel_result vxm_handle::compute_format_reserve(uint32_t sector_size, uint64_t sector_count, uint64_t index_type, bool,
                                              bool, format_reserve* out, error_record* err)
{
    if (!out)
        return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
    qel_result r = open(err);
    if (r != 0)
        return r;
    auto done = [&](qel_result res) {
        close(nullptr);
        return res;
    };
    zamtrel_ioctl_geometry geo;
    std::memset(&geo, 0, sizeof geo);
    if (uzmc_query_geometry(connection_->fd, 0, &geo) < 0)
        return done(qel_result_from_ok(false, err));
    zamtrel_ioctl_reserve res;
    std::memset(&res, 0, sizeof res);
    if (uzmc_query_reserve(connection_->fd, &res) < 0)
        return done(qel_result_from_ok(false, err));
    const uint64_t avail = rd64(&res, 0);
    out->packets_available = avail;
    // Words of the same record that decode_geometry() reads: 8 is the LEB count, 64 the bytes per
    // LEB, 160 the ECC chunk's data size, and 176, 180 and 184 the thresholds for reduced writes,
    // reserve warning and read-only, in hundredths of a percent.
    const uint32_t N = rd32(&geo, 8) & 0xFFFF, B = rd32(&geo, 64), H = rd32(&geo, 112), D = rd32(&geo, 128);
    const uint32_t K = rd32(&geo, 160), W = rd32(&geo, 176), V = rd32(&geo, 180), R = rd32(&geo, 184);
    const uint32_t M = rd32(&geo, 188);
    // Only kind 1 takes room for an index on the card; any value other than 0 and 2 is treated as
    // that kind.
    const int kind = index_type == 0 ? 0 : index_type == 2 ? 2 : 1;
    // A sector size of 0 falls back on the one the geometry gives. A packet is then one sector
    // plus the fixed addition H.
    const uint32_t S = sector_size != 0 ? sector_size : D;
    const uint32_t u = S + H;
    // Figures the geometry cannot give (a zero chunk or packet size, an
    // index over sectors of size 0, an erase block smaller than its fixed
    // overhead) are unknown, never a quotient by zero or a wrapped count.
    if (K == 0 || u == 0 || (kind == 1 && sector_size == 0))
        return done(qel_fill_error(QEL_ERR_NOT_AVAILABLE, 0, err));
    // One chunk plus 16,584 bytes rounded up to whole chunks: with K = 1024 that is 1 + 17 chunks,
    // 18,432 bytes.
    const uint32_t header = K + K * ((K + 16583u) / K);
    // At least 10,000 bytes, rounded up to whole packets: with u = 544 that is 19 packets, 10,336
    // bytes.
    const uint32_t tail = u * ((u + 9999u) / u);
    // Added in 64 bits so that the sum cannot wrap. An M above 10000 would make the unsigned 10000
    // - M below wrap to a huge number.
    if (uint64_t{header} + tail > B || M > 10000)
        return done(qel_fill_error(QEL_ERR_NOT_AVAILABLE, 0, err));
    // Packets per LEB, less 3. With the figures above and a LEB of 16,777,216 bytes, 16,748,448
    // bytes remain, which hold 30,787 packets and give P = 30,784.
    const int64_t P = static_cast<int64_t>((B - header - tail) / u) - 3;
    const int64_t max_physical = P * static_cast<int64_t>(N);
    // The index takes 8 bytes per sector, rounded up to whole sectors: 1,000 sectors of 512 bytes
    // need 8,000 bytes, so 16 packets.
    const uint64_t index_packets = kind == 1 ? (8 * sector_count + sector_size - 1) / sector_size : 0;
    const uint64_t needed = sector_count + index_packets;
    // M is a share in hundredths of a percent, and two LEBs' worth of packets go off on top. With
    // P = 30,784, 2048 LEBs and M = 1000, the physical maximum of 63,045,632 becomes 56,741,068
    // and then 56,679,500.
    const int64_t mfr = static_cast<int64_t>(uint64_t{10000u - M} * static_cast<uint64_t>(max_physical) / 10000u) - 2 * P;
    // The threshold is the packets needed plus W hundredths of a percent: 1,016 packets with W =
    // 1000 give 1,117. The read-only threshold is made the same way with R.
    const uint64_t reduced = (uint64_t{10000} + W) * needed / 10000u;
    out->packets_max_physical = static_cast<uint64_t>(max_physical);
    out->packets_mfr_required = static_cast<uint64_t>(mfr);
    out->packets_write_reduced_threshold = reduced;
    out->packets_read_only_threshold = (uint64_t{10000} + R) * needed / 10000u;
    // With no room between the manufacturer's reserve and the write-reduced
    // threshold the percentage and its status are unknown.
    const uint64_t span = static_cast<uint64_t>(mfr) - reduced;
    out->reserve_known = span != 0;
    if (out->reserve_known) {
        // Shows where the available packets lie between the write-reduced threshold (0 percent)
        // and the manufacturer's figure (100 percent): with 1,000 and 2,000 as the ends, 1,500
        // available give 50. The difference is taken as signed, so that falling below the
        // threshold gives a negative share, which is then raised to 0.
        float pct = static_cast<float>(static_cast<int64_t>(avail - reduced)) / static_cast<float>(span) * 100.0f;
        if (pct > 100.0f)
            pct = 100.0f;
        if (!(pct >= 0.0f))
            pct = 0.0f;
        out->reserve_pct = pct;
        // Status 2 is an empty reserve, 1 one below the warning threshold V, 0 a sufficient one.
        // With V = 1000 the limit is 10 percent, so 9.9 gives 1 and 10 gives 0.
        // load_current_warnings() reads these numbers.
        out->reserve_status = pct <= 0.0f ? 2 : pct < static_cast<float>(V) / 100.0f ? 1 : 0;
    }
    out->usable_pct = static_cast<float>(rd8(&res, 10));
    // Bit 0 of the flags says whether the percentage beside it means anything; the caller must
    // test it before using usable_pct.
    out->usable_valid = (rd16(&res, 8) & 1) != 0;
    return done(0);
}

qel_result vxm_handle::load_format_reserve(attribute_group g, error_record* err)
{
    // All six have to be available, although just three are passed on. The first that fails ends
    // the load, and its error is recorded for this group.
    for (attribute_id id : {A::sector_count, A::sector_size_bytes_296, A::physical_size_bytes, A::eb_index_type_40,
                            A::ptrim_available_276, A::atomic_writes_available_3}) {
        error_record own{};
        qel_result r = require_attribute(id, &own);
        if (r != 0)
            return store_group_error(g, own, err);
    }
    uint32_t sector = 0;
    uint64_t count = 0, kind = 0;
    get_u32(A::sector_size_bytes_296, &sector);
    get_u64(A::sector_count, &count);
    get_u64(A::eb_index_type_40, &kind);
    format_reserve fr{};
    error_record own{};
    qel_result r = compute_format_reserve(sector, count, kind, false, false, &fr, &own);
    if (r != 0)
        return store_group_error(g, own, err);
    store_u64(A::packets_max_physical, fr.packets_max_physical);
    store_u64(A::packets_mfr_required, fr.packets_mfr_required);
    store_u64(A::packets_write_reduced_threshold, fr.packets_write_reduced_threshold);
    store_u64(A::packets_read_only_threshold, fr.packets_read_only_threshold);
    store_u64(A::packets_available, fr.packets_available);
    // An unknown reserve leaves both attributes absent, and a warning that depends on the status
    // stays clear.
    if (fr.reserve_known) {
        store_float(A::reserve_space_pct, fr.reserve_pct);
        store_u64(A::reserve_status, fr.reserve_status);
    }
    if (fr.usable_valid)
        store_float(A::active_media_pct, fr.usable_pct);
    return store_group_result(g, 0, 0, err);
}

// ---- lifetime extension and the selected LEB ---------------------------------------------------

qel_result vxm_handle::set_u32_attr(attribute_id id, uint32_t value, error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    // The number is not compared with the LEB count here; load_selected_leb_erase_count() answers
    // with the invalid-LEB code when it is out of range.
    if (id == A::selected_leb)
        set_selected_leb(value);
    else
        r = handle_base::set_u32_attr(id, value, err);
    close(nullptr);
    return r;
}

qel_result vxm_handle::set_time_attr(attribute_id id, int64_t value, error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    if (id == A::lifetime_ext_target_date)
        r = set_lifetime_ext_target_date(value, err);
    else
        r = handle_base::set_time_attr(id, value, err);
    close(nullptr);
    return r;
}

// The driver takes the switch and the target date in one record, so a caller changing one of them
// has to supply the other too.
qel_result vxm_handle::send_governor(bool enable, int64_t target_date, error_record* err)
{
    zamtrel_ioctl_governor_set rec{};
    rec.enable = enable ? 1 : 0;
    rec.target_date = static_cast<uint64_t>(target_date);
    // Nested in the caller's open when there is one.
    qel_result r = open(err);
    if (r != 0)
        return r;
    const bool sent = uzmc_set_governor(connection_->fd, &rec) >= 0;
    // Made from errno right after the send, before the close can change it.
    r = qel_result_from_ok(sent, err);
    close(nullptr);
    // After a successful change the cached group 23 is out of date and is dropped, so the next
    // read asks the driver. After a refusal the cached values stay.
    if (sent)
        erase_group_result(23);
    return r;
}

qel_result vxm_handle::set_lifetime_ext_target_date(int64_t date, error_record* err)
{
    qel_result r = require_attribute(A::lifetime_ext_enabled, err);
    if (r != 0)
        return r;
    uint8_t enabled = 0;
    // The attribute can be absent even though its load reported no error; nothing is sent without
    // it.
    if (!get_bool(A::lifetime_ext_enabled, &enabled))
        return qel_fill_error(QEL_ERR_NOT_AVAILABLE, 0, err);
    return send_governor(enabled != 0, date, err);
}

qel_result vxm_handle::set_lifetime_ext_enabled(bool enable, error_record* err)
{
    qel_result r = require_attribute(A::lifetime_ext_target_date, err);
    if (r != 0)
        return r;
    // Switching on and switching off are permitted by separate attributes, and only the one for
    // the wanted direction is asked for.
    const attribute_id allow = enable ? A::lifetime_ext_allow_enable : A::lifetime_ext_allow_disable;
    r = require_attribute(allow, err);
    if (r != 0)
        return r;
    uint8_t allowed = 0;
    int64_t date = 0;
    if (!get_bool(allow, &allowed) || !get_time(A::lifetime_ext_target_date, &date))
        return qel_fill_error(QEL_ERR_NOT_AVAILABLE, 0, err);
    // A card that does not allow the change is refused here, before anything is sent.
    if (!allowed)
        return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_DEVICE, 0, err);
    return send_governor(enable, date, err);
}

}  // namespace qel
