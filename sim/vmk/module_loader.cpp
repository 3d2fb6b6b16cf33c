// The host's module loader: opens a module shared object, checks its
// descriptor and namespaces, sets its parameters, creates its module heap and
// runs init_module; unloading runs cleanup_module, waits for the module's
// threads, reports what was left on its heap and closes the object.
#include <vmk/heap.h>
#include <vmk/kthread.h>
#include <vmk/log.h>
#include <vmk/module.h>

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

// Services of other host parts that the loader uses when they are present.
namespace vmk {
// The weak declaration lets the loader link without this service; its address is then null, which
// is why module_unload tests the function before calling it.
bool kthread_wait_module(const void *module_addr, unsigned real_ms) __attribute__((weak));
}  // namespace vmk

namespace vmk {

// A module object belongs to the loader: module_load or module_load_builtin creates it, and
// module_unload deletes it. When a load fails before init has run, the loading function deletes it
// instead.
struct module {
    std::string path;
    void *handle = nullptr;  // null for a builtin module
    const vmk_module_descriptor *desc = nullptr;
    vmk_module_init_fn init = nullptr;
    vmk_module_cleanup_fn cleanup = nullptr;
    vmk_ModuleID id = VMK_INVALID_MODULE_ID;
    vmk_HeapID heap = VMK_INVALID_HEAP_ID;
    // Starts at 0 and is set from the init call; any other value makes module_unload skip the
    // cleanup function.
    int init_result = 0;
    // Stays empty until the names have been registered, so module_unload withdraws just what this
    // module added.
    std::vector<std::string> provided;
    // Parameter values before this load, restored at unload (a builtin
    // module keeps its variables between loads).
    std::vector<std::vector<char>> saved_params;
};

}  // namespace vmk

namespace {

// mu guards the other members. It is not recursive, so no module code and none of the namespace
// functions may be called while it is held.
struct registry {
    std::mutex mu;
    vmk_ModuleID next_id = 1;
    // The pointers do not own the modules; module_unload erases an entry before it deletes the
    // object.
    std::map<vmk_ModuleID, vmk::module *> modules;
    std::set<std::string> namespaces = {
        "com.vmware.vmkapi#v2_0_0_0",    "com.vmware.vmkapi#v2_2_0_0",
        "com.vmware.driverAPI#9.2.0.0",  "com.vmware.driverAPI#9.2.2.0",
        // The outside block-layer module is part of this host.
        "com.zamtrel.vexmar-qel-blk#0",
    };
};

// The registry is allocated once and not deleted, so it can still be used by code that runs while
// static objects are being destroyed at exit.
registry &reg() {
    static registry *r = new registry;
    return *r;
}

// The info block is a run of NUL-terminated strings inside info_len bytes. For example, the bytes
// "a=1", NUL, NUL, "b=2" give two entries, because empty strings are dropped.
std::vector<std::string> split_info(const vmk_module_descriptor *d) {
    std::vector<std::string> out;
    if (!d || !d->info)
        return out;
    size_t i = 0;
    while (i < d->info_len) {
        // The search is bounded by the bytes that remain, so the last string may lack its
        // terminator.
        size_t n = strnlen(d->info + i, d->info_len - i);
        if (n)
            out.emplace_back(d->info + i, n);
        // Steps over the string and its NUL; for an empty string this still advances by one, so
        // the loop ends.
        i += n + 1;
    }
    return out;
}

// Collects the values in file order and keeps repeats, so a key may occur several times. The
// character after the key must be '=', which stops a longer key with the same beginning from
// matching.
std::vector<std::string> info_values(const vmk_module_descriptor *d, const std::string &key) {
    std::vector<std::string> out;
    for (const auto &s : split_info(d))
        if (s.size() > key.size() && s.compare(0, key.size(), key) == 0 && s[key.size()] == '=')
            out.push_back(s.substr(key.size() + 1));
    return out;
}

// The first entry with the name wins, and entries without a name are skipped.
const vmk_module_param *find_param(const vmk_module_param *params, uint32_t count,
                                   const std::string &name) {
    for (uint32_t i = 0; i < count; i++)
        if (params[i].name && name == params[i].name)
            return &params[i];
    return nullptr;
}

// The size of the variable behind a parameter, used to save it before a load. A string counts with
// its whole buffer, not just its current text.
size_t param_bytes(const vmk_module_param &p) {
    return p.type == VMK_PARAM_STRING ? p.max_len : sizeof(int32_t);
}

// Validates one word; on success stores what to write in *value.
bool parse_param(const vmk_module_param *params, uint32_t count, const std::string &word,
                 const vmk_module_param **out, std::string *value, std::string *error) {
    // Without an '=' the position is npos and substr takes the whole word as the name. An unknown
    // name is therefore reported as unknown before the missing value is.
    size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    if (name.empty()) {
        *error = "malformed module parameter '" + word + "' (expected name=value)";
        return false;
    }
    const vmk_module_param *p = find_param(params, count, name);
    if (!p) {
        *error = "unknown module parameter '" + name + "'";
        return false;
    }
    if (eq == std::string::npos) {
        *error = "module parameter '" + name + "' needs a value (" + name + "=VALUE)";
        return false;
    }
    // Only the first '=' splits the word, so "a=b=c" gives the name "a" and the value "b=c".
    std::string v = word.substr(eq + 1);
    if (p->type == VMK_PARAM_INT) {
        const char *s = v.c_str();
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, hexadecimal and octal: "16", "0x10" and "020" all give 16.
        long long n = strtoll(s, &end, 0);
        // The whole text must be consumed, so "12k" is refused, as is an empty value.
        if (v.empty() || end == s || *end != '\0') {
            *error = "module parameter '" + name + "': '" + v + "' is not an integer";
            return false;
        }
        // Two limits are needed: ERANGE catches what overflows long long, the comparisons what
        // fits there but not in 32 bits.
        if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
            *error = "module parameter '" + name + "': " + v + " does not fit a 32-bit integer";
            return false;
        }
        // Both ends of the range are allowed values.
        if (p->has_range && (n < p->min || n > p->max)) {
            *error = "module parameter '" + name + "': " + v + " is out of range " +
                     std::to_string(p->min) + ".." + std::to_string(p->max);
            return false;
        }
        int32_t iv = static_cast<int32_t>(n);
        // The integer travels as its four raw bytes in the host's byte order; module_apply_params
        // copies them straight into the variable.
        value->assign(reinterpret_cast<const char *>(&iv), sizeof iv);
    } else if (p->type == VMK_PARAM_STRING) {
        // One byte is kept for the terminator, so a max_len of 16 takes at most 15 characters. A
        // max_len of 0 has no room even for an empty string.
        if (p->max_len == 0 || v.size() + 1 > p->max_len) {
            *error = "module parameter '" + name + "': value of " + std::to_string(v.size()) +
                     " characters is longer than its limit of " +
                     std::to_string(p->max_len ? p->max_len - 1 : 0);
            return false;
        }
        *value = v;
    } else {
        *error = "module parameter '" + name + "' has an unknown type " + std::to_string(p->type);
        return false;
    }
    *out = p;
    return true;
}

