// Driver command client.
#include "zmc_cmd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "helper_functions.h"
#include "zmc_mel.h"
#include "shell/shell.h"

namespace {

// Issues control-device commands through uzmc_ioctl and unpacks their replies. The macro-generated
// wrappers hand the caller's record over as it stands, while the routines written out below build
// or partly fill one. Reply values reach the caller's pointers under conditions that differ by
// routine: some after a result of exactly 0, others whatever the result. Routines that take a
// zmc_channel use the descriptor of its record, and some also send its channel number. The last
// few routines issue no command; among them are the accessors of two process-wide values.
constexpr char kNoVersionInfo[] = "No version info provided";

// Shared by the whole process and reached through the setter and getter near the end; the commands
// in this unit do not read it.
uint32_t g_playback_flag = 0;
// Holds the pointer, not a copy of the text, so the caller's string must stay alive and unchanged
// for as long as the label may be read.
const char* g_progress_label = nullptr;

// Follows channel and record without a NULL check; both must be set before a channel routine is
// called.
int channel_fd(const zmc_channel* ch) { return ch->record->fd; }

// The command gets the address of the by-value parameter, so anything written back into the word
// lands in this local copy and is dropped. Commands whose reply matters use their own variable
// instead, as uzmc_query_attach_state does.
int send_u32(int fd, uint32_t cmd, uint32_t value) { return uzmc_ioctl(fd, cmd, &value); }

}  // namespace

// Nothing is cleared or preset here: the caller must fill the input fields, and any field the
// driver does not write keeps its old content. For records followed by data, the caller must also
// provide that room behind the record.
#define ZMC_RECORD_WRAPPER(name, cmd, type) \
    int name(int fd, type* rec) { return uzmc_ioctl(fd, cmd, rec); }

