// Client of the driver's persistent parameter store.
#include "pps_client.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "csr/pcidev.h"
#include "zmc.h"
#include "zmc_cmd.h"

namespace {

constexpr uint32_t k_info_constant = 0x80000;
constexpr unsigned k_last_index = 254;

bool version_valid(uint32_t v) { return v >= 1 && v <= PPS_OBJECT_MAX_VERSION; }
bool first_layout(const pps_device* d) { return d->version <= 2; }
bool pci_kind(uint32_t kind) { return kind == PPS_BY_PCI_LOCATION || kind == PPS_BY_PCI_ADDRESS; }

uint32_t open_control_device(pps_device* d)
{
    int err = 0;
    zmc_record* r = nullptr;
    if (d->kind == PPS_BY_PATH) {
        uint32_t index = 0;
        if (d->path == nullptr || pps_index_from_path(d->path, &index) != 0)
            return PPS_ERR_OPEN;
        d->index = index;
        r = uzmc_open_by_name_err(d->path, &err);
    } else {
        r = uzmc_open_by_index_err(static_cast<uint16_t>(d->index), &err);
    }
    if (r == nullptr)
        return err == EACCES ? PPS_ERR_ACCESS : PPS_ERR_OPEN;
    d->record = r;
    return PPS_OK;
}

// The checks every store operation runs first, in order, then the
// acquire. args_ok is the operation's own argument check.
uint32_t begin(pps_device* d, bool args_ok, bool check_driver = true)
{
    if (check_driver && !uzmc_driver_present())
        return PPS_ERR_DRIVER;
    if (d == nullptr || !version_valid(d->version) || !args_ok)
        return PPS_ERR_INVALID;
    if (!first_layout(d) && pci_kind(d->kind))
        return PPS_ERR_PCI_ADDRESSED;
    const uint32_t rc = pps_device_acquire(d);
    if (rc == PPS_OK)
        return PPS_OK;
    return rc == PPS_ERR_ACCESS ? PPS_ERR_ACCESS : PPS_ERR_OPEN;
}

int fd_of(const pps_device* d) { return d->record->fd; }

// The result of a command: 0, or the mapped errno.
uint32_t result_of(int rc) { return rc == 0 ? PPS_OK : pps_result_from_errno(errno != 0 ? errno : EIO); }

void fill_entry(pps_entry* e, const zamtrel_ioctl_pps_find& r)
{
    e->version = PPS_OBJECT_VERSION;
    e->client = r.found_client;
    e->key = r.found_key;
    e->subkey = r.found_subkey;
    e->length = r.length;
}

}  // namespace

uint32_t pps_result_from_errno(int e)
{
    switch (e) {
    case 0: return PPS_OK;
    case ENOENT: return PPS_ERR_NOT_FOUND;
    case ENXIO: return PPS_ERR_NO_STORE;
    case ENOMEM: return PPS_ERR_NO_MEMORY;
    case ENODEV: return PPS_ERR_OPEN;
    case EINVAL: return PPS_ERR_INVALID;
    case EFBIG:
    case ENOSPC: return PPS_ERR_NO_ROOM;
    default:
        std::fprintf(stderr, "Error: IOCTL Error %d not mapped to PPS SDK result.\n", e);
        return PPS_ERR_OTHER;
    }
}

void pps_noop() {}

uint32_t pps_index_from_path(const char* path, uint32_t* index)
{
    if (path == nullptr || index == nullptr)
        return PPS_ERR_OTHER;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (std::strlen(name) <= 3 || name[0] == '.' || name[0] == '/' || std::strncmp(name, "zmc", 3) != 0)
        return PPS_ERR_OTHER;
    uint32_t v = 0;
    for (const char* p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > 0xFFFFFFu)
            return PPS_ERR_OTHER;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    *index = v;
    return PPS_OK;
}

void pps_free_array(void** array, uint16_t n)
{
    if (array == nullptr)
        return;
    for (uint16_t i = 0; i < n; ++i)
        std::free(array[i]);
    std::free(array);
}

