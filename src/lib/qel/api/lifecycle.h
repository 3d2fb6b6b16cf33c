// Library lifecycle: the client access value, internal access, the fini
// callback list. Process-wide state without a lock: qel_init and qel_fini
// run while no other thread uses the library.
#ifndef QEL_API_LIFECYCLE_H
#define QEL_API_LIFECYCLE_H

#include <cstdint>

namespace qel::api {

// Whether the client access value that qel_init stored equals the library's
// internal-access value (a build setting).
bool internal_access_on();

}  // namespace qel::api

// Appends a function to the fini callback list, run by qel_fini after the
// process cleanup list.
void qel_register_fini_callback(void (*callback)());
// Calls every fini callback in registration order, then empties the list;
// callbacks registered meanwhile stay for the next run.
void qel_run_fini_callbacks();

#endif
