// Firmware archive: opening and INFO parse, the header, part lookup by
// board part number, image reads and the listing.
#include "kpx.h"

#include <strings.h>
#include <sys/stat.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "handles/thread_helpers.h"

namespace {

proc_sem* g_kpx_sem = nullptr;
bool g_kpx_sem_exists = false;

// The process semaphore around dictionary work, when it exists.
bool sem_take()
{
    return !g_kpx_sem_exists || proc_sem_wait(&g_kpx_sem) == 0;
}

void sem_give()
{
    if (g_kpx_sem_exists)
        proc_sem_post(&g_kpx_sem);
}

struct kind_keys {
    const char* listing;  // NULL: not listed
    const char* file;
    const char* version;
    const char* format;
    const char* ecc;
    const char* optrom;
};

constexpr kind_keys kKindKeys[KPX_PART_KINDS] = {
    {"FPGA", "file", "version", "format", "ecc", "optrom"},
    {"SMP", "avrfile", "avrversion", "avrformat", nullptr, nullptr},
    {"SMBBASE", "avrbasefile", "avrbaseversion", "avrbaseformat", nullptr, nullptr},
    {"SMPCTRL", "cntrpdifile", "cntrpdiversion", "cntrpdiformat", nullptr, nullptr},
    {"SMPADAPT", "adaptpdifile", "adaptpdiversion", "adaptpdiformat", nullptr, nullptr},
    {"OPTROM", "optromfile", "optromversion", nullptr, nullptr, "optrom"},
    {nullptr, "dpfile", "version", "dpformat", "dpecc", "optrom"},
};
constexpr uint32_t kListedKinds = 6;  // kinds 0 to 5

// "section:key" looked up exactly; NULL when absent or the name does not fit.
const char* lookup(const dictionary* d, const char* section, const char* key)
{
    char name[2 * KPX_INI_LINE_MAX + 2];
    int n = std::snprintf(name, sizeof(name), "%s:%s", section, key);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name))
        return nullptr;
    return dictionary_get(d, name, nullptr);
}

// Sections in the order INFO first names them: the dictionary's names
// without a colon, walked in slot order (entries are never removed, so the
// slots keep insertion order). *slot is the cursor, starting at 0.
const char* next_section(const dictionary* d, ssize_t* slot)
{
    for (; *slot < d->size; ++*slot) {
        const char* k = d->key[*slot];
        if (k != nullptr && std::strchr(k, ':') == nullptr)
            return d->key[(*slot)++];
    }
    return nullptr;
}

// A section name matches a part number when each of its characters is '.'
// or the part number's character there (case ignored); the position just
// past the part number is matched only by '.', and nothing beyond it.
bool section_matches(const char* section, size_t section_len, const char* part, size_t part_len)
{
    if (section_len > part_len + 1)
        return false;
    for (size_t i = 0; i < section_len; ++i) {
        char c = section[i];
        if (c == '.')
            continue;
        if (i >= part_len ||
            std::tolower(static_cast<unsigned char>(c)) != std::tolower(static_cast<unsigned char>(part[i])))
            return false;
    }
    return true;
}

// sscanf "%hu"/"%x"/"%u"-like: leading blanks, an optional '+', digits of
// the base (hexadecimal may start with "0x"), anything after them ignored;
// false when there is no number or it is above max.
bool read_number(const char* text, int base, unsigned long long max, unsigned long long* out)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+')
        ++p;
    unsigned char first = static_cast<unsigned char>(*p);
    if (base == 16 ? !std::isxdigit(first) : !std::isdigit(first))
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(p, nullptr, base);
    if (errno != 0 || v > max)
        return false;
    *out = v;
    return true;
}

// Decimal digits at the start of text[0, n); stops at the first non-digit.
uint32_t decimal_prefix(const char* text, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    return v;
}

uint32_t optrom_of(const char* value)
{
    unsigned long long v;
    return value != nullptr && read_number(value, 16, 0xFFFFFFFFu, &v) ? static_cast<uint32_t>(v) : KPX_OPTROM_NONE;
}

// A management processor's one-number version n is also the four-number
// version (n >> 16 & 255, n >> 8 & 255, n & 255, n), so both forms compare
// alike.
void widen_smp_version(uint32_t kind, kpx_version* v)
{
    if ((kind == KPX_PART_SMP || kind == KPX_PART_SMBBASE) && v->kind == VERSION_KIND_BUILD_ONLY) {
        uint32_t n = v->build;
        *v = kpx_version{(n >> 16) & 255, (n >> 8) & 255, n & 255, n, VERSION_KIND_FOUR_PART};
    }
}

}  // namespace