// The name, the command and the record type must match in each row; the compiler checks the type
// against the prototype, but not against the command code.
ZMC_RECORD_WRAPPER(uzmc_query_led_state, ZAMTREL_IOCTL_QUERY_LED_STATE, zamtrel_ioctl_led_state)
ZMC_RECORD_WRAPPER(uzmc_query_reserve, ZAMTREL_IOCTL_QUERY_RESERVE, zamtrel_ioctl_reserve)
ZMC_RECORD_WRAPPER(uzmc_get_append_leb, ZAMTREL_IOCTL_GET_APPEND_LEB, uint16_t)
ZMC_RECORD_WRAPPER(uzmc_reserved_6a, ZAMTREL_IOCTL_RESERVED_6A, uint16_t)
ZMC_RECORD_WRAPPER(uzmc_pps_client_id, ZAMTREL_IOCTL_PPS_CLIENT_ID, zamtrel_ioctl_pps_client)
ZMC_RECORD_WRAPPER(uzmc_pps_query, ZAMTREL_IOCTL_PPS_QUERY, zamtrel_ioctl_pps_query)
ZMC_RECORD_WRAPPER(uzmc_pps_delete_value, ZAMTREL_IOCTL_PPS_DELETE_VALUE, zamtrel_ioctl_pps_key)
ZMC_RECORD_WRAPPER(uzmc_pps_set_value, ZAMTREL_IOCTL_PPS_SET_VALUE, zamtrel_ioctl_pps_key)
ZMC_RECORD_WRAPPER(uzmc_pps_get_value, ZAMTREL_IOCTL_PPS_GET_VALUE, zamtrel_ioctl_pps_key)
ZMC_RECORD_WRAPPER(uzmc_pps_find_next, ZAMTREL_IOCTL_PPS_FIND_NEXT, zamtrel_ioctl_pps_find)
ZMC_RECORD_WRAPPER(uzmc_pps_find_first, ZAMTREL_IOCTL_PPS_FIND_FIRST, zamtrel_ioctl_pps_find)
ZMC_RECORD_WRAPPER(uzmc_pps_format, ZAMTREL_IOCTL_PPS_FORMAT, zamtrel_ioctl_pps_format)
ZMC_RECORD_WRAPPER(uzmc_query_firmware_version, ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION, zamtrel_ioctl_firmware_version)
ZMC_RECORD_WRAPPER(uzmc_query_api_version, ZAMTREL_IOCTL_GET_API_VERSION, zamtrel_ioctl_api_version)
ZMC_RECORD_WRAPPER(uzmc_query_smp_version, ZAMTREL_IOCTL_QUERY_SMP_VERSION, zamtrel_ioctl_smp_version)
ZMC_RECORD_WRAPPER(uzmc_query_mid_locators, ZAMTREL_IOCTL_QUERY_MID_LOCATORS, zamtrel_ioctl_mid_locators)
ZMC_RECORD_WRAPPER(uzmc_query_timestamps, ZAMTREL_IOCTL_QUERY_TIMESTAMPS, zamtrel_ioctl_timestamps)
ZMC_RECORD_WRAPPER(uzmc_reserved_8e, ZAMTREL_IOCTL_RESERVED_8E, zamtrel_ioctl_reserved_8e)
ZMC_RECORD_WRAPPER(uzmc_query_read_counts, ZAMTREL_IOCTL_QUERY_READ_COUNTS, zamtrel_ioctl_leb_counters)
ZMC_RECORD_WRAPPER(uzmc_set_erase_count, ZAMTREL_IOCTL_SET_ERASE_COUNT, zamtrel_ioctl_set_erase_count)
ZMC_RECORD_WRAPPER(uzmc_query_erase_counts, ZAMTREL_IOCTL_QUERY_ERASE_COUNTS, zamtrel_ioctl_leb_counters)
ZMC_RECORD_WRAPPER(uzmc_set_governor, ZAMTREL_IOCTL_SET_GOVERNOR, zamtrel_ioctl_governor_set)
ZMC_RECORD_WRAPPER(uzmc_query_governor, ZAMTREL_IOCTL_QUERY_GOVERNOR, zamtrel_ioctl_governor)
ZMC_RECORD_WRAPPER(uzmc_query_groomer, ZAMTREL_IOCTL_QUERY_GROOMER, zamtrel_ioctl_groomer)
ZMC_RECORD_WRAPPER(uzmc_set_history_data, ZAMTREL_IOCTL_SET_HISTORY_DATA, zamtrel_ioctl_history_data)
ZMC_RECORD_WRAPPER(uzmc_get_history_data, ZAMTREL_IOCTL_GET_HISTORY_DATA, zamtrel_ioctl_history_data)
ZMC_RECORD_WRAPPER(uzmc_query_history, ZAMTREL_IOCTL_QUERY_HISTORY, zamtrel_ioctl_history)
ZMC_RECORD_WRAPPER(uzmc_sysmon_setpoint, ZAMTREL_IOCTL_SYSMON_SETPOINT, zamtrel_ioctl_setpoint)
ZMC_RECORD_WRAPPER(uzmc_query_statistics, ZAMTREL_IOCTL_QUERY_STATISTICS, zamtrel_ioctl_statistics)
ZMC_RECORD_WRAPPER(uzmc_reserved_w_fc, ZAMTREL_IOCTL_RESERVED_W_FC, zamtrel_ioctl_reserved_w)
ZMC_RECORD_WRAPPER(uzmc_reserved_w_fb, ZAMTREL_IOCTL_RESERVED_W_FB, zamtrel_ioctl_reserved_w)
ZMC_RECORD_WRAPPER(uzmc_set_reduced_write, ZAMTREL_IOCTL_SET_REDUCED_WRITE, zamtrel_ioctl_reduced_write)
ZMC_RECORD_WRAPPER(uzmc_query_write_throttling, ZAMTREL_IOCTL_QUERY_WRITE_THROTTLING, zamtrel_ioctl_write_throttling)
ZMC_RECORD_WRAPPER(uzmc_query_bar, ZAMTREL_IOCTL_QUERY_BAR, zamtrel_ioctl_bar)
ZMC_RECORD_WRAPPER(uzmc_query_sensors, ZAMTREL_IOCTL_QUERY_SENSORS, zamtrel_ioctl_sensors)
ZMC_RECORD_WRAPPER(uzmc_query_pcie_errors, ZAMTREL_IOCTL_QUERY_PCIE_ERRORS, zamtrel_ioctl_pcie_errors)
ZMC_RECORD_WRAPPER(uzmc_query_pcie_link, ZAMTREL_IOCTL_QUERY_PCIE_LINK, zamtrel_ioctl_pcie_link)
ZMC_RECORD_WRAPPER(uzmc_query_pci_id, ZAMTREL_IOCTL_QUERY_PCI_ID, zamtrel_ioctl_pci_id)
ZMC_RECORD_WRAPPER(uzmc_query_sysmon, ZAMTREL_IOCTL_QUERY_SYSMON, zamtrel_ioctl_sysmon)
ZMC_RECORD_WRAPPER(uzmc_query_nand_id, ZAMTREL_IOCTL_QUERY_NAND_ID, zamtrel_ioctl_nand_id)
ZMC_RECORD_WRAPPER(uzmc_query_device_info_raw, ZAMTREL_IOCTL_QUERY_DEVICE_INFO, zamtrel_ioctl_device_info)
ZMC_RECORD_WRAPPER(uzmc_query_mid, ZAMTREL_IOCTL_QUERY_MID, zamtrel_ioctl_mid)
ZMC_RECORD_WRAPPER(uzmc_identify, ZAMTREL_IOCTL_IDENTIFY, zamtrel_ioctl_identify)
ZMC_RECORD_WRAPPER(uzmc_query_firmware_archive, ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE, zamtrel_ioctl_firmware_archive)
ZMC_RECORD_WRAPPER(uzmc_query_unactivated_firmware, ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE, zamtrel_ioctl_unactivated_firmware)
ZMC_RECORD_WRAPPER(uzmc_vsu_query, ZAMTREL_IOCTL_VSU_QUERY, zamtrel_ioctl_vsu_query)
ZMC_RECORD_WRAPPER(uzmc_vsu_iterate, ZAMTREL_IOCTL_VSU_ITERATE, zamtrel_ioctl_vsu_iterate)
ZMC_RECORD_WRAPPER(uzmc_vsu_query_usage, ZAMTREL_IOCTL_VSU_QUERY_USAGE, zamtrel_ioctl_vsu_usage)
ZMC_RECORD_WRAPPER(uzmc_vsu_erase, ZAMTREL_IOCTL_VSU_ERASE, zamtrel_ioctl_vsu_id)
ZMC_RECORD_WRAPPER(uzmc_vsu_delete, ZAMTREL_IOCTL_VSU_DELETE, zamtrel_ioctl_vsu_id)
ZMC_RECORD_WRAPPER(uzmc_vsu_create, ZAMTREL_IOCTL_VSU_CREATE, zamtrel_ioctl_vsu_create)
ZMC_RECORD_WRAPPER(uzmc_query_format_info, ZAMTREL_IOCTL_QUERY_FORMAT_INFO, zamtrel_ioctl_format_info)
ZMC_RECORD_WRAPPER(uzmc_format_defaults, ZAMTREL_IOCTL_FORMAT_DEFAULTS, zamtrel_ioctl_format_defaults)
ZMC_RECORD_WRAPPER(uzmc_query_nv_flags, ZAMTREL_IOCTL_QUERY_NV_FLAGS, zamtrel_ioctl_nv_flags)
ZMC_RECORD_WRAPPER(uzmc_format, ZAMTREL_IOCTL_FORMAT, zamtrel_ioctl_format)

