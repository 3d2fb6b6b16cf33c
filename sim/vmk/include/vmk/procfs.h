// The host's proc files: a module publishes the nodes of its info tree by
// dotted path ("zamtrel.zmt.zmta.data_device") and registers one renderer
// for them; the host mirrors each as a file under <root>/proc/ (dots become
// directories), written soon after it is published and rewritten when its
// rendering changes (looked at every second), and removed when it is
// unpublished. The mirror runs only once the host turns it on, and only a
// simulated host's own root (not "/") gets files.
//
// publish and unpublish only record the path: they take no lock of the
// module's and may be called with the module's own locks held. The renderer
// is called from the host's mirror thread with no host lock held; setting a
// new renderer (null at the module's exit) returns once no call of the old
// one is in progress.
#ifndef VMK_PROCFS_H
#define VMK_PROCFS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Renders the node at path into buf (at most size bytes): the length of the
// whole rendering (more than size: called again with room for it), or a
// negative errno when there is no such node.
typedef long (*vmk_proc_render_fn)(const char *path, char *buf, size_t size);

void vmk_proc_set_renderer(vmk_proc_render_fn fn);
void vmk_proc_publish(const char *path);
void vmk_proc_unpublish(const char *path);

#ifdef __cplusplus
}

#include <string>

namespace vmk {
// Turns the mirror on (zmt-sim) or off (the default: nothing is rendered).
void proc_enable(bool on);
// The file of a dotted path under the system root.
std::string proc_file(const std::string &path);
// Renders every published node now and writes what changed (tests).
void proc_refresh();
}  // namespace vmk
#endif

#endif
