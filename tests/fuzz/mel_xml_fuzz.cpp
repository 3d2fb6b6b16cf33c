// Fuzz target: a media event log XML file replayed into records. A log
// that the check refuses must send nothing when replayed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handles/zmc_mel.h"

namespace {

int count(const mel_playback_event&, void* ctx)
{
    ++*static_cast<size_t*>(ctx);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return 0;
    const tinyxml2::XMLElement* log = uzmc_mel_find_root(MEL_ROOT_NAME, &doc);
    int checked = uzmc_mel_playback_records(log, nullptr, nullptr);
    size_t sent = 0;
    int replayed = uzmc_mel_playback_records(log, count, &sent);
    if (checked != replayed || (replayed != 0 && sent != 0))
        std::abort();
    return 0;
}