int kpx_sem()
{
    if (g_kpx_sem_exists || proc_sem_create(&g_kpx_sem, 1, "kpx_sem") != 0) {
        std::fflush(stdout);
        return -1;
    }
    g_kpx_sem_exists = true;
    return 0;
}

void kpx_sem_destroy()
{
    proc_sem_destroy(&g_kpx_sem);
    g_kpx_sem_exists = false;
}

int kpx_init(kpx_archive* archive, const char* path)
{
    assert(archive != nullptr);
    archive->info = nullptr;
    archive->zip = nullptr;
    if (path == nullptr || kpx_zip_open(&archive->zip, path) != 0)
        return -1;
    uint32_t size = kpx_zip_member_size(archive->zip, "INFO", KPX_INFO_MAX);
    char* text = size != KPX_SIZE_NONE ? new (std::nothrow) char[size + 1] : nullptr;
    if (text == nullptr ||
        kpx_zip_read(archive->zip, "INFO", reinterpret_cast<uint8_t*>(text), size) < 0) {
        delete[] text;
        kpx_zip_close(&archive->zip);
        return -1;
    }
    text[size] = '\0';
    if (!sem_take()) {
        delete[] text;
        kpx_zip_close(&archive->zip);
        return -1;
    }
    dictionary* d = ini_load_buffer(text, size);
    sem_give();
    delete[] text;
    if (d == nullptr) {
        kpx_zip_close(&archive->zip);
        return -1;
    }
    archive->info = d;
    return 0;
}

void kpx_fini(kpx_archive* archive)
{
    assert(archive != nullptr);
    if (archive->info != nullptr) {
        dictionary_del(archive->info);
        archive->info = nullptr;
    }
    kpx_zip_close(&archive->zip);
}

int kpx_read_info(kpx_archive* archive, kpx_info* info)
{
    assert(archive != nullptr && info != nullptr);
    info->valid = 0;
    if (!sem_take())
        return 1;
    const dictionary* d = archive->info;
    const char* text = d != nullptr ? dictionary_get(d, "fwinfo:version", nullptr) : nullptr;
    info->version_text = text;
    kpx_version v;
    if (text != nullptr && kpx_parse_version(text, &v) != VERSION_KIND_UNKNOWN) {
        info->version[0] = v.major;
        info->version[1] = v.minor;
        info->version[2] = v.micro;
        info->version[3] = v.build;
        info->name = dictionary_get(d, "fwinfo:name", nullptr);
        info->description = dictionary_get(d, "fwinfo:desc", nullptr);
        const char* date = dictionary_get(d, "fwinfo:date", nullptr);
        if (date != nullptr && std::strlen(date) == 8) {
            info->year = decimal_prefix(date, 4);
            info->month = decimal_prefix(date + 4, 2);
            info->day = decimal_prefix(date + 6, 2);
        } else {
            info->year = info->month = info->day = 0;
        }
        const char* rev = dictionary_get(d, "fwinfo:rev", nullptr);
        unsigned long long r;
        info->revision = rev != nullptr && read_number(rev, 10, 0xFFFFFFFFu, &r) ? static_cast<uint32_t>(r) : 0;
        info->valid = 1;
    }
    sem_give();
    return 0;
}

int kpx_find_part(kpx_archive* archive, kpx_part* part, const char* part_number, uint32_t kind)
{
    assert(archive != nullptr && part != nullptr);
    if (kind >= KPX_PART_KINDS || part_number == nullptr || archive->info == nullptr)
        return -1;
    const kind_keys& keys = kKindKeys[kind];
    const dictionary* d = archive->info;
    if (!sem_take())
        return -1;
    size_t part_len = std::strlen(part_number);
    const char* best = nullptr;
    size_t best_len = 0;
    ssize_t slot = 0;
    for (const char* s = next_section(d, &slot); s != nullptr; s = next_section(d, &slot)) {
        size_t len = std::strlen(s);
        if (len <= best_len || !section_matches(s, len, part_number, part_len))
            continue;
        best = s;
        best_len = len;
        if (len == part_len)
            break;
    }
    sem_give();
    if (best == nullptr)
        return -1;
    const char* file = lookup(d, best, keys.file);
    if (file == nullptr)
        return -1;
    part->file = file;
    kpx_parse_version(lookup(d, best, keys.version), &part->version);
    switch (kind) {
    case KPX_PART_FPGA:
    case KPX_PART_FPGA_MULTI: {
        const char* format = lookup(d, best, keys.format);
        part->format = format != nullptr && strcasecmp(format, "bin") == 0 ? KPX_FORMAT_BIN : 0;
        const char* ecc = lookup(d, best, keys.ecc);
        unsigned long long e;
        if (ecc == nullptr)
            part->ecc = KPX_ECC_DEFAULT;
        else
            part->ecc = read_number(ecc, 10, 0xFFFF, &e) ? static_cast<uint16_t>(e) : 0;
        part->optrom = optrom_of(lookup(d, best, keys.optrom));
        break;
    }
    case KPX_PART_SMP:
    case KPX_PART_SMBBASE:
        part->format = KPX_FORMAT_SMP;
        widen_smp_version(kind, &part->version);
        break;
    case KPX_PART_OPTROM:
        part->format = 0;
        part->optrom = optrom_of(lookup(d, best, keys.optrom));
        break;
    default:
        part->format = 0;
        break;
    }
    part->kind = kind;
    return 0;
}