// Reads the variable inside the module as it stands now, so after the parameters are applied it
// gives the user's value or else the module's own default. dflt is used only if there is no such
// integer parameter with an address.
int32_t int_param(const vmk_module_descriptor *d, const char *name, int32_t dflt) {
    const vmk_module_param *p = find_param(d->params, d->param_count, name);
    if (!p || p->type != VMK_PARAM_INT || !p->address)
        return dflt;
    return *static_cast<int32_t *>(p->address);
}

// saved_params runs parallel to the descriptor's parameter table. The addresses point into the
// module, so this must run before its object is closed. The list is emptied afterwards, which
// makes a second call do nothing.
void restore_params(vmk::module *m) {
    const vmk_module_descriptor *d = m->desc;
    for (uint32_t i = 0; i < d->param_count && i < m->saved_params.size(); i++)
        if (d->params[i].address)
            memcpy(d->params[i].address, m->saved_params[i].data(), m->saved_params[i].size());
    m->saved_params.clear();
}

// Everything after the object is open and its entry points are known.
// *consumed tells whether m was already unloaded and freed (a failed init).
vmk::module *finish_load(vmk::module *m, const std::vector<std::string> &params,
                         std::string *error, bool *consumed) {
    *consumed = false;
    // Reports the message and leaves m alone: with *consumed still false, the calling load
    // function frees it.
    auto fail = [&](const std::string &msg) -> vmk::module * {
        if (error)
            *error = msg;
        return nullptr;
    };
    const vmk_module_descriptor *d = m->desc;
    // This check comes first because the steps below rely on the descriptor's fields.
    if (!d || d->magic != VMK_MODULE_DESCRIPTOR_MAGIC || d->version != 1)
        return fail(m->path + ": not a module (bad or missing descriptor)");
    if (!m->init || !m->cleanup)
        return fail(m->path + ": not a module (no init_module or cleanup_module)");
    std::string name = d->name ? d->name : "module";

    // The namespace checks change nothing, so a failure here needs no undoing. The provided names
    // are only registered further down, once the heap exists.
    for (const auto &ns : info_values(d, "nsRequired"))
        if (!vmk::namespace_provided(ns))
            return fail(name + ": required namespace " + ns + " is not provided");
    std::vector<std::string> provides = info_values(d, "nsProvides");
    for (const auto &ns : provides)
        if (vmk::namespace_provided(ns))
            return fail(name + ": namespace " + ns + " is already provided");

    std::string msg;
    // Parameters are applied before the heap is created because heap_initial and heap_max may be
    // among them.
    if (!vmk::module_apply_params(d->params, d->param_count, params, &msg))
        return fail(name + ": " + msg);

    int32_t initial = int_param(d, "heap_initial", 102400);
    int32_t max = int_param(d, "heap_max", 536870912);
    // The signs are checked before the casts, since a negative int32_t would turn into a huge
    // size_t.
    if (initial < 0 || max <= 0 ||
        vmk_HeapCreate(name.c_str(), static_cast<size_t>(initial), static_cast<size_t>(max),
                       &m->heap) != 0) {
        // The parameters are already written at this point, so a builtin module would otherwise
        // keep them for its next load.
        restore_params(m);
        return fail(name + ": cannot create the module heap (heap_initial=" +
                    std::to_string(initial) + ", heap_max=" + std::to_string(max) + ")");
    }

    {
        // The module is registered and its slots are filled before init runs, so that init can
        // already look up its own name and heap by id.
        registry &r = reg();
        std::lock_guard<std::mutex> g(r.mu);
        m->id = r.next_id++;
        r.modules[m->id] = m;
    }
    if (d->id_slot)
        *d->id_slot = m->id;
    if (d->heap_slot)
        *d->heap_slot = m->heap;
    for (const auto &ns : provides)
        vmk::namespace_provide(ns);
    m->provided = provides;

    // Called with the registry unlocked, because init may call functions that take that lock.
    m->init_result = m->init();
    if (m->init_result != 0) {
        // A module whose init failed is removed without its cleanup.
        int rc = m->init_result;
        vmk::module_unload(m);
        *consumed = true;
        return fail(name + ": init_module failed with " + std::to_string(rc));
    }
    return m;
}

}  // namespace

