// Fuzz target: the INFO text of a firmware archive. It is loaded, and the
// header, the listing (without a zip, so no rows) and part lookups by the
// first section names run over the dictionary.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "handles/update/kpx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdio();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As kpx_init hands it over: the member's bytes and a terminator.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0)
        std::memcpy(text.get(), data, size);
    text[size] = '\0';
    dictionary* d = ini_load_buffer(text.get(), size);
    if (d == nullptr)
        return 0;
    kpx_archive archive{d, nullptr};
    kpx_info info;
    kpx_read_info(&archive, &info);
    kpx_list(&archive);
    std::vector<std::string> part_numbers = {"ABC123-01"};
    for (ssize_t i = 0; i < d->size && part_numbers.size() < 5; ++i) {
        if (d->key[i] != nullptr && d->val[i] == nullptr)
            part_numbers.push_back(std::string(d->key[i]) + "X");
    }
    for (const std::string& pn : part_numbers) {
        for (uint32_t kind = 0; kind < KPX_PART_KINDS; ++kind) {
            kpx_part part{};
            kpx_find_part(&archive, &part, pn.c_str(), kind);
        }
    }
    kpx_fini(&archive);
    return 0;
}
