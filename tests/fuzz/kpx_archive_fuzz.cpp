// Fuzz target: a firmware archive file. It is opened, listed, its header
// read, and every part kind of the first sections' part numbers looked up,
// versioned and read.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/kpx_fuzz_walk.h"
#include "handles/update/kpx.h"

namespace {
fuzz::memory_file* g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdio();
    g_file = new fuzz::memory_file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = g_file->hold(data, size);
    if (path == nullptr)
        return 0;
    kpx_archive archive{};
    if (kpx_init(&archive, path) != 0)
        return 0;
    fuzz::kpx_walk(&archive);
    return 0;
}