extern "C" const char *vmk_ModuleGetName(vmk_ModuleID id) {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.modules.find(id);
    if (it == r.modules.end() || !it->second->desc)
        return nullptr;
    // The string belongs to the module's descriptor and is valid only while the module stays
    // loaded.
    return it->second->desc->name;
}

extern "C" vmk_HeapID vmk_ModuleGetHeapID(vmk_ModuleID id) {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.modules.find(id);
    return it == r.modules.end() ? VMK_INVALID_HEAP_ID : it->second->heap;
}

namespace vmk {

bool module_apply_params(const vmk_module_param *params, uint32_t count,
                         const std::vector<std::string> &words, std::string *error) {
    std::vector<std::pair<const vmk_module_param *, std::string>> todo;
    for (const auto &w : words) {
        if (w.empty())
            continue;
        const vmk_module_param *p = nullptr;
        std::string value, msg;
        if (!parse_param(params, count, w, &p, &value, &msg)) {
            if (error)
                *error = msg;
            return false;
        }
        todo.emplace_back(p, std::move(value));
    }
    // Nothing is written unless every word is good; a later word wins.
    for (auto &[p, value] : todo) {
        if (p->type == VMK_PARAM_INT) {
            memcpy(p->address, value.data(), sizeof(int32_t));
        } else {
            // Clearing the whole buffer removes the tail of a longer earlier value. It also
            // supplies the terminator, since parse_param left room for one.
            memset(p->address, 0, p->max_len);
            memcpy(p->address, value.data(), value.size());
        }
    }
    return true;
}

module *module_load(const std::string &path, const std::vector<std::string> &params,
                    std::string *error) {
    // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call, and
    // RTLD_LOCAL keeps the module's symbols from resolving references in objects loaded
    // afterwards.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        if (error)
            *error = std::string("cannot load ") + path + ": " + (e ? e : "unknown error");
        return nullptr;
    }
    auto *m = new module;
    m->path = path;
    m->handle = h;
    // A symbol that is absent gives null, which finish_load turns into an error.
    m->desc = static_cast<const vmk_module_descriptor *>(dlsym(h, VMK_MODULE_DESCRIPTOR_SYMBOL));
    m->init = reinterpret_cast<vmk_module_init_fn>(dlsym(h, "init_module"));
    m->cleanup = reinterpret_cast<vmk_module_cleanup_fn>(dlsym(h, "cleanup_module"));
    // The values are saved before finish_load can overwrite them. The magic is tested first
    // because the parameter table of any other descriptor cannot be relied on.
    if (m->desc && m->desc->magic == VMK_MODULE_DESCRIPTOR_MAGIC)
        for (uint32_t i = 0; i < m->desc->param_count; i++) {
            const vmk_module_param &p = m->desc->params[i];
            const char *a = static_cast<const char *>(p.address);
            // A parameter without an address gets an empty entry, which keeps the list's indexes
            // in step with the table.
            m->saved_params.emplace_back(a, a ? a + param_bytes(p) : a);
        }
    bool consumed = false;
    module *ok = finish_load(m, params, error, &consumed);
    // When consumed is set, module_unload has already closed the handle and deleted m.
    if (!ok && !consumed) {
        dlclose(h);
        delete m;
    }
    return ok;
}

