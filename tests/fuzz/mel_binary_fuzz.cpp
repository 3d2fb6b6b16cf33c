// Fuzz target: a media event log as the driver returns it (header and
// entity stream), converted to XML; whatever converts is printed as the
// file form, read back and checked for replay, so the writer's text
// must always be one the reader parses.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "handles/zmc_mel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so a read past the given bytes is caught.
    std::vector<uint8_t> log(data, data + size);
    tinyxml2::XMLDocument doc;
    if (uzmc_mel_parse_log(&doc, log.data(), log.size()) != 0)
        return 0;
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    tinyxml2::XMLDocument back;
    if (back.Parse(printer.CStr()) != tinyxml2::XML_SUCCESS)
        std::abort();   // the converter wrote a text it cannot read
    (void)uzmc_mel_playback_records(uzmc_mel_find_root(MEL_ROOT_NAME, &back), nullptr, nullptr);
    return 0;
}
