// The module's information strings, namespaces and descriptor for the host's
// loader, one set per build of the module.
#include <vmk/heap.h>
#include <vmk/module.h>

#include "kzmt_config.h"
#include "kzmt_export.h"
#include "kzmt_module.h"

#if defined(ZMT_BUILD_SCSI_V2_0)
#define ZMT_NS_INFO                                    \
    "nsRequired=com.vmware.vmkapi#v2_0_0_0\0"          \
    "nsRequired=com.vmware.driverAPI#9.2.0.0\0"        \
    "nsProvides=com.zamtrel.scsi-vexmar-qel#9.2.0.0\0"
#elif defined(ZMT_BUILD_SCSI_V2_2)
#define ZMT_NS_INFO                                    \
    "nsRequired=com.vmware.vmkapi#v2_2_0_0\0"          \
    "nsRequired=com.vmware.driverAPI#9.2.2.0\0"        \
    "nsProvides=com.zamtrel.scsi-vexmar-qel#9.2.2.0\0"
#elif defined(ZMT_BUILD_BLOCK)
#define ZMT_NS_INFO                                    \
    "nsRequired=com.vmware.vmkapi#v2_0_0_0\0"          \
    "nsRequired=com.vmware.driverAPI#9.2.0.0\0"        \
    "nsRequired=com.zamtrel.vexmar-qel-blk#0\0"        \
    "nsProvides=com.zamtrel.block-vexmar-qel#3.2.8.1350\0"
#else
#error "one of ZMT_BUILD_SCSI_V2_0, ZMT_BUILD_SCSI_V2_2, ZMT_BUILD_BLOCK must be defined"
#endif

// "param_<name>:int|string" and "param_desc_<name>=<text>" for each module
// parameter, in table order and then the four extra parameters.
#define ZMT_PINFO_INT_0(var, desc)
#define ZMT_PINFO_INT_1(var, desc) "param_" #var ":int\0param_desc_" #var "=" desc "\0"
#define ZMT_PINFO_STR_0(var, desc)
#define ZMT_PINFO_STR_1(var, desc) "param_" #var ":string\0param_desc_" #var "=" desc "\0"
#define ZMT_PINFO_INT(NAME, var, def, min, max, ro, is_param, desc) ZMT_PINFO_INT_##is_param(var, desc)
#define ZMT_PINFO_STR(NAME, var, is_param, desc) ZMT_PINFO_STR_##is_param(var, desc)
#define ZMT_PINFO_DESC_0(var, desc)
#define ZMT_PINFO_DESC_1(var, desc) "param_desc_" #var "=" desc "\0"
#define ZMT_PINFO_EXTRA(var, def, min, max, has_range, has_desc, desc) \
    "param_" #var ":int\0" ZMT_PINFO_DESC_##has_desc(var, desc)

static const char zmt_module_info[] =
    ZMT_CONFIG_TABLE(ZMT_PINFO_INT, ZMT_PINFO_STR)
    ZMT_EXTRA_PARAMS(ZMT_PINFO_EXTRA)
    "version=Version 3.2.8.1350, Build: 472560, Interface: 9.2 Built on: May  8 2014\0"
    "license=proprietary\0"
    ZMT_NS_INFO;

int kzmt_module_is_scsi_build(void) {
#if defined(ZMT_BUILD_BLOCK)
    return 0;
#else
    return 1;
#endif
}

static vmk_ModuleID zmt_module_id = VMK_INVALID_MODULE_ID;
static vmk_HeapID zmt_module_heap = VMK_INVALID_HEAP_ID;

extern "C" __attribute__((visibility("default"))) const vmk_module_descriptor
    vmk_module_desc = {
        VMK_MODULE_DESCRIPTOR_MAGIC,
        1,
        "vexmar-qel",
        zmt_module_info,
        sizeof zmt_module_info,
        zmt_module_params,
        ZMT_MODULE_PARAM_COUNT,
        &zmt_module_id,
        &zmt_module_heap,
};

vmk_ModuleID kzmt_module_id(void) { return zmt_module_id; }

vmk_HeapID kzmt_module_heap(void) { return zmt_module_heap; }
