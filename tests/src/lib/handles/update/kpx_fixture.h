// Small firmware archives built in code: zip members written with minizip,
// optionally damaged (a wrong CRC, or a declared size larger than the bytes
// stored) to show how the reader treats bad archives.
#ifndef TESTS_LIB_HANDLES_UPDATE_KPX_FIXTURE_H
#define TESTS_LIB_HANDLES_UPDATE_KPX_FIXTURE_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

namespace kpx_test {

enum class damage { none, bad_crc, short_data };

struct member {
    std::string name;
    std::string data;
    damage harm = damage::none;
    bool deflate = true;
};

// Writes the members into a zip at path; false when minizip refuses.
// A damaged member is stored raw: bad_crc keeps its bytes with the CRC's
// low bit flipped; short_data declares 16 bytes more than it stores.
inline bool write_zip(const std::string& path, const std::vector<member>& members)
{
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (z == nullptr)
        return false;
    bool ok = true;
    for (const member& m : members) {
        bool raw = m.harm != damage::none;
        int method = raw || !m.deflate ? 0 : Z_DEFLATED;
        if (zipOpenNewFileInZip2(z, m.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, method,
                                 Z_DEFAULT_COMPRESSION, raw ? 1 : 0) != ZIP_OK) {
            ok = false;
            break;
        }
        if (!m.data.empty() &&
            zipWriteInFileInZip(z, m.data.data(), static_cast<unsigned>(m.data.size())) != ZIP_OK)
            ok = false;
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
        int closed;
        if (m.harm == damage::bad_crc)
            closed = zipCloseFileInZipRaw(z, m.data.size(), crc ^ 1);
        else if (m.harm == damage::short_data)
            closed = zipCloseFileInZipRaw(z, m.data.size() + 16, crc);
        else
            closed = zipCloseFileInZip(z);
        if (closed != ZIP_OK)
            ok = false;
    }
    if (zipClose(z, nullptr) != ZIP_OK)
        ok = false;
    return ok;
}

// A scratch directory removed with its files at the end of the test.
class scratch_dir {
public:
    scratch_dir()
    {
        char tmpl[] = "/tmp/kpx-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = d != nullptr ? d : "";
    }
    ~scratch_dir()
    {
        for (const std::string& f : files_)
            unlink(f.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string file(const std::string& name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

}  // namespace kpx_test

#endif
