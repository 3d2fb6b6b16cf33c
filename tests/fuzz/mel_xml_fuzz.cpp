// Fuzz target: a media event log XML file turned into replay records. A
// refused log must give no record at all.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "handles/zmc_mel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return 0;
    std::vector<mel_playback_event> records;
    int r = uzmc_mel_playback_records(uzmc_mel_find_root(MEL_ROOT_NAME, &doc), &records);
    if (r != 0 && !records.empty())
        std::abort();
    return 0;
}