#undef ZMC_RECORD_WRAPPER

int uzmc_beacon_off(int fd)
{
    zamtrel_ioctl_beacon b{ZMT_BEACON_OFF, 0};
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_BEACON, &b);
}

int uzmc_beacon_on(int fd)
{
    zamtrel_ioctl_beacon b{ZMT_BEACON_ON, 0};
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_BEACON, &b);
}

// The reply comes back in the op word that carried the request, so b must be a variable of its own
// rather than a constant record.
int uzmc_beacon_query(int fd, uint8_t* state)
{
    zamtrel_ioctl_beacon b{ZMT_BEACON_QUERY, 0};
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_BEACON, &b);
    // A positive result is passed on but leaves *state alone, just as a failure does. The answer
    // is the low byte of the word: an op of 0x0102 would give 0x02.
    if (r == 0 && state != nullptr)
        *state = static_cast<uint8_t>(b.op & 0xffu);
    return r;
}

// The answer comes from the reply's good field, not from the command's result, so a positive
// result is not mistaken for a count.
int uzmc_count_good_lebs(int fd, uint32_t channel, uint16_t first_leb, uint32_t count)
{
    // Value-initialised so that the reply field and any field not set below go out as zero.
    zamtrel_ioctl_leb_count rec{};
    rec.channel = channel;
    rec.first_leb = first_leb;
    rec.count = count;
    if (uzmc_ioctl(fd, ZAMTREL_IOCTL_COUNT_GOOD_LEBS, &rec) < 0)
        return -1;
    return static_cast<int>(rec.good);
}

