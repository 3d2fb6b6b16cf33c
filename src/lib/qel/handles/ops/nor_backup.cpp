// The NOR backup of a card's history, erase counts and media event log.
#include "handles/ops/nor_backup.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <tinyxml2.h>
#include <zamtrel/zmt_ioctl_records.h>

#include "csr/nor.h"
#include "error_records.h"
#include "handles/vxm_handle.h"
#include "handles/vxm_mel_handle.h"
#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "handles/zmc_mel.h"
#include "handles/zmc_mel_client.h"
#include "qel_kinds.h"

namespace qel {
namespace {

namespace A = attr;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

constexpr size_t k_history_bytes = sizeof(zamtrel_ioctl_history_data);
static_assert(k_history_bytes == 16028, "history block of the raw backup");
// What a backup may inflate to.
constexpr size_t k_inflate_limit = 0x1000000;

template <class F> void each_log(XMLElement* e, F&& f)
{
    for (; e != nullptr; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Name(), MEL_ROOT_NAME) == 0)
            f(e);
        each_log(e->FirstChildElement(), f);
    }
}

void remove_children(XMLElement* e, const char* name)
{
    while (XMLElement* c = e->FirstChildElement(name))
        e->DeleteChild(c);
}

std::string compact(XMLDocument& doc)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    return printer.CStr();
}

bool is_chip_child(const XMLElement* c)
{
    return std::strcmp(c->Name(), "failure") == 0 || std::strcmp(c->Name(), "correction") == 0;
}

// Controller `vc`'s half of a merged log: its serial ("%sP%d" past the
// first controller), half the pads, only its chips renumbered; events
// without one of its chips go.
void split_log(XMLDocument& doc, uint16_t vc)
{
    each_log(doc.FirstChildElement(), [vc](XMLElement* log) {
        if (vc != 0) {
            if (const char* serial = log->Attribute("serial")) {
                char renamed[256];
                std::snprintf(renamed, sizeof renamed, "%sP%d", serial, int(vc));
                log->SetAttribute("serial", renamed);
            }
        }
        unsigned pads = 0;
        if (log->QueryUnsignedAttribute("pads", &pads) == tinyxml2::XML_SUCCESS)
            log->SetAttribute("pads", pads / 2);
        XMLElement* event = log->FirstChildElement("event");
        while (event != nullptr) {
            XMLElement* next = event->NextSiblingElement("event");
            remove_children(event, "action");
            bool kept = false;
            XMLElement* c = event->FirstChildElement();
            while (c != nullptr) {
                XMLElement* after = c->NextSiblingElement();
                unsigned chip = 0;
                if (is_chip_child(c) && c->QueryUnsignedAttribute("chip", &chip) == tinyxml2::XML_SUCCESS) {
                    uint32_t own = 0;
                    if (nor_backup_split_chip(chip, vc, &own)) {
                        c->SetAttribute("chip", own);
                        kept = true;
                    } else {
                        event->DeleteChild(c);
                    }
                }
                c = after;
            }
            if (!kept)
                log->DeleteChild(event);
            event = next;
        }
    });
}

// Inflates one zlib stream of at most NOR_BACKUP_BYTES input: false when it
// is damaged, unfinished or larger than the output.
// The region is read in pieces of this size, as far as its stream goes.
constexpr uint32_t k_stream_piece = 4096;

bool inflate_blob(const uint8_t* blob, uint8_t* out, size_t capacity, size_t* length)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(blob);
    z.avail_in = NOR_BACKUP_BYTES;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(capacity);
    const int rc = inflate(&z, Z_FINISH);
    *length = capacity - z.avail_out;
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// The device's media event log as XML text ("" when it cannot be read).
bool read_mel_xml(vxm_handle* device, error_record* err, std::string* text)
{
    vxm_mel_handle* mel = nullptr;
    if (vxm_mel_handle::create(&mel, err) != 0)
        return false;
    std::unique_ptr<vxm_mel_handle> own(mel);
    mel->set_bool_attr(A::pretty_print, 1, nullptr);
    char* xml = nullptr;
    if (mel->read_from_vxm(device, err) != 0 || mel->write_to_xml(&xml, err) != 0 || xml == nullptr)
        return false;
    *text = xml;
    return true;
}

