// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput, so that
// every build runs the checked-in seed corpus and the saved crash inputs
// without libFuzzer.
//
//   replay DIR... [--optional DIR...]
//
// Each regular file of each directory (names starting with '.' skipped) is
// read into a buffer of exactly its size and handed to the target once, in
// name order. A directory before --optional must exist and hold at least one
// input; one after it may be missing or empty. A failing input ends the
// process through the sanitizer or an abort, after its name was printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The standard streams as they were before the target's initialisation,
// which may point stdout and stderr elsewhere to keep a noisy target quiet.
FILE* g_out;
FILE* g_err;

bool read_file(const fs::path& path, std::vector<char>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Runs every input of dir; -1 when a required directory is missing, cannot
// be read or holds no input.
long replay_dir(const fs::path& dir, bool optional)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (optional)
            return 0;
        std::fprintf(g_err, "replay: %s is not a directory\n", dir.c_str());
        return -1;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            files.push_back(e.path());
    }
    if (ec) {
        std::fprintf(g_err, "replay: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
        return -1;
    }
    if (files.empty() && !optional) {
        std::fprintf(g_err, "replay: %s holds no input\n", dir.c_str());
        return -1;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        std::vector<char> bytes;
        if (!read_file(f, &bytes)) {
            std::fprintf(g_err, "replay: cannot read %s\n", f.c_str());
            return -1;
        }
        std::fprintf(g_out, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
        std::fflush(g_out);
        // An exactly sized heap copy, so a read past the end is caught.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        if (!bytes.empty())
            std::memcpy(data.get(), bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    return static_cast<long>(files.size());
}

}  // namespace

int main(int argc, char** argv)
{
    g_out = stdout;
    g_err = stderr;
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    bool optional = false;
    long total = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--optional") == 0) {
            optional = true;
            continue;
        }
        long n = replay_dir(argv[i], optional);
        if (n < 0)
            return 1;
        total += n;
    }
    std::fprintf(g_out, "replay: %ld inputs, no failure\n", total);
    return 0;
}