// Takes both the descriptor and the channel number from the handle, so the two cannot be
// mismatched by the caller.
int uzmc_channel_count_good_lebs(zmc_channel* channel, uint16_t first_leb, uint32_t count)
{
    return uzmc_count_good_lebs(channel_fd(channel), channel->channel, first_leb, count);
}

int uzmc_set_leb_map_hold(int fd, bool hold)
{
    return send_u32(fd, ZAMTREL_IOCTL_SET_LEB_MAP_HOLD, hold ? 1u : 0u);
}

// Sends the same command as uzmc_set_leb_map_hold(fd, false). The channel contributes its
// descriptor alone; its number is not part of the request, so the release is not limited to that
// channel by anything sent here.
int uzmc_leb_map_release(zmc_channel* channel)
{
    return send_u32(channel_fd(channel), ZAMTREL_IOCTL_SET_LEB_MAP_HOLD, 0u);
}

int uzmc_query_leb_info(int fd, uint32_t channel, uint16_t leb, zamtrel_ioctl_leb_info* rec)
{
    // Clears the whole record before the two inputs are set, so stale content from an earlier
    // query cannot pass for a reply. The clear must come first or it would wipe the inputs.
    std::memset(rec, 0, sizeof(*rec));
    rec->channel = channel;
    rec->leb = leb;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_LEB_INFO, rec);
}

int uzmc_channel_leb_state_clear(zmc_channel* channel, uint16_t leb, bool* clear)
{
    zamtrel_ioctl_leb_info rec;
    int r = uzmc_query_leb_info(channel_fd(channel), channel->channel, leb, &rec);
    // *clear becomes true for a state of 0 and false for any other state. With a nonzero result it
    // keeps its old value, so callers must test the result before using it.
    if (r == 0 && clear != nullptr)
        *clear = rec.state == 0;
    return r;
}

int uzmc_mel_event_pad_retire(int fd, const char* tool, const char* reason, uint16_t leb,
                              const uint16_t pad_values[ZMT_MEL_PAD_VALUES], const zmt_mel_event_info* info,
                              uint8_t injected)
{
    zamtrel_ioctl_mel_event ev;
    // Must run before the copies below, which lay the pad values and texts over the record it
    // prepares. Whatever is not overwritten, such as the pad values when pad_values is NULL, goes
    // out as this call leaves it.
    uzmc_mel_record_init(&ev, ZMT_MEL_EVENT_PAD_RETIRE, leb, info, injected);
    if (pad_values != nullptr)
        std::memcpy(ev.u.pad_values, pad_values, sizeof(ev.u.pad_values));
    // Fixed-width text fields: a text of the full width carries no terminator.
    if (tool != nullptr)
        std::memcpy(ev.tool, tool, strnlen(tool, sizeof(ev.tool)));
    // strnlen stops at the field's width, so a longer reason is cut rather than spilling into the
    // next field. A shorter one copies just its characters: "worn" copies 4 bytes and leaves the
    // rest of the field as the initialisation set it.
    if (reason != nullptr)
        std::memcpy(ev.reason, reason, strnlen(reason, sizeof(ev.reason)));
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT, &ev);
}

// Turns a bitmap of pads into the per-pad value array that uzmc_mel_event_pad_retire expects, then
// sends the event through it on the channel's descriptor.
int uzmc_channel_mel_event_pad_retire(zmc_channel* channel, const char* tool, const char* reason,
                                      uint16_t leb, const uint32_t pad_bits[15],
                                      const zmt_mel_event_info* info, uint8_t injected)
{
    uint16_t values[ZMT_MEL_PAD_VALUES];
    // Pad n is bit n % 32 of word n / 32. For n = 37 that is bit 5 of word 1: when set, values[37]
    // holds the LEB number, otherwise 0xFFFF. The 15 words cover 480 pads, so ZMT_MEL_PAD_VALUES
    // must not exceed that.
    for (unsigned n = 0; n < ZMT_MEL_PAD_VALUES; ++n)
        values[n] = ((pad_bits[n / 32] >> (n % 32)) & 1u) ? leb : 0xFFFFu;
    return uzmc_mel_event_pad_retire(channel_fd(channel), tool, reason, leb, values, info, injected);
}

