// Helpers for fuzz targets.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// Sends what the code under test prints through stdout and stderr to
// /dev/null. Only the stdio streams are replaced: file descriptor 2 stays,
// so sanitizer reports and libFuzzer's own output are still seen. Call it
// from LLVMFuzzerInitialize.
inline void quiet_stdio()
{
    FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
        stdout = null;
        stderr = null;
    }
}

// An in-memory file whose path ("/proc/self/fd/N") code that opens files
// by name can read; rewritten with each input.
class memory_file {
public:
    memory_file() : fd_(memfd_create("fuzz-input", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    ~memory_file()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;

    // The path holding exactly data[0, size); NULL when it cannot be written.
    const char* hold(const uint8_t* data, size_t size)
    {
        if (fd_ < 0 || ftruncate(fd_, 0) != 0)
            return nullptr;
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                return nullptr;
            done += static_cast<size_t>(n);
        }
        return path_.c_str();
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace fuzz

#endif
