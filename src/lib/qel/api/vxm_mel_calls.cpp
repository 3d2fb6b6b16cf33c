// The media event log kind's calls.
#include "engines.h"
#include "error_records.h"
#include "handles/vxm_handle.h"
#include "handles/vxm_mel_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

// Builds the tables, finds the log handle and runs `call` on it; code 1
// for a handle of another kind.
template <class F>
qel_result mel_call(qel_handle handle, error_record* err, F&& call)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_mel_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_mel_handle* h = as_vxm_mel_handle(handle);
        return h ? call(*h) : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

// As mel_call, for a call that also names a device: code 1 when the device
// is not a device handle.
template <class F>
qel_result mel_device_call(qel_handle handle, qel_handle device, error_record* err, F&& call)
{
    return mel_call(handle, err, [&](vxm_mel_handle& h) -> qel_result {
        vxm_handle* d = as_vxm_handle(device);
        return d ? call(h, *d) : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

}  // namespace

extern "C" {

QEL_API qel_result qel_vxm_mel_create(qel_handle* out, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_mel_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        if (!out)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
        vxm_mel_handle* h = nullptr;
        qel_result r = vxm_mel_handle::create(&h, err);
        *out = handle_of(h);
        return r;
    });
}

QEL_API qel_result qel_vxm_mel_read_from_xml(qel_handle mel, const char* text, error_record* err)
{
    return mel_call(mel, err, [&](vxm_mel_handle& h) { return h.read_from_xml(text, err); });
}

QEL_API qel_result qel_vxm_mel_read_from_vxm(qel_handle mel, qel_handle device, error_record* err)
{
    return mel_device_call(mel, device, err, [&](vxm_mel_handle& h, vxm_handle& d) { return h.read_from_vxm(&d, err); });
}

QEL_API qel_result qel_vxm_mel_write_to_xml(qel_handle mel, char** text, error_record* err)
{
    return mel_call(mel, err, [&](vxm_mel_handle& h) -> qel_result {
        char* dummy = nullptr;
        return h.write_to_xml(text ? text : &dummy, err);
    });
}

QEL_API qel_result qel_vxm_mel_write_to_vxm(qel_handle mel, qel_handle device, error_record* err)
{
    return mel_device_call(mel, device, err, [&](vxm_mel_handle& h, vxm_handle& d) { return h.write_to_vxm(&d, err); });
}

}  // extern "C"
