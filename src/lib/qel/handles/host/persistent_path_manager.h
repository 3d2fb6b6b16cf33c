// The persistent device paths of one storage object: a plain array of
// NUL-terminated heap strings that the exported interface hands out as it
// is. Allocation failures are not reported: a path that cannot be stored is
// left out.
#ifndef QEL_HANDLES_HOST_PERSISTENT_PATH_MANAGER_H
#define QEL_HANDLES_HOST_PERSISTENT_PATH_MANAGER_H

#include <cstdint>
#include <string>

namespace qel {

class persistent_path_manager {
public:
    persistent_path_manager() = default;
    persistent_path_manager(const persistent_path_manager& other);
    persistent_path_manager& operator=(const persistent_path_manager&) = delete;
    virtual ~persistent_path_manager();

    // The array (NULL while empty) and its count; valid until the next add,
    // clear or the manager's end.
    char** paths(uint16_t* count) const;
    // Appends a copy; at most 65,535 paths (further ones are left out).
    void add(const std::string& path);
    void clear();

private:
    char** paths_ = nullptr;
    uint16_t count_ = 0;
};

}  // namespace qel

#endif
