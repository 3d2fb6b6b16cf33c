// System root and path placement.
#include "shell/shell.h"

#include <unistd.h>

#include <cstdlib>

std::string shell_sysroot()
{
    const char* root = std::getenv("ZMT_SYSROOT");
    if (root == nullptr || root[0] == '\0')
        return "/";
    return root;
}

std::string shell_path(const char* path)
{
    if (path == nullptr)
        return std::string();
    if (path[0] != '/')
        return path;
    std::string root = shell_sysroot();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        return path;
    return root + path;
}

bool shell_devmem_access()
{
    return ::access(shell_path("/dev/mem").c_str(), R_OK | W_OK) == 0;
}