qel_result write_mel_xml_to_vxm(vxm_handle* device, error_record* err, const std::string& text)
{
    vxm_mel_handle* mel = nullptr;
    qel_result r = vxm_mel_handle::create(&mel, err);
    if (r != 0)
        return r;
    std::unique_ptr<vxm_mel_handle> own(mel);
    r = mel->read_from_xml(text.c_str(), err);
    return r != 0 ? r : mel->write_to_vxm(device, err);
}

// counts[0] = n, counts[1 + i] = LEB i's erase count, or all ones for a
// retired LEB or one whose count the driver did not give. The counts come
// in one reply; each LEB's map state from its own.
qel_result collect_erase_counts(uint32_t* counts, uint32_t capacity, vxm_handle* device, error_record* err)
{
    std::memset(counts, 0, size_t{capacity} * 4);
    qel_result r = device->require_attribute(A::total_leb_count, err);
    if (r != 0)
        return r;
    uint32_t n = 0;
    device->get_u32(A::total_leb_count, &n);
    if (capacity <= n + 1)
        return qel_fill_error(QEL_ERR_VC_UNSUITABLE, 0, err);
    const int fd = device->connection()->fd;
    const size_t words = sizeof(zamtrel_ioctl_leb_counters) / 4 + n;
    std::unique_ptr<uint32_t[]> reply(new (std::nothrow) uint32_t[words]());
    if (!reply)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    auto* rec = reinterpret_cast<zamtrel_ioctl_leb_counters*>(reply.get());
    rec->channel = 0;
    rec->wanted = n;
    const bool have_counts = uzmc_query_erase_counts(fd, rec) >= 0;
    // The reply's LEB count (at 8) bounds the entries it filled.
    const uint32_t filled = rec->reserved8[0];
    const uint32_t given = have_counts ? (filled < n ? filled : n) : 0;
    counts[0] = n;
    for (uint32_t i = 0; i < n; ++i) {
        counts[1 + i] = UINT32_MAX;
        zamtrel_ioctl_leb_info info;
        if (i < given && uzmc_query_leb_info(fd, 0, static_cast<uint16_t>(i), &info) >= 0 &&
            (info.state & 0xFF) != 2)
            counts[1 + i] = reply[sizeof(zamtrel_ioctl_leb_counters) / 4 + i];
    }
    return 0;
}

}  // namespace

uint32_t nor_backup_merged_chip(uint32_t chip, bool second)
{
    return chip % 4 + (second ? 4 : 0) + 8 * (chip / 4);
}

bool nor_backup_split_chip(uint32_t chip, uint16_t vc, uint32_t* out)
{
    if ((chip / 4) % 2 != vc)
        return false;
    *out = chip % 4 + 4 * (chip / 8);
    return true;
}

int nor_backup_read(csr_context* csr, void* out, uint32_t length, uint32_t offset)
{
    if (uint64_t{offset} + length > NOR_BACKUP_BYTES)
        return 22;
    // The card's NOR lock covers the enable and the disable too: another
    // holder's access is never switched off under it.
    if (nor_lock(csr) != 0)
        return -1;
    nor_enable(csr);
    const int64_t got = nor_read(csr, NOR_BACKUP_OFFSET + offset, length, out);
    nor_disable(csr);
    nor_unlock(csr);
    return got == int64_t{length} ? 0 : -1;
}

int nor_backup_read_stream(csr_context* csr, uint8_t* out)
{
    std::memset(out, 0, NOR_BACKUP_BYTES);
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[k_stream_piece * 8]);
    z_stream z{};
    if (!scratch || inflateInit(&z) != Z_OK)
        return -1;
    if (nor_lock(csr) != 0) {
        inflateEnd(&z);
        return -1;
    }
    nor_enable(csr);
    int result = 0;
    for (uint32_t at = 0; at < NOR_BACKUP_BYTES; at += k_stream_piece) {
        if (nor_read(csr, NOR_BACKUP_OFFSET + at, k_stream_piece, out + at) != int64_t{k_stream_piece}) {
            result = -1;
            break;
        }
        // What the stream makes of this piece: the output is not kept.
        z.next_in = out + at;
        z.avail_in = k_stream_piece;
        int rc = Z_OK;
        while (rc == Z_OK && z.avail_in > 0) {
            z.next_out = scratch.get();
            z.avail_out = k_stream_piece * 8;
            rc = inflate(&z, Z_NO_FLUSH);
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            break;  // the stream ended, or is damaged here
    }
    nor_disable(csr);
    nor_unlock(csr);
    inflateEnd(&z);
    return result;
}