uint32_t pps_device_acquire(pps_device* d)
{
    if (d == nullptr || !version_valid(d->version))
        return PPS_ERR_INVALID;
    if (first_layout(d)) {
        if (d->kind >= 2) {
            ++d->kind;
            return PPS_OK;
        }
        if (open_control_device(d) != PPS_OK)
            return PPS_ERR_OTHER;
        d->kind = 2;
        return PPS_OK;
    }
    if (d->refs > 0) {
        ++d->refs;
        return PPS_OK;
    }
    switch (d->kind) {
    case PPS_BY_PATH:
    case PPS_BY_INDEX: {
        const uint32_t rc = open_control_device(d);
        if (rc == PPS_OK)
            d->refs = 1;
        return rc;
    }
    case PPS_BY_PCI_LOCATION:
    case PPS_BY_PCI_ADDRESS:
        d->record = nullptr;
        d->pci = nullptr;
        if (uzmc_driver_present())
            return PPS_ERR_DRIVER;
        if (d->kind == PPS_BY_PCI_ADDRESS &&
            (d->pci_address == nullptr ||
             pcidev_parse_address(d->pci_address, &d->domain, &d->bus, &d->dev, &d->func) == nullptr))
            return PPS_ERR_OPEN;
        d->pci = pcidev_find(d->domain, d->bus, d->dev, d->func);
        if (d->pci == nullptr)
            return PPS_ERR_OPEN;
        d->refs = 1;
        return PPS_OK;
    default:
        return PPS_ERR_INVALID;
    }
}

uint32_t pps_device_release(pps_device* d)
{
    if (d == nullptr || !version_valid(d->version))
        return PPS_ERR_INVALID;
    if (first_layout(d)) {
        if (d->kind < 2)
            return PPS_OK;
        if (--d->kind == 1) {
            int err = 0;
            if (uzmc_close_err(d->record, &err) != 0)
                return PPS_ERR_OTHER;
            d->record = nullptr;
        }
        return PPS_OK;
    }
    if (d->refs == 0)
        return PPS_OK;
    if (--d->refs > 0)
        return PPS_OK;
    if (pci_kind(d->kind)) {
        d->pci = nullptr;
        return PPS_OK;
    }
    int err = 0;
    if (uzmc_close_err(d->record, &err) != 0)
        return PPS_ERR_OTHER;
    d->record = nullptr;
    return PPS_OK;
}

bool pps_device_is_direct(const pps_device* d)
{
    if (d == nullptr || !version_valid(d->version) || first_layout(d))
        return false;
    if (d->refs == 0)
        return pci_kind(d->kind);
    return d->pci != nullptr;
}

uint32_t pps_device_copy(pps_device* out, const pps_device* source)
{
    if (out == nullptr || source == nullptr || !version_valid(source->version))
        return PPS_ERR_INVALID;
    std::memset(out, 0, sizeof *out);
    out->version = PPS_OBJECT_VERSION;
    out->kind = source->kind;
    if (first_layout(source) && source->kind != PPS_BY_PATH && source->kind != PPS_BY_INDEX)
        return PPS_ERR_OTHER;
    switch (source->kind) {
    case PPS_BY_PATH: out->path = source->path; break;
    case PPS_BY_INDEX: out->index = source->index; break;
    case PPS_BY_PCI_ADDRESS: out->pci_address = source->pci_address; break;
    case PPS_BY_PCI_LOCATION:
        out->domain = source->domain;
        out->bus = source->bus;
        out->dev = source->dev;
        out->func = source->func;
        break;
    default: return PPS_ERR_OTHER;
    }
    return PPS_OK;
}

uint32_t pps_device_first(pps_device_iterator* it, pps_device* out)
{
    if (it == nullptr || out == nullptr)
        return PPS_ERR_INVALID;
    std::memset(it, 0, sizeof *it);
    it->version = PPS_OBJECT_VERSION;
    it->kind = uzmc_driver_present() ? PPS_BY_INDEX : PPS_BY_PCI_LOCATION;
    return pps_device_next(it, out);
}

uint32_t pps_device_next(pps_device_iterator* it, pps_device* out)
{
    if (it == nullptr || out == nullptr)
        return PPS_ERR_INVALID;
    if (it->done)
        return PPS_ERR_OPEN;
    if (it->kind == PPS_BY_INDEX) {
        while (it->next_index <= k_last_index) {
            const uint32_t index = it->next_index++;
            pps_device probe{};
            probe.version = PPS_OBJECT_VERSION;
            probe.kind = PPS_BY_INDEX;
            probe.index = index;
            if (pps_device_acquire(&probe) != PPS_OK)
                continue;
            pps_device_release(&probe);
            std::memset(out, 0, sizeof *out);
            out->version = PPS_OBJECT_VERSION;
            out->kind = PPS_BY_INDEX;
            out->index = index;
            return PPS_OK;
        }
    } else if (it->kind == PPS_BY_PCI_LOCATION) {
        for (const pcidev* e = it->last != nullptr ? pcidev_next(it->last) : pcidev_first(); e != nullptr;
             e = pcidev_next(e)) {
            it->last = e;
            if (!pcidev_is_vxm_device(e))
                continue;
            std::memset(out, 0, sizeof *out);
            out->version = PPS_OBJECT_VERSION;
            out->kind = PPS_BY_PCI_LOCATION;
            out->domain = e->domain;
            out->bus = e->bus;
            out->dev = e->dev;
            out->func = e->func;
            return PPS_OK;
        }
    } else {
        return PPS_ERR_OTHER;
    }
    it->done = 1;
    return PPS_ERR_OPEN;
}

