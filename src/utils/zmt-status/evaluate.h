// Field evaluation: every value the report prints is first turned into a
// text and stored in the slot of its field index.
//
// A slot is absent (no value and no unavailable text asked for), or holds
// the text. An evaluation runs one error record through all its library
// calls, so an unavailable field's reason is the message its failed
// presence test left there.
#ifndef ZMT_STATUS_EVALUATE_H
#define ZMT_STATUS_EVALUATE_H

#include <optional>
#include <string>
#include <vector>

#include "field_tables.h"

namespace zmt {

using field_slots = std::vector<std::optional<std::string>>;

struct evaluation {
    bool show_unavailable = false;
    bool with_reason = false;
    const uint64_t* only_field = nullptr;  // evaluate this index alone
};

// Host, cluster and VSU handles are read as they are; adapter and device
// handles are opened first (a failed open writes no slot) and closed after.
void evaluate_host_fields(qel_handle h, field_slots& slots, const evaluation& how);
void evaluate_cluster_fields(qel_handle h, field_slots& slots, const evaluation& how);
void evaluate_adapter_fields(qel_handle h, field_slots& slots, const evaluation& how);
void evaluate_vxm_fields(qel_handle h, field_slots& slots, const evaluation& how);
void evaluate_vsu_fields(qel_handle h, field_slots& slots, const evaluation& how);

// The text of one value by its field's rules (for tests and the report).
std::string value_text(const field_def& f, qel_handle h, error_record* err);

}  // namespace zmt

#endif