int nor_backup_write(csr_context* csr, const void* data, uint32_t length, uint32_t offset)
{
    if (uint64_t{offset} + length > NOR_BACKUP_BYTES)
        return 22;
    if (nor_lock(csr) != 0)
        return -1;
    nor_enable(csr);
    const int r = nor_program(csr, data, length, int64_t{NOR_BACKUP_OFFSET} + offset, nullptr);
    nor_disable(csr);
    nor_unlock(csr);
    return r;
}

uint32_t pack_nor_backup(uint8_t* out, const zamtrel_ioctl_history_data& history, const uint32_t* counts,
                         const char* text)
{
    const uint32_t n = counts[0];
    const size_t text_bytes = std::strlen(text) + 1;
    const size_t total = k_history_bytes + 4 + size_t{n} * 4 + text_bytes;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[total]);
    if (!raw)
        return QEL_ERR_OUT_OF_MEMORY;
    std::memcpy(raw.get(), &history, k_history_bytes);
    std::memcpy(raw.get() + k_history_bytes, counts, 4 + size_t{n} * 4);
    std::memcpy(raw.get() + k_history_bytes + 4 + size_t{n} * 4, text, text_bytes);
    const size_t room = compressBound(static_cast<uLong>(total)) + NOR_BACKUP_BYTES;
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[room]());
    if (!packed)
        return QEL_ERR_OUT_OF_MEMORY;
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return QEL_ERR_INTERNAL;
    z.next_in = raw.get();
    z.avail_in = static_cast<uInt>(total);
    z.next_out = packed.get();
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, Z_FINISH);
    const size_t used = room - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return QEL_ERR_INTERNAL;
    if (used > NOR_BACKUP_BYTES)
        return QEL_ERR_VC_UNSUITABLE;
    std::memcpy(out, packed.get(), NOR_BACKUP_BYTES);
    return 0;
}

qel_result build_nor_backup(vxm_handle* device, error_record* err, uint8_t* out)
{
    if (device->open(nullptr) != 0)
        return qel_fill_error(QEL_ERR_COMMUNICATION, 0, err);
    struct closer {
        vxm_handle* d;
        ~closer() { d->close(nullptr); }
    } close_on_exit{device};

    qel_result r = device->require_attribute(A::vxm_state, err);
    if (r != 0)
        return r;
    uint64_t state = 1;
    device->get_u64(A::vxm_state, &state);
    if (state != 0)
        return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
    auto history = std::make_unique<zamtrel_ioctl_history_data>();
    if (uzmc_get_history_data(device->connection()->fd, history.get()) < 0)
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    std::unique_ptr<uint32_t[]> counts(new (std::nothrow) uint32_t[NOR_BACKUP_COUNT_WORDS]);
    if (!counts)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    std::string text;
    if (collect_erase_counts(counts.get(), NOR_BACKUP_COUNT_WORDS, device, nullptr) != 0 ||
        !read_mel_xml(device, nullptr, &text))
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    // Actions are never replayed: the backup leaves them out.
    each_log(doc.FirstChildElement(), [](XMLElement* log) {
        for (XMLElement* e = log->FirstChildElement("event"); e != nullptr; e = e->NextSiblingElement("event"))
            remove_children(e, "action");
    });
    const uint32_t code = pack_nor_backup(out, *history, counts.get(), compact(doc).c_str());
    return code == 0 ? 0 : qel_fill_error(code, 0, err);
}

