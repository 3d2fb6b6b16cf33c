// Persistent device path lists.
#include "persistent_path_manager.h"

#include <cstdlib>
#include <cstring>

namespace qel {

// Keeps a growing array of strdup copies that the manager owns; copying a manager duplicates each
// string, so both can free their own.
persistent_path_manager::persistent_path_manager(const persistent_path_manager& other)
{
    for (uint16_t i = 0; i < other.count_; ++i)
        add(other.paths_[i]);
}

persistent_path_manager::~persistent_path_manager() { clear(); }

char** persistent_path_manager::paths(uint16_t* count) const
{
    if (count != nullptr)
        *count = count_;
    return paths_;
}

void persistent_path_manager::add(const std::string& path)
{
    if (count_ == UINT16_MAX)
        return;
    void* grown = std::realloc(paths_, (static_cast<size_t>(count_) + 1) * sizeof(char*));
    if (grown == nullptr)
        return;
    // Must be stored before strdup can fail, because realloc may have freed the old block. The
    // count rises only once the copy exists.
    paths_ = static_cast<char**>(grown);
    char* copy = ::strdup(path.c_str());
    if (copy == nullptr)
        return;
    paths_[count_] = copy;
    ++count_;
}

void persistent_path_manager::clear()
{
    for (uint16_t i = 0; i < count_; ++i)
        std::free(paths_[i]);
    std::free(paths_);
    paths_ = nullptr;
    count_ = 0;
}

}  // namespace qel
