// Fuzz target: an XSVF stream played against the card model's JTAG TAP.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sim/xsvf/tap_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so a read past the stream's end is caught.
    std::vector<uint8_t> stream(data, data + size);
    zmt_test::tap_port port;
    (void)port.play(stream.data(), stream.size());
    return 0;
}
