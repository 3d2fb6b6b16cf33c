// The module parameters: their variables (each starts at its default) and
// the records through which the host's loader sets them.
#include <vmk/module.h>

#include "kzmt_config.h"

#define ZMT_DEFINE_INT(NAME, var, def, ...) int var = def;
#define ZMT_DEFINE_STR(NAME, var, ...) char var[ZMT_PARAM_STRING_LEN];
#define ZMT_DEFINE_EXTRA(var, def, ...) int var = def;
ZMT_CONFIG_TABLE(ZMT_DEFINE_INT, ZMT_DEFINE_STR)
ZMT_EXTRA_PARAMS(ZMT_DEFINE_EXTRA)

// Records only for the rows that are module parameters (is_module_param 1).
#define ZMT_PREC_INT_0(var, min, max)
#define ZMT_PREC_INT_1(var, min, max) {#var, VMK_PARAM_INT, &var, 0, 0, 1, min, max},
#define ZMT_PREC_STR_0(var)
#define ZMT_PREC_STR_1(var) {#var, VMK_PARAM_STRING, var, ZMT_PARAM_STRING_LEN, 0, 0, 0, 0},
#define ZMT_PREC_INT(NAME, var, def, min, max, ro, is_param, desc) ZMT_PREC_INT_##is_param(var, min, max)
#define ZMT_PREC_STR(NAME, var, is_param, desc) ZMT_PREC_STR_##is_param(var)
#define ZMT_PREC_EXTRA(var, def, min, max, has_range, has_desc, desc) \
    {#var, VMK_PARAM_INT, &var, 0, 0, has_range, min, max},

const vmk_module_param zmt_module_params[] = {
    ZMT_CONFIG_TABLE(ZMT_PREC_INT, ZMT_PREC_STR)
    ZMT_EXTRA_PARAMS(ZMT_PREC_EXTRA)
};

// Every record is filled: 41 bound rows and the four extra parameters.
static_assert(sizeof(zmt_module_params) / sizeof(zmt_module_params[0]) == ZMT_MODULE_PARAM_COUNT);