int pps_request_alloc(pps_request** out, uint16_t client, uint16_t key, uint16_t subkey, const void* data,
                      uint32_t room, uint32_t length)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    const size_t bytes = sizeof(zamtrel_ioctl_pps_key) + (room > length ? room : length);
    auto* r = static_cast<pps_request*>(std::calloc(1, bytes < sizeof(pps_request) ? sizeof(pps_request) : bytes));
    if (r == nullptr)
        return ENOMEM;
    pps_request_set_key(r, client, key, subkey);
    r->key.room = room;
    r->key.length = length;
    if (data != nullptr && length > 0)
        std::memcpy(r->value, data, length);
    *out = r;
    return 0;
}

void pps_request_set_key(pps_request* r, uint16_t client, uint16_t key, uint16_t subkey)
{
    r->key.client = client;
    r->key.key = key;
    r->key.reserved4 = 0;
    r->key.subkey = subkey;
}

void pps_request_free(pps_request** r)
{
    if (r == nullptr)
        return;
    std::free(*r);
    *r = nullptr;
}

uint32_t pps_check_key(const zamtrel_ioctl_pps_key* key)
{
    if (key->client < 6 || key->client > 65530)
        return PPS_ERR_KEY_CLIENT;
    if (key->key == 0xFFFF)
        return PPS_ERR_KEY_ID;
    if (key->subkey == 0xFFFF)
        return PPS_ERR_KEY_SUBKEY;
    return PPS_OK;
}

uint32_t pps_probe(pps_device* d)
{
    uint32_t rc = begin(d, true, false);
    if (rc != PPS_OK)
        return rc;
    zamtrel_ioctl_pps_query q{};
    if (uzmc_pps_query(fd_of(d), &q) == 0)
        rc = PPS_OK;
    else
        rc = errno == ENOENT ? PPS_ERR_PROBE_NO_STORE : errno == ENXIO ? PPS_ERR_PROBE_NXIO : PPS_ERR_OTHER;
    pps_device_release(d);
    return rc;
}

uint32_t pps_get_info(pps_device* d, pps_info* info)
{
    uint32_t rc = begin(d, info != nullptr && version_valid(info->version));
    if (rc != PPS_OK)
        return rc;
    zamtrel_ioctl_pps_query q{};
    rc = result_of(uzmc_pps_query(fd_of(d), &q));
    if (rc == PPS_OK) {
        info->store_version = q.word[0];
        info->word2 = q.word[2];
        info->word4 = q.word[4];
        info->constant = k_info_constant;
        info->capacity = q.word[1] * q.word[3];
    }
    pps_device_release(d);
    return rc;
}

uint32_t pps_format(pps_device* d, const pps_format_params* params)
{
    uint32_t rc = begin(d, params != nullptr && version_valid(params->version));
    if (rc != PPS_OK)
        return rc;
    zamtrel_ioctl_pps_format f{};
    f.a = params->a;
    f.b = params->b;
    f.c = params->c;
    rc = result_of(uzmc_pps_format(fd_of(d), &f));
    pps_device_release(d);
    return rc;
}

uint32_t pps_get_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey, void* buffer,
                       uint32_t size, uint32_t* length)
{
    uint32_t rc = begin(d, subkey != 0 && (buffer != nullptr || size == 0));
    if (rc != PPS_OK)
        return rc;
    pps_request* r = nullptr;
    if (pps_request_alloc(&r, client, key, subkey, nullptr, size, 0) != 0) {
        rc = PPS_ERR_NO_MEMORY;
    } else if ((rc = pps_check_key(&r->key)) == PPS_OK) {
        rc = result_of(uzmc_pps_get_value(fd_of(d), &r->key));
        if (length != nullptr)
            *length = r->key.length;
        // A value longer than the caller's buffer is longer than the
        // request's room too: nothing is copied.
        if (rc == PPS_OK && r->key.length > size)
            rc = PPS_ERR_NO_ROOM;
        else if (rc == PPS_OK && r->key.length > 0)
            std::memcpy(buffer, r->value, r->key.length);
    }
    pps_request_free(&r);
    pps_device_release(d);
    return rc;
}

uint32_t pps_set_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey, const void* data,
                       uint32_t length)
{
    uint32_t rc = begin(d, subkey != 0 && data != nullptr && length != 0);
    if (rc != PPS_OK)
        return rc;
    pps_request* r = nullptr;
    if (pps_request_alloc(&r, client, key, subkey, data, length, length) != 0)
        rc = PPS_ERR_NO_MEMORY;
    else if ((rc = pps_check_key(&r->key)) == PPS_OK)
        rc = result_of(uzmc_pps_set_value(fd_of(d), &r->key));
    pps_request_free(&r);
    pps_device_release(d);
    return rc;
}