// Takes the same path as module_load but without a shared object: the handle stays null, so
// nothing is closed at unload. A null descriptor is accepted here and refused by finish_load.
module *module_load_builtin(const vmk_module_descriptor *descriptor, vmk_module_init_fn init,
                            vmk_module_cleanup_fn cleanup, const std::vector<std::string> &params,
                            std::string *error) {
    auto *m = new module;
    m->path = descriptor && descriptor->name ? descriptor->name : "builtin";
    m->desc = descriptor;
    m->init = init;
    m->cleanup = cleanup;
    if (descriptor && descriptor->magic == VMK_MODULE_DESCRIPTOR_MAGIC)
        for (uint32_t i = 0; i < descriptor->param_count; i++) {
            const vmk_module_param &p = descriptor->params[i];
            const char *a = static_cast<const char *>(p.address);
            m->saved_params.emplace_back(a, a ? a + param_bytes(p) : a);
        }
    bool consumed = false;
    module *ok = finish_load(m, params, error, &consumed);
    if (!ok && !consumed)
        delete m;
    return ok;
}

// Tears down in reverse: module code stops first, then its heap and registrations go, and the
// object is closed last. The pointer is invalid afterwards; a null one gives an empty report.
unload_report module_unload(module *m) {
    unload_report rep;
    if (!m)
        return rep;
    if (m->init_result == 0)
        m->cleanup();
    // The address of init identifies the module whose threads are waited for. After 30000 ms the
    // unload only logs a message and goes on.
    if (kthread_wait_module) {
        const void *addr = reinterpret_cast<const void *>(m->init);
        if (addr && !kthread_wait_module(addr, 30000))
            printk("Module %s: kernel threads still running at unload\n",
                   m->desc && m->desc->name ? m->desc->name : "?");
    }
    // Read after cleanup and the thread wait, so that memory they free does not count as leaked,
    // and before the heap is destroyed.
    heap_stats st = heap_get_stats(m->heap);
    rep.leaked_bytes = st.bytes_in_use;
    rep.leaked_allocations = st.allocations_in_use;
    vmk_HeapDestroy(m->heap);
    m->heap = VMK_INVALID_HEAP_ID;
    for (const auto &ns : m->provided)
        namespace_withdraw(ns);
    {
        registry &r = reg();
        std::lock_guard<std::mutex> g(r.mu);
        r.modules.erase(m->id);
    }
    // The slots and the parameters live in the module's own memory, so they must be written before
    // dlclose unmaps it.
    if (m->desc && m->desc->id_slot)
        *m->desc->id_slot = VMK_INVALID_MODULE_ID;
    if (m->desc && m->desc->heap_slot)
        *m->desc->heap_slot = VMK_INVALID_HEAP_ID;
    if (m->desc)
        restore_params(m);
    if (m->handle)
        dlclose(m->handle);
    delete m;
    return rep;
}

// For example, "mods" and "a1" give "mods/vexmar-qel-a1.so".
std::string module_path(const std::string &dir, const std::string &build) {
    return dir + "/vexmar-qel-" + build + ".so";
}

vmk_ModuleID module_id(const module *m) { return m ? m->id : VMK_INVALID_MODULE_ID; }
int module_init_result(const module *m) { return m ? m->init_result : 0; }
// A builtin module has no handle, so the result for it is null.
void *module_symbol(const module *m, const char *name) {
    return m && m->handle ? dlsym(m->handle, name) : nullptr;
}
const vmk_module_descriptor *module_descriptor(const module *m) { return m ? m->desc : nullptr; }
std::vector<std::string> module_info(const module *m) { return split_info(m ? m->desc : nullptr); }
std::vector<std::string> module_info_values(const module *m, const std::string &key) {
    return info_values(m ? m->desc : nullptr, key);
}

// The names form a set without counts: after providing a name twice, one withdrawal removes it.
void namespace_provide(const std::string &ns) {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.namespaces.insert(ns);
}
void namespace_withdraw(const std::string &ns) {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.namespaces.erase(ns);
}
bool namespace_provided(const std::string &ns) {
    registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.namespaces.count(ns) != 0;
}

}  // namespace vmk
