// Error records, message templates and message providers.
//
// Domain 0 holds the library's own codes 0 to 100 with fixed templates;
// other code ranges are answered by up to 20 registered providers. The
// provider registry is process-wide and unlocked: providers are registered
// before other threads use the library.
#ifndef QEL_API_ERROR_RECORDS_H
#define QEL_API_ERROR_RECORDS_H

#include <cstdint>

#include "handles/qel_types.h"
#include "qel/qel.h"

namespace qel::api {

constexpr uint32_t message_template_count = 101;
extern const char* const message_templates[message_template_count];
constexpr unsigned provider_slot_count = 20;
inline constexpr const char unrecognized_error_text[] = "Unrecognized internal error.";

// Result values are built and taken apart with qel_make_result,
// qel_result_code and qel_result_domain (handles/qel_types.h), shared with
// the handle classes.

// Zeroes all 1032 bytes of a record when one is given.
void zero_record(error_record* err);

// A template with every " '%s'" and then every " %s" removed (searching from
// the start again after each removal), cut to fit a record's message.
void strip_placeholders(const char* tmpl, char* out, unsigned out_size);

// Forgets every registered provider (for tests).
void reset_message_providers();

}  // namespace qel::api

extern "C" {
// The template of a code pair: the fixed table for domain 0 codes up to 100,
// else the provider with the greatest base not above the value, else
// "Unrecognized internal error.". Never NULL.
const char* qel_error_message(qel_result value);
// When err is given: code, domain and the template with its text
// placeholders removed. Returns {code, domain}.
qel_result qel_fill_error(uint32_t code, uint32_t domain, error_record* err);
// When err is given: code, domain and the template formatted with the
// further arguments (printf rules), cut to the message field.
qel_result qel_fill_errorf(uint32_t code, uint32_t domain, error_record* err, ...);
// With dst: copies src (a NULL src zeroes dst) and returns the copied pair.
// Without dst: the pair of src, or 0 without src.
qel_result qel_copy_error(error_record* dst, const error_record* src);
}

#endif
