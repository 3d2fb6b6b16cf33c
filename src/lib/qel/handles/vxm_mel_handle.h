// The media event log handle (kind 14, "vxm_mel"): holds one card's media
// event log, filled from a device (the driver's binary log) or from XML
// text, and emptied into XML text or played back into a device. It belongs
// to no device; every transfer names the device handle it works on.
//
// Its three flags (ignore_incompatibility, persist_to_device, pretty_print)
// are fields, set only through set_bool_attr; its group loader loads
// nothing. Not locked: one thread uses a handle at a time.
#ifndef QEL_HANDLES_VXM_MEL_HANDLE_H
#define QEL_HANDLES_VXM_MEL_HANDLE_H

#include <cstddef>

#include "handle.h"

namespace qel {

class vxm_handle;

class vxm_mel_handle final : public handle_base {
public:
    ~vxm_mel_handle() override;
    static qel_result create(vxm_mel_handle** out, error_record* err);

    qel_handle_kind kind() const override { return QEL_KIND_VXM_MEL; }
    const char* type_name() const override { return "vxm_mel"; }
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    // Holds a copy of the text (NULL: an empty log) in place of what was held.
    qel_result read_from_xml(const char* text, error_record* err);
    // Holds the device's binary log in place of what was held; the device
    // handle is opened for the read and closed again.
    qel_result read_from_vxm(vxm_handle* device, error_record* err);
    // The held text, or the held binary log converted and kept as text:
    // code 36 with nothing held (record untouched), the errno mapping of a
    // log that does not convert (nothing kept), code 6 for memory.
    qel_result write_to_xml(char** out, error_record* err);
    // Plays the held text back into the device under its channel lock;
    // the whole text is checked before the device's map is touched.
    qel_result write_to_vxm(vxm_handle* device, error_record* err);
    void release_buffers();

    bool pretty_print() const { return pretty_print_; }
    bool persist_to_device() const { return persist_to_device_; }
    bool ignore_incompatibility() const { return ignore_incompatibility_; }

private:
    vxm_mel_handle() = default;

    char* xml_text_ = nullptr;
    bool xml_valid_ = false;
    void* binary_log_ = nullptr;
    size_t binary_bytes_ = 0;
    bool binary_valid_ = false;
    bool pretty_print_ = false;
    bool persist_to_device_ = true;
    bool ignore_incompatibility_ = false;
};

vxm_mel_handle* as_vxm_mel_handle(void* handle);

}  // namespace qel

#endif
