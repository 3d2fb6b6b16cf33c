// The ECC engine's chunk layout on the data path. With CSR_ECC_MODE 4 every
// chunk of D data bytes goes to the media followed by E check bytes (D and E
// from the engine's bit counts, register 0x1104, each rounded up to 8 bytes);
// in any other mode (3 bypass, 0 raw media) data goes to the media as it is.
//
// The check bytes are a digest of the chunk; the read side drops them.
// Correcting and reporting bit errors belongs to the ECC engine's own model.
#include "model.h"

#include <algorithm>

namespace card::detail {
namespace {

u32 round8(u32 v) { return (v + 7) & ~7u; }

}  // namespace

bool Model::ecc_on() const { return win[win::kEccMode / 4] == 4; }

u32 Model::ecc_data_chunk() const
{
    u32 bits = win[win::kEccBits / 4] & 0xFFFF;
    return round8((bits + 7) / 8);
}

u32 Model::ecc_check_bytes() const
{
    u32 w = win[win::kEccBits / 4];
    u32 cw = w >> 16, data = w & 0xFFFF;
    return cw > data ? round8((cw - data + 7) / 8) : 0;
}

u32 Model::data_bytes_of_raw(u32 raw) const
{
    if (!ecc_on()) return raw;
    u32 d = ecc_data_chunk(), r = d + ecc_check_bytes();
    return d ? raw / r * d : raw;
}

std::vector<u8> Model::ecc_encode(const std::vector<u8> &data, u32 raw_total) const
{
    std::vector<u8> raw(raw_total, 0xFF);
    if (!ecc_on()) {
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), raw_total), raw.begin());
        return raw;
    }
    u32 d = ecc_data_chunk(), e = ecc_check_bytes();
    std::size_t in = 0, out = 0;
    while (in + d <= data.size() && out + d + e <= raw_total) {
        u64 h = 0xcbf29ce484222325ull;  // FNV-1a over the chunk
        for (u32 i = 0; i < d; ++i) {
            raw[out + i] = data[in + i];
            h = (h ^ data[in + i]) * 0x100000001b3ull;
        }
        for (u32 i = 0; i < e; ++i) raw[out + d + i] = static_cast<u8>((h >> (8 * (i % 8))) ^ i);
        in += d;
        out += d + e;
    }
    return raw;
}

std::vector<u8> Model::ecc_strip(const std::vector<u8> &raw) const
{
    if (!ecc_on()) return raw;
    u32 d = ecc_data_chunk(), r = d + ecc_check_bytes();
    std::vector<u8> data;
    data.reserve(raw.size() / r * d + d);
    for (std::size_t at = 0; at < raw.size(); at += r) {
        std::size_t n = std::min<std::size_t>(d, raw.size() - at);
        data.insert(data.end(), raw.begin() + at, raw.begin() + at + n);
    }
    return data;
}

}  // namespace card::detail
