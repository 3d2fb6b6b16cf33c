// The adapter kind's creator, the NAND module kinds' iterations and the
// register-window kinds' creators and iteration (none of which find or make
// anything here).
#include "engines.h"
#include "error_records.h"
#include "handles/adapter_handle.h"
#include "kind_calls.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

// A creation of the register-window path: *out is null, code 15.
template <class H>
qel_result csr_create(qel_handle* out, error_record* err, bool (*build)())
{
    // Cleared first, so that details of an earlier call cannot be taken for this one's.
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        // The kind's tables must exist before H::create runs; failing to build them is reported as
        // out of memory and ends the call there.
        if (!build())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        H* made = nullptr;
        const qel_result r = H::create(&made, err);
        // The result of create never reaches the caller as a handle: *out becomes null whatever r
        // is, and the code alone tells the outcome.
        if (out)
            *out = nullptr;
        return r;
    });
}

// An iteration that keeps a handle of its class in the cursor and drops
// (without destroying) anything else; a null cursor finds nothing.
template <class H, class F>
bool interface_iterate(qel_handle* cursor, error_record* err, bool (*build)(), F&& step)
{
    zero_record(err);
    return guarded(err, false, [&]() -> bool {
        // On this path the cursor is not written, so the caller still holds the handle it passed
        // in.
        if (!build()) {
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
        // The step gets the address of this local and may replace or clear it.
        H* current = cursor ? as_kind<H>(*cursor) : nullptr;
        const bool found = step(&current);
        // Written back whether or not something was found, so a step that clears its handle also
        // ends the caller's cursor with null.
        if (cursor)
            *cursor = current ? handle_of(current) : nullptr;
        return found;
    });
}

}  // namespace

extern "C" {

QEL_API qel_result qel_adapter_create(qel_handle device, qel_handle* out, error_record* err)
{
    // The lambda carries the device to adapter_handle::create, which csr_create could not do, as
    // it passes only the result slot and the error record.
    return create_call<adapter_handle>(out, err, qel_adapter_build_tables, [&](adapter_handle** made) {
        return adapter_handle::create(made, err, device);
    });
}

QEL_API bool qel_nand_module_iterate(qel_handle, qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return interface_iterate<nand_module_handle>(cursor, err, qel_nand_module_build_tables,
                                                 [&](nand_module_handle** h) {
                                                     // Whether the previous handle is destroyed is left
                                                     // to the kind's own iterate; the first argument of
                                                     // the call is ignored.
                                                     return nand_module_handle::iterate(h, destroy_previous, err);
                                                 });
}

QEL_API bool qel_csr_nand_module_iterate(qel_handle, qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return interface_iterate<csr_nand_module_handle>(
        cursor, err, qel_csr_nand_module_build_tables,
        [&](csr_nand_module_handle** h) { return csr_nand_module_handle::iterate(h, destroy_previous, err); });
}

QEL_API qel_result qel_csr_adapter_create(qel_handle, qel_handle* out, error_record* err)
{
    return csr_create<csr_adapter_handle>(out, err, qel_csr_adapter_build_tables);
}

// Takes no parent handle, unlike the module iterations; the cursor is handled in the same way.
QEL_API bool qel_csr_vxm_iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return interface_iterate<csr_vxm_handle>(cursor, err, qel_csr_vxm_build_tables, [&](csr_vxm_handle** h) {
        return csr_vxm_handle::iterate(h, destroy_previous, err);
    });
}

QEL_API qel_result qel_csr_vxm_create_by_copy(qel_handle, qel_handle* out, error_record* err)
{
    // The handle to copy from is unnamed and never examined, so its kind or validity has no effect
    // on the result.
    return csr_create<csr_vxm_handle>(out, err, qel_csr_vxm_build_tables);
}

QEL_API qel_result qel_csr_vxm_create_by_pci_addr(uint16_t, uint8_t, uint8_t, uint8_t, qel_handle* out,
                                                  error_record* err)
{
    // The four address parts are ignored, so every address gives the same outcome.
    return csr_create<csr_vxm_handle>(out, err, qel_csr_vxm_build_tables);
}

QEL_API qel_result qel_csr_vxm_create_by_pci_addr_str(const char*, qel_handle* out, error_record* err)
{
    // The string is never read, so a null or malformed one is treated like any other.
    return csr_create<csr_vxm_handle>(out, err, qel_csr_vxm_build_tables);
}

}  // extern "C"
