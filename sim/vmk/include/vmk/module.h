// The host's module loader: a driver module is a shared object that declares
// itself through one descriptor (symbol VMK_MODULE_DESCRIPTOR_SYMBOL) with its
// information strings and its parameter records. The loader registers the
// module, sets its parameters from "name=value" words, creates its module
// heap from the parameters "heap_initial" and "heap_max", and calls
// init_module; unloading calls cleanup_module, checks the heap for leaks and
// closes the object.
#ifndef VMK_MODULE_H
#define VMK_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int vmk_ModuleID;
#define VMK_INVALID_MODULE_ID (-1)

// Parameter types, in the host's numbering.
#define VMK_PARAM_INT 1
#define VMK_PARAM_STRING 13

// One module parameter record. The first five fields are the host's format;
// the range is the loader's check of integer values (has_range 0: any 32-bit
// signed value).
struct vmk_module_param {
    const char *name;
    uint32_t type;      // VMK_PARAM_INT or VMK_PARAM_STRING
    void *address;      // int32_t* or char[max_len]
    uint32_t max_len;   // buffer size of a string (NUL included); 0 for an integer
    uint32_t zero;
    uint32_t has_range;
    int32_t min;
    int32_t max;
};

#define VMK_MODULE_DESCRIPTOR_MAGIC 0x766d6b4du  // "vmkM"
#define VMK_MODULE_DESCRIPTOR_SYMBOL "vmk_module_desc"

// What a module tells the loader about itself.
struct vmk_module_descriptor {
    uint32_t magic;               // VMK_MODULE_DESCRIPTOR_MAGIC
    uint32_t version;             // 1
    const char *name;             // "vexmar-qel"
    const char *info;             // NUL-separated "key=value" / "param_x:int" strings
    size_t info_len;              // bytes of info, the last NUL included
    const struct vmk_module_param *params;
    uint32_t param_count;
    vmk_ModuleID *id_slot;        // receives the module id before init_module runs
    struct vmk_heap **heap_slot;  // receives the module heap (vmk_HeapID) before init_module
};

// Entry points every module has.
typedef int (*vmk_module_init_fn)(void);
typedef void (*vmk_module_cleanup_fn)(void);

// Name of a registered module, or null.
const char *vmk_ModuleGetName(vmk_ModuleID id);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace vmk {

struct module;

// Outcome of an unload: what the module left on its heap.
struct unload_report {
    uint64_t leaked_bytes = 0;
    uint64_t leaked_allocations = 0;
};

// Loads the module shared object at path (dlopen RTLD_NOW | RTLD_LOCAL) with
// parameters as "name=value" words. Returns null and a message in *error when
// the object cannot be opened, is not a module, a parameter is unknown,
// malformed or out of range, a required namespace is missing, the heap cannot
// be created, or init_module fails (the module is then unloaded again).
module *module_load(const std::string &path, const std::vector<std::string> &params,
                    std::string *error);

// The same for a driver linked into the calling program.
module *module_load_builtin(const vmk_module_descriptor *descriptor, vmk_module_init_fn init,
                            vmk_module_cleanup_fn cleanup,
                            const std::vector<std::string> &params, std::string *error);

// Runs cleanup_module, destroys the module heap (reporting what was left on
// it, also in the host log), and closes the object.
unload_report module_unload(module *m);

// Path of a build of the driver module: "<dir>/vexmar-qel-<build>.so", with
// build one of "scsi-v2_0_0_0", "scsi-v2_2_0_0", "block".
std::string module_path(const std::string &dir, const std::string &build);

vmk_ModuleID module_id(const module *m);
int module_init_result(const module *m);
// Address of an exported symbol of a loaded shared object, or null.
void *module_symbol(const module *m, const char *name);
const vmk_module_descriptor *module_descriptor(const module *m);
// The module information strings of the module, in order.
std::vector<std::string> module_info(const module *m);
// Values of one information key ("nsRequired", "version", ...), in order.
std::vector<std::string> module_info_values(const module *m, const std::string &key);

// Parses and applies "name=value" words to a parameter table without loading
// anything (what module_load does first). Returns false with a message.
bool module_apply_params(const vmk_module_param *params, uint32_t count,
                         const std::vector<std::string> &words, std::string *error);

// Namespaces the host provides; a module's "nsRequired" must be among them
// and its "nsProvides" are added while it is loaded. The host's own
// interfaces are provided from the start.
void namespace_provide(const std::string &ns);
void namespace_withdraw(const std::string &ns);
bool namespace_provided(const std::string &ns);

}  // namespace vmk
#endif

#endif