// *leb is written even when the command fails, and is then 0 unless the driver copied something
// back. A zero alone does not tell failure from LEB 0; the result does.
int uzmc_retire_append_leb(int fd, uint16_t* leb)
{
    uint16_t v = 0;
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_RETIRE_APPEND_LEB, &v);
    if (leb != nullptr)
        *leb = v;
    return r;
}

// The command reads the LEB through the address of the parameter, a 16-bit word, which is why
// send_u32 with its 32-bit word is not used.
int uzmc_retire_leb(int fd, uint16_t leb) { return uzmc_ioctl(fd, ZAMTREL_IOCTL_RETIRE_LEB, &leb); }

// The channel supplies the descriptor alone. Its number is not copied into the record, so the
// caller must have filled in whatever the request needs.
int uzmc_set_pad_mask(zmc_channel* channel, zamtrel_ioctl_pad_mask* rec)
{
    return uzmc_ioctl(channel_fd(channel), ZAMTREL_IOCTL_SET_PAD_MASK, rec);
}

int uzmc_query_pad_mask(zmc_channel* channel, zamtrel_ioctl_pad_mask* rec)
{
    return uzmc_ioctl(channel_fd(channel), ZAMTREL_IOCTL_QUERY_PAD_MASK, rec);
}

// Sends the channel number as a single word, as do the two access routines that follow.
int uzmc_reset_channel(zmc_channel* channel)
{
    return send_u32(channel_fd(channel), ZAMTREL_IOCTL_RESET_CHANNEL, channel->channel);
}

// The matching end call has to be given the same channel, since the number sent is the one link
// between the two requests.
int uzmc_ll_access_begin(zmc_channel* channel)
{
    return send_u32(channel_fd(channel), ZAMTREL_IOCTL_LL_ACCESS_BEGIN, channel->channel);
}

int uzmc_ll_access_end(zmc_channel* channel)
{
    return send_u32(channel_fd(channel), ZAMTREL_IOCTL_LL_ACCESS_END, channel->channel);
}

// Commands without an argument pass a null pointer, unlike those that send a word of 0, such as
// uzmc_reload_mid.
int uzmc_reserved_60(int fd) { return uzmc_ioctl(fd, ZAMTREL_IOCTL_RESERVED_60, nullptr); }

int uzmc_reserved_09(int fd, uint32_t value) { return send_u32(fd, ZAMTREL_IOCTL_RESERVED_09, value); }

// Sets two fields and leaves the rest of the caller's record as it was, so the caller must clear
// it first if old content matters.
int uzmc_reserved_70(int fd, uint32_t a, uint32_t b, zamtrel_ioctl_reserved_70* rec)
{
    rec->a = a;
    rec->b = b;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_RESERVED_70, rec);
}

int uzmc_invalidate_leb_map(int fd) { return uzmc_ioctl(fd, ZAMTREL_IOCTL_INVALIDATE_LEB_MAP, nullptr); }
int uzmc_write_leb_map(int fd) { return uzmc_ioctl(fd, ZAMTREL_IOCTL_WRITE_LEB_MAP, nullptr); }
int uzmc_dump_registers(int fd, uint32_t flags) { return send_u32(fd, ZAMTREL_IOCTL_DUMP_REGISTERS, flags); }
int uzmc_sensor_command(int fd, uint32_t flags) { return send_u32(fd, ZAMTREL_IOCTL_SENSOR_COMMAND, flags); }
int uzmc_reload_mid(int fd) { return send_u32(fd, ZAMTREL_IOCTL_RELOAD_MID, 0u); }
// The two routines below are this one with the flag word fixed at 0 and at 1.
int uzmc_attach(int fd, uint32_t flags) { return send_u32(fd, ZAMTREL_IOCTL_ATTACH, flags); }
int uzmc_attach_default(int fd) { return uzmc_attach(fd, 0u); }
int uzmc_attach_flag1(int fd) { return uzmc_attach(fd, 1u); }

