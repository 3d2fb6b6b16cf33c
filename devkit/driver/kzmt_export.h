// Marks a driver function as exported to other modules. The module is built
// with hidden visibility and a linker version script (vexmar-qel.map); only
// the module entry points and the platform wrappers offered to the caching
// product's module carry this mark.
#ifndef KZMT_EXPORT_H
#define KZMT_EXPORT_H

#define KZMT_EXPORT extern "C" __attribute__((visibility("default")))

#endif
