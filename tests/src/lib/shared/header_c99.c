/* Compiled as strict C99 (-pedantic-errors): the public header is C. The
 * functions report the record layout as C sees it. */
#include <stddef.h>

#include "qel/qel.h"

unsigned long qel_c99_record_size(void);
unsigned long qel_c99_message_offset(void);
int qel_c99_uses_prototypes(void);

unsigned long qel_c99_record_size(void)
{
    return (unsigned long)sizeof(error_record);
}

unsigned long qel_c99_message_offset(void)
{
    return (unsigned long)offsetof(error_record, message);
}

/* Every kind of declaration the header holds, taken as C function pointers. */
int qel_c99_uses_prototypes(void)
{
    qel_result (*init)(uint32_t, error_record*) = qel_init;
    uint8_t (*byte_getter)(qel_handle, error_record*) = qel_pci_bus;
    bool (*has_test)(qel_handle, error_record*) = qel_has_has_adapter;
    qel_result (*setter)(qel_handle, int64_t, error_record*) = qel_set_lifetime_ext_target_date;
    qel_result (*text_setter)(qel_handle, const char*, error_record*) =
        qel_vsu_factory_set_persistent_uid;
    int (*compare)(qel_handle, qel_handle) = qel_compare_vxm;
    qel_result (*formatted)(qel_result, error_record*, ...) = qel_set_errorf;
    return init != NULL && byte_getter != NULL && has_test != NULL && setter != NULL &&
           text_setter != NULL && compare != NULL && formatted != NULL &&
           QEL_ERR_API_VERSION_MISMATCH == 29;
}
