// Fuzz target: a firmware archive file. It is opened, listed, its header
// read, and every part kind of the first sections' part numbers looked up,
// versioned and read.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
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
    kpx_list(&archive);
    kpx_info info;
    kpx_read_info(&archive, &info);

    std::vector<std::string> part_numbers = {"ABC123-01"};
    for (ssize_t i = 0; i < archive.info->size && part_numbers.size() < 5; ++i) {
        if (archive.info->key[i] != nullptr && archive.info->val[i] == nullptr)
            part_numbers.push_back(archive.info->key[i]);
    }
    for (const std::string& pn : part_numbers) {
        for (uint32_t kind = 0; kind <= KPX_PART_KINDS; ++kind) {
            kpx_version v;
            kpx_part_version(&archive, pn.c_str(), &v, kind);
            kpx_part part;
            if (kpx_open(&archive, &part, pn.c_str(), kind) == 0) {
                // The whole image was read: touch its last byte.
                if (part.size > 0 && part.image[part.size - 1] == 0x5A)
                    part.optrom ^= 1;
                kpx_close(&part);
            }
        }
    }
    kpx_fini(&archive);
    return 0;
}
