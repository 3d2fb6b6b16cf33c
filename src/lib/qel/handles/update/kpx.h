// Firmware archive reader: a zip file whose member "INFO" is an INI text
// that names, per board part number pattern (the section name), the image
// member and version of each programmable part of a card.
//
// Results are 0 on success and -1 on failure unless stated otherwise;
// failures print nothing (the INI loader's messages on standard error
// aside). A NULL archive or part record is a programming error (assertion).
//
// Bad archives are refused whole: a member whose size is out of bounds, a
// member read that delivers fewer bytes than the member's size and a CRC
// mismatch all fail the call, and no image is ever handed out from bytes
// that were not read.
//
// Threads: archive and part records belong to one thread. The dictionary
// work (the parse in kpx_init, kpx_read_info, the section scan of
// kpx_find_part) runs under the process semaphore "kpx_sem" once kpx_sem()
// has created it; until then the reader takes no lock.
#ifndef QEL_HANDLES_UPDATE_KPX_H
#define QEL_HANDLES_UPDATE_KPX_H

#include <cstddef>
#include <cstdint>

#include <iniparser/dictionary.h>
#include <minizip/unzip.h>

#include "handles/helper_functions.h"

// The version of an image or an archive: form (the record's kind) -1 none
// (all numbers 0), 0 three numbers, 1 four numbers, 2 one number (in build).
typedef version_record kpx_version;

enum kpx_part_type : uint32_t {
    KPX_PART_FPGA = 0,        // FPGA image, one controller
    KPX_PART_SMP = 1,         // board management processor
    KPX_PART_SMBBASE = 2,     // base management processor
    KPX_PART_SMPCTRL = 3,     // controller microcontroller
    KPX_PART_SMPADAPT = 4,    // adapter microcontroller
    KPX_PART_OPTROM = 5,      // option ROM
    KPX_PART_FPGA_MULTI = 6,  // FPGA image, several virtual controllers
};
constexpr uint32_t KPX_PART_KINDS = 7;

// Bounds on what an archive may claim: the uncompressed size of INFO and of
// an image member. Larger members are refused before anything is allocated.
// INFO is a few kilobytes in practice; its bound also keeps the dictionary's
// build (each store looks through every entry) short.
constexpr uint32_t KPX_INFO_MAX = 64u << 10;
constexpr uint32_t KPX_MEMBER_MAX = 128u << 20;
// Longest INFO line, section name, key and value, in characters.
constexpr size_t KPX_INI_LINE_MAX = 1024;

constexpr uint16_t KPX_ECC_DEFAULT = 11;
constexpr uint32_t KPX_OPTROM_NONE = 0xFFFFFFFFu;
constexpr uint32_t KPX_SIZE_NONE = 0xFFFFFFFFu;
constexpr uint32_t KPX_FORMAT_BIN = 1;
constexpr uint32_t KPX_FORMAT_SMP = 2;

// One part of an archive.
struct kpx_part {
    uint8_t* image;       // the member's bytes (kpx_open), NULL when not loaded
    const char* file;     // member name; points into the archive's INFO
    kpx_version version;  // version key completed from the member name
    uint32_t size;        // the member's uncompressed size
    uint32_t kind;        // kpx_part_type
    uint16_t ecc;         // kinds 0 and 6
    uint32_t optrom;      // kinds 0, 5 and 6; KPX_OPTROM_NONE when absent
    uint32_t format;      // KPX_FORMAT_BIN, KPX_FORMAT_SMP or 0
};

// The archive header (section fwinfo); texts point into INFO.
struct kpx_info {
    const char* version_text;
    const char* name;
    const char* description;
    uint32_t version[4];  // major, minor, micro, fourth number
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t revision;
    uint32_t valid;  // 1 when "fwinfo:version" is present and parses
};

// An open archive: both NULL when closed.
struct kpx_archive {
    dictionary* info;
    unzFile zip;
};

// Archive lifecycle. kpx_init leaves the record empty on failure; kpx_fini
// is safe on an empty record and leaves it empty.
int kpx_init(kpx_archive* archive, const char* path);
void kpx_fini(kpx_archive* archive);

// INFO lookup only: file, version (from the version key), ecc, optrom,
// format and kind; no image. Fails for a kind above 6, no matching section,
// or a section without the kind's file key.
int kpx_find_part(kpx_archive* archive, kpx_part* part, const char* part_number, uint32_t kind);
// kpx_find_part, then the member read into image (size bytes) and the
// member name's version merged into version. The record is zeroed first; on
// failure it holds no image.
int kpx_open(kpx_archive* archive, kpx_part* part, const char* part_number, uint32_t kind);
// Frees the image; safe to repeat.
void kpx_close(kpx_part* part);
// The version kpx_open would give, without reading the image; *out is reset
// first. The archive must be open.
int kpx_part_version(kpx_archive* archive, const char* part_number, kpx_version* out, uint32_t kind);
// Fills the header; 0, or 1 when kpx_sem exists and cannot be taken.
int kpx_read_info(kpx_archive* archive, kpx_info* info);
// The archive's header and part table on standard output.
void kpx_list(kpx_archive* archive);

// kpx_file_part_version: the kind-0 version of a part in the archive at a
// path; 0, 2 no such path, 3 part not found, 4 the archive does not open.
struct kpx_file_query {
    const char* part_number;
    const char* path;
};
int kpx_file_part_version(const kpx_file_query* query, kpx_version* out);

// Versions. kpx_parse_version answers the form; the merge lets the version
// parsed from a member name override the version key.
int32_t kpx_parse_version(const char* text, kpx_version* out);
void kpx_version_reset(kpx_version* version);
void kpx_version_copy(kpx_version* to, const kpx_version* from);
void kpx_version_merge(kpx_version* target, const kpx_version* from_file);
// The listing's version text into buf (at most size - 1 characters):
// "%d.%d.%d", "%d.%d.%d.%d", "%d" (build), "Invalid" for form -1.
void kpx_version_text(const kpx_version* version, char* buf, size_t size);

// The process semaphore: kpx_sem creates it once (0; -1 when it exists or
// cannot be created, standard output flushed); kpx_sem_destroy frees it.
int kpx_sem();
void kpx_sem_destroy();

// Zip members (names exact and case-sensitive). The holder is NULL when
// closed.
int kpx_zip_open(unzFile* zip, const char* path);
void kpx_zip_close(unzFile* zip);
int kpx_zip_locate(unzFile zip, const char* name);
// The uncompressed size, or KPX_SIZE_NONE when absent or above max.
uint32_t kpx_zip_member_size(unzFile zip, const char* name, uint32_t max);
// Reads the whole member into buffer: its size in bytes, or -1 when it is
// absent, larger than capacity, delivers fewer bytes than its size, or its
// CRC does not match.
int64_t kpx_zip_read(unzFile zip, const char* name, uint8_t* buffer, uint32_t capacity);

// The INFO grammar over text[0, length) (text[length] is 0): a new
// dictionary with names kept in their case, or NULL. Syntax errors are
// reported on standard error; one not followed by a successful store, a
// line longer than KPX_INI_LINE_MAX characters and an allocation failure
// fail the load.
dictionary* ini_load_buffer(const char* text, size_t length);

#endif
