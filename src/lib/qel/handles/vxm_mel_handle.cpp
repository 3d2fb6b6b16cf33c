// The media event log handle.
#include "vxm_mel_handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tinyxml2.h>

#include "qel_kinds.h"
#include "vxm_handle.h"
#include "zmc.h"
#include "zmc_cmd.h"
#include "zmc_mel.h"
#include "zmc_mel_client.h"

namespace qel {
namespace {

char* copy_text(const char* text)
{
    size_t n = std::strlen(text) + 1;
    char* c = static_cast<char*>(std::malloc(n));
    if (c != nullptr)
        std::memcpy(c, text, n);
    return c;
}

}  // namespace

vxm_mel_handle::~vxm_mel_handle()
{
    release_buffers();
}

qel_result vxm_mel_handle::create(vxm_mel_handle** out, error_record* err)
{
    *out = new (std::nothrow) vxm_mel_handle();
    return *out ? 0 : qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
}

qel_result vxm_mel_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_mel_attribute_group(id, group, err);
}

qel_result vxm_mel_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    switch (id) {
    case attr::ignore_incompatibility:
        ignore_incompatibility_ = value != 0;
        return 0;
    case attr::persist_to_device:
        persist_to_device_ = value != 0;
        return 0;
    case attr::pretty_print:
        pretty_print_ = value != 0;
        return 0;
    default:
        return handle_base::set_bool_attr(id, value, err);
    }
}

void vxm_mel_handle::release_buffers()
{
    std::free(xml_text_);
    xml_text_ = nullptr;
    xml_valid_ = false;
    uzmc_mel_free_log(binary_log_);
    binary_log_ = nullptr;
    binary_bytes_ = 0;
    binary_valid_ = false;
}

qel_result vxm_mel_handle::read_from_xml(const char* text, error_record* err)
{
    release_buffers();
    if (text != nullptr) {
        xml_text_ = copy_text(text);
        if (xml_text_ == nullptr)
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    xml_valid_ = true;
    return 0;
}

qel_result vxm_mel_handle::read_from_vxm(vxm_handle* device, error_record* err)
{
    release_buffers();
    qel_result r = device->open(err);
    if (r != 0)
        return r;
    size_t bytes = 0;
    void* log = uzmc_mel_get_log(device->connection()->fd, &bytes);
    int e = errno;
    device->close(nullptr);
    if (log == nullptr)
        return qel_errno_to_result(e ? e : EIO, err);
    binary_log_ = log;
    binary_bytes_ = bytes;
    binary_valid_ = true;
    return 0;
}

qel_result vxm_mel_handle::write_to_xml(char** out, error_record* err)
{
    if (xml_valid_) {
        *out = xml_text_;
        return 0;
    }
    *out = nullptr;
    if (!binary_valid_)
        return QEL_ERR_INVALID_INPUT;
    tinyxml2::XMLDocument doc;
    errno = 0;
    if (uzmc_mel_parse_log(&doc, binary_log_, binary_bytes_) != 0) {
        // A log that does not convert whole is no log: the part built
        // before the failing entity is never handed out.
        int e = errno;
        return qel_errno_to_result(e ? e : EINVAL, err);
    }
    tinyxml2::XMLPrinter printer(nullptr, !pretty_print_);
    doc.Print(&printer);
    char* text = copy_text(printer.CStr());
    if (text == nullptr)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    xml_text_ = text;
    xml_valid_ = true;
    *out = xml_text_;
    return 0;
}

qel_result vxm_mel_handle::write_to_vxm(vxm_handle* device, error_record* err)
{
    // An empty log replays nothing: resetting the map for it would only
    // wipe the card's retirement history.
    if (!xml_valid_ || xml_text_ == nullptr)
        return QEL_ERR_INVALID_INPUT;
    qel_result r = device->lock_channel(err);
    if (r != 0)
        return r;
    const int fd = device->connection()->fd;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* log = nullptr;
    if (doc.Parse(xml_text_) == tinyxml2::XML_SUCCESS)
        log = uzmc_mel_find_root(MEL_ROOT_NAME, &doc);
    // The whole text is checked before anything is sent: a text that does
    // not parse, has no log element or holds a malformed event changes
    // nothing on the card.
    if (log == nullptr || uzmc_mel_playback_records(log, nullptr, nullptr) != 0) {
        device->unlock_channel(nullptr);
        return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
    }
    if (!ignore_incompatibility_ && uzmc_mel_compatability_check(fd, log) != 0) {
        device->unlock_channel(nullptr);
        return qel_fill_error(QEL_ERR_MEL_INCOMPATIBLE, 0, err);
    }
    // Even a log taken as compatible must fit the card whole: the driver
    // refuses an event past its LEBs or chips only once the map is reset.
    if (uzmc_mel_check_fits_card(fd, log) != 0) {
        device->unlock_channel(nullptr);
        return qel_fill_error(QEL_ERR_MEL_INCOMPATIBLE, 0, err);
    }
    uzmc_set_playback_flag(1);
    bool ok = uzmc_leb_map_reset_and_hold(fd) == 0 && uzmc_mel_playback_events(fd, log) == 0;
    if (ok && persist_to_device_)
        ok = uzmc_leb_map_release(device->channel()) == 0;
    uzmc_set_playback_flag(0);
    device->unlock_channel(nullptr);
    return ok ? 0 : qel_fill_error(QEL_ERR_EB_MAP_TRANSFER_FAILED, 0, err);
}

vxm_mel_handle* as_vxm_mel_handle(void* handle)
{
    return dynamic_cast<vxm_mel_handle*>(object_from_handle(handle));
}

}  // namespace qel