qel_result restore_nor_backup(vxm_handle* device, error_record* err, const uint8_t* blob, bool split, uint16_t vc)
{
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[k_inflate_limit]);
    if (!work)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    // The backup is judged whole before the card is touched: every length
    // it holds must lie within what it inflated to.
    size_t length = 0;
    const uint8_t* raw = work.get();
    if (!inflate_blob(blob, work.get(), k_inflate_limit, &length) || length < k_history_bytes + 4) {
        std::fprintf(stderr, "The NOR backup does not inflate to a backup.\n");
        return qel_fill_error(QEL_ERR_VC_CHANGE_FAILED, 0, err);
    }
    uint32_t n = 0;
    std::memcpy(&n, raw + k_history_bytes, 4);
    const size_t text_at = k_history_bytes + 4 + size_t{n} * 4;
    if (n >= NOR_BACKUP_COUNT_WORDS || text_at >= length || std::memchr(raw + text_at, 0, length - text_at) == nullptr) {
        std::fprintf(stderr, "The NOR backup's lengths run past its end.\n");
        return qel_fill_error(QEL_ERR_VC_CHANGE_FAILED, 0, err);
    }
    qel_result r = device->open(err);
    if (r != 0)
        return r;
    struct closer {
        vxm_handle* d;
        ~closer() { d->close(nullptr); }
    } close_on_exit{device};
    const int fd = device->connection()->fd;
    r = device->require_attribute(A::total_leb_count, err);
    if (r != 0)
        return r;
    uint32_t lebs = 0;
    device->get_u32(A::total_leb_count, &lebs);
    if (lebs != n)
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);

    std::string text(reinterpret_cast<const char*>(raw + text_at));
    XMLDocument doc;
    const XMLElement* log = nullptr;
    if (doc.Parse(text.c_str()) == tinyxml2::XML_SUCCESS) {
        if (split) {
            split_log(doc, vc);
            text = compact(doc);
        }
        log = uzmc_mel_find_root(MEL_ROOT_NAME, &doc);
    }
    if (log == nullptr || uzmc_mel_playback_records(log, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "The NOR backup holds no replayable media event log.\n");
        return qel_fill_error(QEL_ERR_VC_CHANGE_FAILED, 0, err);
    }
    // A backup of another card would give this card another's history.
    if (uzmc_mel_compatability_check(fd, log) != 0 || uzmc_mel_check_fits_card(fd, log) != 0)
        return qel_fill_error(QEL_ERR_MEL_INCOMPATIBLE, 0, err);

    zamtrel_ioctl_history_data history;
    std::memcpy(&history, raw, k_history_bytes);
    if (split)
        for (unsigned i = 0; i < 4; ++i)
            history.usage[i] = history.usage[i] >> 1;
    if (uzmc_set_history_data(fd, &history) < 0)
        return qel_fill_error(QEL_ERR_VC_CHANGE_FAILED, 0, err);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t count = 0;
        std::memcpy(&count, raw + k_history_bytes + 4 + size_t{i} * 4, 4);
        if (count == UINT32_MAX)
            continue;
        zamtrel_ioctl_set_erase_count rec{};
        rec.channel = 0;
        rec.first_leb = static_cast<uint16_t>(i);
        rec.last_leb = static_cast<uint16_t>(i);
        rec.erase_count = count;
        if (uzmc_set_erase_count(fd, &rec) < 0)
            return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
    return write_mel_xml_to_vxm(device, err, text);
}

namespace {

// One controller's history block, erase counts and log, read for a merge.
struct merge_side {
    std::unique_ptr<zamtrel_ioctl_history_data> history;
    std::unique_ptr<uint32_t[]> counts;
    std::string text;
};

// 0, or the code (record untouched) that the merge answers for this side.
uint32_t read_merge_side(vxm_handle* device, merge_side* side)
{
    side->history = std::make_unique<zamtrel_ioctl_history_data>();
    side->counts.reset(new (std::nothrow) uint32_t[NOR_BACKUP_COUNT_WORDS]);
    if (!side->counts)
        return QEL_ERR_OUT_OF_MEMORY;
    if (uzmc_get_history_data(device->connection()->fd, side->history.get()) < 0 ||
        collect_erase_counts(side->counts.get(), NOR_BACKUP_COUNT_WORDS, device, nullptr) != 0 ||
        !read_mel_xml(device, nullptr, &side->text))
        return QEL_ERR_INTERNAL;
    return 0;
}

// Renumbers the chips of an event's failures and corrections into the
// merged numbering and drops its actions.
void merge_event(XMLElement* event, bool second)
{
    remove_children(event, "action");
    for (XMLElement* c = event->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        unsigned chip = 0;
        if (is_chip_child(c) && c->QueryUnsignedAttribute("chip", &chip) == tinyxml2::XML_SUCCESS)
            c->SetAttribute("chip", nor_backup_merged_chip(chip, second));
    }
}

// The state of a device before a merge: 0 detached, else not.
bool detached(vxm_handle* device, error_record* err, qel_result* r)
{
    *r = device->require_attribute(A::vxm_state, err);
    if (*r != 0)
        return false;
    uint64_t state = 1;
    device->get_u64(A::vxm_state, &state);
    return state == 0;
}

}  // namespace

