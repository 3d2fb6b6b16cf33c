// The module's identity with the host: the id the host's module loader gave
// it (set before init_module runs) and its module heap.
#ifndef KZMT_MODULE_H
#define KZMT_MODULE_H

#include <vmk/heap.h>
#include <vmk/module.h>

// Id of this module, VMK_INVALID_MODULE_ID before the loader registered it.
vmk_ModuleID kzmt_module_id(void);
// The module heap the loader created for this module (from heap_initial and
// heap_max); VMK_INVALID_HEAP_ID when there is none.
vmk_HeapID kzmt_module_heap(void);

// 1 in the SCSI builds of the module, 0 in the block build.
int kzmt_module_is_scsi_build(void);

// The module's descriptor, read by the host's loader (defined per build).
extern "C" const vmk_module_descriptor vmk_module_desc;

// Module entry points (exported).
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

#endif
