// The entry point of zmt-status, apart from main so that tests can run it
// with entry points of their own.
#ifndef ZMT_STATUS_STATUS_MAIN_H
#define ZMT_STATUS_STATUS_MAIN_H

#include <cstddef>

#include "inventory.h"

namespace zmt {

// The control device of a block device node "/dev/zmt<x>": 0 and the path
// in out, -22 for another path, -5 when its data_device node is unreadable.
int zmt_block_to_control_device(const char* path, char* out, size_t size);

int status_main(int argc, char** argv, const status_entry_points& calls);

}  // namespace zmt

#endif
