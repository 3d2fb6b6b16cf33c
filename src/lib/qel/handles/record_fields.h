// Fields of the driver's answer records, read at a byte offset. The records
// are in host order and need not be aligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel {

inline uint8_t rd8(const void* rec, size_t off) { return static_cast<const uint8_t*>(rec)[off]; }

inline uint16_t rd16(const void* rec, size_t off)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
    return v;
}

inline uint32_t rd32(const void* rec, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
    return v;
}

inline uint64_t rd64(const void* rec, size_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
    return v;
}

}  // namespace qel