// Reads a full word but hands on its low byte: 0x0000000A gives 0x0A. *state is written after a
// result of 0 and otherwise left alone.
int uzmc_query_attach_state(int fd, uint8_t* state)
{
    uint32_t v = 0;
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_ATTACH_STATE, &v);
    if (r == 0 && state != nullptr)
        *state = static_cast<uint8_t>(v & 0xffu);
    return r;
}

int uzmc_detach(int fd) { return send_u32(fd, ZAMTREL_IOCTL_DETACH, 0u); }

// Release, acquire, query and clear share one command; the first word of the record selects the
// operation. The process number matters to the caller in acquire and query and is sent as 0
// elsewhere.
int uzmc_ioctl_lock_release(int fd)
{
    zamtrel_ioctl_lock l{ZMT_LOCK_RELEASE, 0};
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_LOCK, &l);
}

// The owner is the number the caller passes; it is not taken from the calling process here.
int uzmc_ioctl_lock_acquire(int fd, uint32_t pid)
{
    zamtrel_ioctl_lock l{ZMT_LOCK_ACQUIRE, pid};
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_LOCK, &l);
}

// Because *pid is stored whatever the result, a 0 can come from a failed query as well as from the
// driver. Check the result before reading it as an answer.
int uzmc_ioctl_lock_query(int fd, uint32_t* pid)
{
    zamtrel_ioctl_lock l{ZMT_LOCK_QUERY, 0};
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_LOCK, &l);
    if (pid != nullptr)
        *pid = l.pid;  // 0 when the command copied nothing back
    return r;
}

int uzmc_ioctl_lock_clear(int fd)
{
    zamtrel_ioctl_lock l{ZMT_LOCK_CLEAR, 0};
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_LOCK, &l);
}

// The record is cleared first and the channel set afterwards, so on failure the caller finds zeros
// rather than old data wherever the driver wrote nothing. uzmc_query_geometry works the same way.
int uzmc_query_device_state(int fd, uint32_t channel, zamtrel_ioctl_device_state* rec)
{
    std::memset(rec, 0, sizeof(*rec));
    rec->channel = channel;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_DEVICE_STATE, rec);
}

int uzmc_query_geometry(int fd, uint32_t channel, zamtrel_ioctl_geometry* rec)
{
    std::memset(rec, 0, sizeof(*rec));
    rec->channel = channel;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_GEOMETRY, rec);
}

// The count is set to 0 before the command, so a caller that loops over channels after a failure
// finds none unless the driver wrote a number. count must not be NULL.
int uzmc_get_channel_count(int fd, uint32_t* count)
{
    *count = 0;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_CHANNEL_COUNT, count);
}

// Sets the first word alone; the other fields go to the driver as the caller left them.
// uzmc_query_mid_area, by contrast, starts from a zeroed record.
int uzmc_query_device_info(int fd, uint32_t first_word, zamtrel_ioctl_device_info* rec)
{
    rec->word0 = first_word;
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_DEVICE_INFO, rec);
}

int uzmc_query_mid_area(int fd, uint8_t area[160])
{
    // Allocated on the heap without exceptions, so a shortage of memory comes back as -1 with
    // ENOMEM in errno, like a failed command.
    zamtrel_ioctl_device_info* rec = new (std::nothrow) zamtrel_ioctl_device_info{};
    if (rec == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_DEVICE_INFO, rec);
    // Copied whatever the result: after a failure the area holds the zeros of the fresh record
    // unless the driver wrote to it. The area must have room for sizeof(rec->board) bytes, and the
    // copy must precede the delete.
    std::memcpy(area, &rec->board, sizeof(rec->board));
    delete rec;
    return r;
}

// The middle argument does not reach the driver; the record goes out as the caller filled it.
int uzmc_query_leb_layout(int fd, uint32_t ignored, zamtrel_ioctl_leb_layout* rec)
{
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, rec);
}