uint32_t pps_delete_value(pps_device* d, uint16_t client, uint16_t key, uint16_t subkey)
{
    uint32_t rc = begin(d, true);
    if (rc != PPS_OK)
        return rc;
    zamtrel_ioctl_pps_key k{};
    k.client = client;
    k.key = key;
    k.subkey = subkey;
    if ((rc = pps_check_key(&k)) == PPS_OK)
        rc = result_of(uzmc_pps_delete_value(fd_of(d), &k));
    pps_device_release(d);
    return rc;
}

uint32_t pps_find_first(pps_device* d, uint16_t client, uint16_t key, pps_iterator** it, pps_entry* entry)
{
    if (it == nullptr)
        return PPS_ERR_INVALID;
    *it = nullptr;
    uint32_t rc = begin(d, entry != nullptr);
    if (rc != PPS_OK)
        return rc;
    auto* i = static_cast<pps_iterator*>(std::calloc(1, sizeof(pps_iterator)));
    if (i == nullptr) {
        pps_device_release(d);
        return PPS_ERR_NO_MEMORY;
    }
    i->device = d;
    *it = i;
    i->record.mode = client == 0 ? ZMT_PPS_FIND_ALL : key != 0 ? ZMT_PPS_FIND_CLIENT_KEY : ZMT_PPS_FIND_CLIENT;
    i->record.client = client;
    i->record.key = key;
    rc = result_of(uzmc_pps_find_first(fd_of(d), &i->record));
    if (rc == PPS_OK)
        fill_entry(entry, i->record);
    pps_device_release(d);
    return rc;
}

uint32_t pps_find_next(pps_iterator* it, pps_entry* entry)
{
    if (it == nullptr)
        return PPS_ERR_NOT_FOUND;
    uint32_t rc = begin(it->device, entry != nullptr);
    if (rc != PPS_OK)
        return rc;
    rc = result_of(uzmc_pps_find_next(fd_of(it->device), &it->record));
    if (rc == PPS_OK)
        fill_entry(entry, it->record);
    pps_device_release(it->device);
    return rc;
}

void pps_free_iterator(pps_iterator** it)
{
    if (it == nullptr)
        return;
    std::free(*it);
    *it = nullptr;
}

namespace {

// One client-table command; args_ok is the form's own argument check.
uint32_t client_call(pps_device* d, zamtrel_ioctl_pps_client* rec, bool args_ok)
{
    uint32_t rc = begin(d, rec != nullptr && args_ok);
    if (rc != PPS_OK)
        return rc;
    rc = result_of(uzmc_pps_client_id(fd_of(d), rec));
    pps_device_release(d);
    return rc;
}

zamtrel_ioctl_pps_client client_record(uint16_t op, uint16_t client, const uint8_t* uuid)
{
    zamtrel_ioctl_pps_client rec;
    std::memset(&rec, 0, sizeof rec);
    rec.op = op;
    rec.client = client;
    if (uuid != nullptr)
        uuid_copy(rec.uuid, uuid);
    return rec;
}

}  // namespace

uint32_t pps_client_id(pps_device* d, zamtrel_ioctl_pps_client* rec) { return client_call(d, rec, true); }

uint32_t pps_client_get_uuid(pps_device* d, uint16_t client, uint8_t uuid[16])
{
    zamtrel_ioctl_pps_client rec = client_record(ZMT_PPS_CLIENT_GET_UUID, client, nullptr);
    const uint32_t rc = client_call(d, &rec, uuid != nullptr);
    if (rc == PPS_OK)
        uuid_copy(uuid, rec.uuid);
    return rc;
}

uint32_t pps_client_lookup(pps_device* d, const uint8_t uuid[16], uint16_t* client)
{
    zamtrel_ioctl_pps_client rec = client_record(ZMT_PPS_CLIENT_LOOKUP, 0, uuid);
    const uint32_t rc = client_call(d, &rec, uuid != nullptr && client != nullptr);
    if (rc == PPS_OK)
        *client = rec.client;
    return rc;
}

uint32_t pps_client_register(pps_device* d, const uint8_t uuid[16], uint16_t* client)
{
    zamtrel_ioctl_pps_client rec = client_record(ZMT_PPS_CLIENT_REGISTER, 0, uuid);
    const uint32_t rc = client_call(d, &rec, uuid != nullptr && client != nullptr);
    if (rc == PPS_OK)
        *client = rec.client;
    return rc;
}

uint32_t pps_client_delete(pps_device* d, uint16_t client)
{
    zamtrel_ioctl_pps_client rec = client_record(ZMT_PPS_CLIENT_DELETE, client, nullptr);
    return client_call(d, &rec, true);
}