int kpx_open(kpx_archive* archive, kpx_part* part, const char* part_number, uint32_t kind)
{
    assert(archive != nullptr && part != nullptr);
    *part = kpx_part{};
    part->kind = kind;
    if (part_number == nullptr || kpx_find_part(archive, part, part_number, kind) != 0 || part->file == nullptr)
        return -1;
    uint32_t size = kpx_zip_member_size(archive->zip, part->file, KPX_MEMBER_MAX);
    if (size == KPX_SIZE_NONE)
        return -1;
    // One byte more than the image, so an empty member still has a buffer.
    uint8_t* image = new (std::nothrow) uint8_t[size + 1];
    if (image == nullptr)
        return -1;
    if (kpx_zip_read(archive->zip, part->file, image, size) < 0) {
        delete[] image;
        return -1;
    }
    part->image = image;
    part->size = size;
    kpx_version from_file;
    kpx_parse_version(part->file, &from_file);
    kpx_version_merge(&part->version, &from_file);
    return 0;
}

void kpx_close(kpx_part* part)
{
    assert(part != nullptr);
    delete[] part->image;
    part->image = nullptr;
}

int kpx_part_version(kpx_archive* archive, const char* part_number, kpx_version* out, uint32_t kind)
{
    assert(archive != nullptr && archive->info != nullptr);
    if (out == nullptr)
        return -1;
    kpx_version_reset(out);
    kpx_part scratch{};
    if (kpx_find_part(archive, &scratch, part_number, kind) != 0)
        return -1;
    kpx_version from_file;
    kpx_parse_version(scratch.file, &from_file);
    kpx_version_merge(&scratch.version, &from_file);
    kpx_version_copy(out, &scratch.version);
    return 0;
}

int kpx_file_part_version(const kpx_file_query* query, kpx_version* out)
{
    struct stat st;
    if (query == nullptr || query->path == nullptr || ::stat(query->path, &st) != 0)
        return 2;
    kpx_archive archive{};
    if (kpx_init(&archive, query->path) != 0)
        return 4;
    int r = kpx_part_version(&archive, query->part_number, out, KPX_PART_FPGA) == 0 ? 0 : 3;
    kpx_fini(&archive);
    return r;
}

void kpx_list(kpx_archive* archive)
{
    assert(archive != nullptr);
    kpx_info info{};
    if (kpx_read_info(archive, &info) == 0 && info.valid) {
        std::printf("Firmware Archive Information:\n");
        std::printf("  Name = %s\n", info.name != nullptr ? info.name : "(null)");
        std::printf("  Description = %s\n", info.description != nullptr ? info.description : "(null)");
        std::printf("  Version = %d.%d.%d.%d\n", static_cast<int>(info.version[0]),
                    static_cast<int>(info.version[1]), static_cast<int>(info.version[2]),
                    static_cast<int>(info.version[3]));
        std::printf("  Revsion = %d\n", static_cast<int>(info.revision));
        std::printf("  Date = %02d/%02d/%04d\n\n", static_cast<int>(info.month), static_cast<int>(info.day),
                    static_cast<int>(info.year));
    }
    std::printf("Available firmware:\n");
    std::printf("  %-*s %-*s %-*s %s\n", 14, "Part Number", 5, "Type", 18, "Version", "File");
    const dictionary* d = archive->info;
    if (d == nullptr)
        return;
    ssize_t slot = 0;
    for (const char* s = next_section(d, &slot); s != nullptr; s = next_section(d, &slot)) {
        if (strcasecmp(s, "general") == 0)
            continue;
        for (uint32_t kind = 0; kind < kListedKinds; ++kind) {
            const kind_keys& keys = kKindKeys[kind];
            const char* file = lookup(d, s, keys.file);
            if (file == nullptr)
                continue;
            kpx_version v;
            kpx_parse_version(lookup(d, s, keys.version), &v);
            widen_smp_version(kind, &v);
            char text[19];
            kpx_version_text(&v, text, sizeof(text));
            if (kpx_zip_locate(archive->zip, file) == 0) {
                std::printf("  %-*s %-*s %-*s %s\n", 14, s, 5, keys.listing, 18, text, file);
                std::fflush(stdout);
            }
        }
    }
}
