// Fuzz target: firmware archives built from the input, so that the INFO
// text and the members (names, bytes, damage) are mutated directly and the
// part reads run on archives whose zip structure is sound.
//
// Input: the INFO text up to the first NUL, then members, each a name up to
// a NUL, a flags byte (bits 0-1: 0 sound, 1 wrong CRC, 2 shorter than
// declared; bit 2: stored), a length byte and that many data bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/kpx_fuzz_walk.h"
#include "handles/update/kpx.h"
#include "src/lib/handles/update/kpx_fixture.h"

namespace {

fuzz::memory_file* g_file;

std::vector<kpx_test::member> parse(const uint8_t* data, size_t size)
{
    std::vector<kpx_test::member> members;
    size_t p = 0;
    auto text = [&]() {
        std::string s;
        while (p < size && data[p] != 0)
            s.push_back(static_cast<char>(data[p++]));
        ++p;
        return s;
    };
    members.push_back({"INFO", text()});
    while (p < size && members.size() < 16) {
        kpx_test::member m;
        m.name = text();
        if (p + 2 > size || m.name.empty())
            break;
        uint8_t flags = data[p];
        size_t n = data[p + 1];
        p += 2;
        if (p + n > size)
            n = size - p;
        m.data.assign(reinterpret_cast<const char*>(data + p), n);
        p += n;
        m.harm = (flags & 3) == 1 ? kpx_test::damage::bad_crc
                 : (flags & 3) == 2 ? kpx_test::damage::short_data
                                    : kpx_test::damage::none;
        m.deflate = (flags & 4) == 0;
        members.push_back(m);
    }
    return members;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdio();
    g_file = new fuzz::memory_file;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = g_file->hold(nullptr, 0);
    if (path == nullptr || !kpx_test::write_zip(path, parse(data, size)))
        return 0;
    kpx_archive archive{};
    if (kpx_init(&archive, path) != 0)
        return 0;
    fuzz::kpx_walk(&archive);
    return 0;
}