qel_result merge_nor_backup(vxm_handle* a, vxm_handle* b, error_record* err, uint8_t* out)
{
    if (a->open(nullptr) != 0)
        return qel_fill_error(QEL_ERR_COMMUNICATION, 0, err);
    struct closer {
        vxm_handle* d;
        ~closer() { d->close(nullptr); }
    } close_a{a};
    if (b->open(nullptr) != 0)
        return qel_fill_error(QEL_ERR_COMMUNICATION, 0, err);
    closer close_b{b};

    qel_result r = 0;
    if (!detached(a, err, &r))
        return r != 0 ? r : qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
    if (!detached(b, err, &r))
        return r != 0 ? r : qel_fill_errorf(QEL_ERR_RELATED_DEVICE_STATE, 0, err, b->device_path());

    merge_side sa, sb;
    for (merge_side* s : {&sa, &sb}) {
        const uint32_t code = read_merge_side(s == &sa ? a : b, s);
        if (code != 0)
            return qel_fill_error(code, 0, err);
    }
    // Both halves of one card: the same history words.
    if (sa.history->word0 != sb.history->word0 || sa.history->word16024 != sb.history->word16024)
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    zamtrel_ioctl_history_data merged = sb.history->usage[0] > sa.history->usage[0] ? *sb.history : *sa.history;
    for (unsigned i = 0; i < 4; ++i)
        merged.usage[i] = sa.history->usage[i] + sb.history->usage[i];

    const uint32_t n = sa.counts[0];
    if (n != sb.counts[0])
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    // A LEB bad or unknown on either side stays all ones.
    for (uint32_t i = 1; i <= n; ++i)
        sa.counts[i] = sa.counts[i] > sb.counts[i] ? sa.counts[i] : sb.counts[i];

    XMLDocument da, db;
    if (da.Parse(sa.text.c_str()) != tinyxml2::XML_SUCCESS || db.Parse(sb.text.c_str()) != tinyxml2::XML_SUCCESS)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    // B's events in the merged numbering, once; A's root (pads doubled)
    // takes A's events renumbered, then a copy of each of B's.
    each_log(db.FirstChildElement(), [](XMLElement* other) {
        for (XMLElement* e = other->FirstChildElement("event"); e != nullptr; e = e->NextSiblingElement("event"))
            merge_event(e, true);
    });
    each_log(da.FirstChildElement(), [&](XMLElement* log) {
        unsigned pads = 0;
        if (log->QueryUnsignedAttribute("pads", &pads) == tinyxml2::XML_SUCCESS)
            log->SetAttribute("pads", pads * 2);
        for (XMLElement* e = log->FirstChildElement("event"); e != nullptr; e = e->NextSiblingElement("event"))
            merge_event(e, false);
        each_log(db.FirstChildElement(), [&](XMLElement* other) {
            for (XMLElement* e = other->FirstChildElement("event"); e != nullptr; e = e->NextSiblingElement("event"))
                log->InsertEndChild(e->DeepClone(&da));
        });
    });
    const uint32_t code = pack_nor_backup(out, merged, sa.counts.get(), compact(da).c_str());
    return code == 0 ? 0 : qel_fill_error(code, 0, err);
}

int request_vc_mid_rewrite(vxm_handle* device, bool multiple, uint16_t argument)
{
    if (device->open(nullptr) != 0)
        return 1;
    zamtrel_ioctl_mid rec{};
    rec.op = multiple ? ZMT_MID_OP_REWRITE_MULTI : ZMT_MID_OP_REWRITE_SINGLE;
    rec.arg = argument;
    const int r = uzmc_query_mid(device->connection()->fd, &rec);
    device->close(nullptr);
    return r;
}

}  // namespace qel
