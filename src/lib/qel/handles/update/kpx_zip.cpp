// Zip members of a firmware archive through minizip. A member is read
// whole or not at all: a short read and a CRC mismatch (reported by minizip
// when the member is closed after its last byte) both fail the read.
#include "kpx.h"

int kpx_zip_open(unzFile* zip, const char* path)
{
    *zip = path != nullptr ? unzOpen64(path) : nullptr;
    return *zip != nullptr ? 0 : -1;
}

void kpx_zip_close(unzFile* zip)
{
    if (*zip != nullptr) {
        unzClose(*zip);
        *zip = nullptr;
    }
}

int kpx_zip_locate(unzFile zip, const char* name)
{
    if (zip == nullptr || name == nullptr)
        return -1;
    return unzLocateFile(zip, name, 1) == UNZ_OK ? 0 : -1;  // 1: case-sensitive
}

uint32_t kpx_zip_member_size(unzFile zip, const char* name, uint32_t max)
{
    if (kpx_zip_locate(zip, name) != 0)
        return KPX_SIZE_NONE;
    unz_file_info64 fi;
    if (unzGetCurrentFileInfo64(zip, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return KPX_SIZE_NONE;
    if (fi.uncompressed_size > max || fi.uncompressed_size >= KPX_SIZE_NONE)
        return KPX_SIZE_NONE;
    return static_cast<uint32_t>(fi.uncompressed_size);
}

int64_t kpx_zip_read(unzFile zip, const char* name, uint8_t* buffer, uint32_t capacity)
{
    uint32_t size = kpx_zip_member_size(zip, name, capacity);
    if (size == KPX_SIZE_NONE)
        return -1;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return -1;
    // One read of the whole size; minizip delivers no more than the size the
    // member declares.
    int got = size > 0 ? unzReadCurrentFile(zip, buffer, size) : 0;
    // The CRC is checked here, once every byte was read.
    int closed = unzCloseCurrentFile(zip);
    if (got < 0 || static_cast<uint32_t>(got) != size || closed != UNZ_OK)
        return -1;
    return got;
}