// Copies the locator into a zeroed record that is freed again before returning, so the caller
// keeps ownership of its locator and sees nothing of the reply.
int uzmc_erase_mid(int fd, const zmt_mid_locator* locator)
{
    zamtrel_ioctl_mid* rec = new (std::nothrow) zamtrel_ioctl_mid{};
    if (rec == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    rec->locator = *locator;
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_ERASE_MID, rec);
    delete rec;
    return r;
}

// Clears the record before asking, so after a failure the other fields are zero unless the driver
// wrote to them.
int uzmc_get_driver_version(int fd, zamtrel_ioctl_driver_version* rec)
{
    std::memset(rec, 0, sizeof(*rec));
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_DRIVER_VERSION, rec);
    if (r >= 0)
        return r;
    // Copies at most one byte less than the field holds, leaving its last byte, cleared above, as
    // the terminator. Every negative result is then reported as -1.
    std::strncpy(rec->build_string, kNoVersionInfo, sizeof(rec->build_string) - 1);
    return -1;
}

// When the device cannot be opened, rec is not touched at all: the substitute build text appears
// only if the open succeeded and the command failed.
int uzmc_get_driver_version_by_name(const char* path, zamtrel_ioctl_driver_version* rec)
{
    int fd = shell_dev_open(path);
    if (fd < 0)
        return -1;
    int r = uzmc_get_driver_version(fd, rec);
    // Closing the device may change errno, so the command's error is kept across it and put back
    // for the caller.
    int e = errno;
    shell_dev_close(fd);
    errno = e;
    return r;
}

// A NULL buffer or a size of 0 is refused before any command is sent, and errno is left as it was.
int uzmc_get_build_string(int fd, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return -1;
    std::memset(buffer, 0, size);
    zamtrel_ioctl_build_string bs{};
    if (uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_BUILD_STRING, &bs) >= 0) {
        // The reply may fill the whole field without a terminator; this one keeps strncpy below
        // from reading past it.
        bs.text[sizeof(bs.text) - 1] = '\0';
        // With a size of 1, size - 2 would wrap round to a huge length, so the copy is skipped and
        // the buffer holds just a terminator. With a size of 10, at most 8 characters are copied.
        if (size >= 2)
            std::strncpy(buffer, bs.text, size - 2);
        buffer[size - 1] = '\0';
        return 0;
    }
    // The substitute text may use one character more than a real one: a size of 10 gives the 9
    // characters "No versio".
    std::strncpy(buffer, kNoVersionInfo, size - 1);
    buffer[size - 1] = '\0';
    return -1;
}

int uzmc_query_write_regulation(int fd, zmc_regulation_group groups[4])
{
    zamtrel_ioctl_write_regulation rec{};
    // Any nonzero result, positive ones included, is returned with groups untouched.
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_WRITE_REGULATION, &rec);
    if (r != 0)
        return r;
    for (unsigned i = 0; i < 4; ++i) {
        // The division is done in double and narrowed afterwards: a word of 12500 becomes 12.5.
        // The level below is taken from the raw word, not from this rounded value.
        groups[i].average = static_cast<float>(rec.group[i].average / 1000.0);
        groups[i].count = rec.group[i].count;
        groups[i].first = rec.group[i].first;
        groups[i].second = rec.group[i].second;
        groups[i].level = write_reg_level_bucket(rec.group[i].average);
    }
    return 0;
}

void uzmc_set_playback_flag(uint32_t flag) { g_playback_flag = flag; }
uint32_t uzmc_playback_flag() { return g_playback_flag; }
void uzmc_set_progress_label(const char* label) { g_progress_label = label; }
const char* uzmc_progress_label() { return g_progress_label; }
// The buffer must come from the malloc family, not from new; NULL is accepted and does nothing.
void uzmc_mel_free_log(void* buffer) { std::free(buffer); }

// Asking for '\0' is true even when text is NULL. For any other character a NULL text counts as
// not containing it, and strchr is not called.
bool str_has_char(const char* text, char c)
{
    if (c == '\0')
        return true;
    return text != nullptr && std::strchr(text, c) != nullptr;
}

// Returns the negated code directly and leaves errno alone, so callers must take the error from
// the result.
int uzmc_unsupported() { return -EINVAL; }
int uzmc_noop_ok() { return 0; }
void uzmc_noop() {}
