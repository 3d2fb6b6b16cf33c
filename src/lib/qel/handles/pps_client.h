// Client of the driver's persistent parameter store: values addressed by a
// key {client id, key id, sub-key} and the table of client UUIDs, on one
// card. A card is named by a device object (by control-device path or
// index, or by PCI location, which the store operations cannot use); the
// object opens its control device around each operation, reference
// counted.
//
// Results are the client's own codes (pps_result below), not qel_result.
// No locks: one device object and its iterators are used by one thread at
// a time.
#ifndef QEL_HANDLES_PPS_CLIENT_H
#define QEL_HANDLES_PPS_CLIENT_H

#include <cstdint>

#include <zamtrel/zmt_ioctl.h>

struct zmc_record;
struct pcidev;

enum pps_result : uint32_t {
    PPS_OK = 0,
    PPS_ERR_OPEN = 1,           // opening failed; ENODEV
    PPS_ERR_OTHER = 2,          // an unmapped errno, a failed close, an unexpected kind
    PPS_ERR_ACCESS = 3,         // the control device refused the open (EACCES)
    PPS_ERR_NO_MEMORY = 5,      // ENOMEM; a failed allocation
    PPS_ERR_PCI_ADDRESSED = 6,  // the object names a PCI location
    PPS_ERR_DRIVER = 7,         // the driver's presence does not fit the operation
    PPS_ERR_INVALID = 8,        // a bad argument; EINVAL
    PPS_ERR_NO_ROOM = 10,       // the value does not fit; EFBIG, ENOSPC
    PPS_ERR_PROBE_NXIO = 13,    // probe: ENXIO
    PPS_ERR_PROBE_NO_STORE = 15,  // probe: ENOENT
    PPS_ERR_KEY_CLIENT = 16,    // client id outside 6 .. 65530
    PPS_ERR_KEY_ID = 17,        // key id 0xFFFF
    PPS_ERR_KEY_SUBKEY = 18,    // sub-key 0xFFFF
    PPS_ERR_NOT_FOUND = 19,     // ENOENT; a NULL iterator
    PPS_ERR_NO_STORE = 20,      // ENXIO
};

// Addressing kinds.
enum : uint32_t {
    PPS_BY_PATH = 0,
    PPS_BY_INDEX = 1,
    PPS_BY_PCI_LOCATION = 3,
    PPS_BY_PCI_ADDRESS = 4,
};

constexpr uint32_t PPS_OBJECT_VERSION = 6;      // versions 1 .. 2047 are accepted
constexpr uint32_t PPS_OBJECT_MAX_VERSION = 2047;

// A card. Versions 1 and 2 are the first layout: there the kind word also
// counts references (2 open, higher values further references) and the
// reference count below is unused.
struct pps_device {
    uint32_t version;
    uint32_t kind;
    uint32_t index;            // by index (derived from the path for kind 0)
    const char* path;          // by path
    zmc_record* record;        // open control device, NULL when closed
    uint8_t refs;
    const char* pci_address;   // by PCI address text
    uint16_t domain;
    uint8_t bus;
    uint8_t dev;
    uint8_t func;
    pcidev* pci;               // the card's PCI list entry (PCI kinds), NULL when not found
};

struct pps_device_iterator {
    uint32_t version;
    uint32_t kind;             // PPS_BY_INDEX or PPS_BY_PCI_LOCATION
    uint32_t next_index;
    const pcidev* last;
    uint32_t done;
};

struct pps_info {
    uint32_t version;          // the caller's
    uint32_t store_version;
    uint32_t word2;
    uint32_t word4;
    uint32_t constant;         // 0x80000
    uint32_t capacity;         // reply word 1 x reply word 3
};

struct pps_entry {
    uint32_t version;
    uint16_t client;
    uint16_t key;
    uint16_t subkey;
    uint32_t length;
};

struct pps_format_params {
    uint32_t version;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};

struct pps_iterator {
    pps_device* device;
    zamtrel_ioctl_pps_find record;
};

// A value request: the key record, then room for the value.
struct pps_request {
    zamtrel_ioctl_pps_key key;
    uint8_t value[1];
};

// Device objects.
uint32_t pps_device_acquire(pps_device* d);
uint32_t pps_device_release(pps_device* d);
bool pps_device_is_direct(const pps_device* d);
uint32_t pps_device_copy(pps_device* out, const pps_device* source);
uint32_t pps_device_first(pps_device_iterator* it, pps_device* out);
uint32_t pps_device_next(pps_device_iterator* it, pps_device* out);
uint32_t pps_index_from_path(const char* path, uint32_t* index);
void pps_free_array(void** array, uint16_t n);

// Store operations.
uint32_t pps_probe(pps_device* d);
uint32_t pps_get_info(pps_device* d, pps_info* info);
uint32_t pps_format(pps_device* d, const pps_format_params* params);
uint32_t pps_get_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey, void* buffer,
                       uint32_t size, uint32_t* length);
uint32_t pps_set_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey, const void* data,
                       uint32_t length);
uint32_t pps_delete_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey);
uint32_t pps_find_first(pps_device* d, uint16_t client, uint16_t key, pps_iterator** it, pps_entry* entry);
uint32_t pps_find_next(pps_iterator* it, pps_entry* entry);
void pps_free_iterator(pps_iterator** it);
uint32_t pps_client_id(pps_device* d, zamtrel_ioctl_pps_client* rec);
uint32_t pps_client_get_uuid(pps_device* d, uint16_t client, uint8_t uuid[16]);
uint32_t pps_client_lookup(pps_device* d, const uint8_t uuid[16], uint16_t* client);
uint32_t pps_client_register(pps_device* d, const uint8_t uuid[16], uint16_t* client);
uint32_t pps_client_delete(pps_device* d, uint16_t client);

// Requests: 16 bytes plus the larger of room and length.
int pps_request_alloc(pps_request** out, uint16_t client, uint16_t key, uint16_t subkey, const void* data,
                      uint32_t room, uint32_t length);
void pps_request_set_key(pps_request* r, uint16_t client, uint16_t key, uint16_t subkey);
void pps_request_free(pps_request** r);

uint32_t pps_check_key(const zamtrel_ioctl_pps_key* key);
// An errno of a failed command as a result code (an unmapped one is
// reported on standard error).
uint32_t pps_result_from_errno(int e);
void pps_noop();

#endif
