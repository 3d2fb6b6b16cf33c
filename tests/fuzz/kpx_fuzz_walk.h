// What the archive fuzz targets do with an archive that opened: the
// listing, the header, and every part kind (one past the last included) of
// a fixed part number and the first section names, looked up, versioned
// and read whole. Closes the archive.
#ifndef TESTS_FUZZ_KPX_FUZZ_WALK_H
#define TESTS_FUZZ_KPX_FUZZ_WALK_H

#include <string>
#include <vector>

#include "handles/update/kpx.h"

namespace fuzz {

inline void kpx_walk(kpx_archive* archive)
{
    kpx_list(archive);
    kpx_info info;
    kpx_read_info(archive, &info);
    std::vector<std::string> part_numbers = {"ABC123-01"};
    const dictionary* d = archive->info;
    for (ssize_t i = 0; i < d->size && part_numbers.size() < 5; ++i) {
        if (d->key[i] != nullptr && d->val[i] == nullptr)
            part_numbers.push_back(d->key[i]);
    }
    for (const std::string& pn : part_numbers) {
        for (uint32_t kind = 0; kind <= KPX_PART_KINDS; ++kind) {
            kpx_version v;
            kpx_part_version(archive, pn.c_str(), &v, kind);
            kpx_part part;
            if (kpx_open(archive, &part, pn.c_str(), kind) == 0) {
                // The whole image was read: touch its last byte.
                if (part.size > 0 && part.image[part.size - 1] == 0x5A)
                    part.optrom ^= 1;
                kpx_close(&part);
            }
        }
    }
    kpx_fini(archive);
}

}  // namespace fuzz

#endif
