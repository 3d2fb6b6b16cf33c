// Media event log client, conversion half (see zmc_mel.h).
#include "zmc_mel.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

const char PARSE_FN[] = "uzmc_mel_parse_log";
const char PLAYBACK_FN[] = "uzmc_mel_playback_events";

// --- binary to XML --------------------------------------------------------

void set_u64(XMLElement* e, const char* name, uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIu64, v);
    e->SetAttribute(name, text);
}

// Fixed-width text: the stored bytes up to the first NUL.
std::string fixed_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The entity is `len` bytes at `p` (already bounded by the log's total).
// Fails when it is shorter than its fixed part or than its entries.
bool fits(const uint8_t* p, uint32_t len, size_t fixed, size_t count_at, size_t entry)
{
    if (len < fixed)
        return false;
    if (entry == 0)
        return true;
    uint32_t n;
    std::memcpy(&n, p + count_at, sizeof(n));
    return n <= (len - fixed) / entry;
}

bool entity_fits(uint32_t code, const uint8_t* p, uint32_t len)
{
    switch (code) {
    case ZMT_MEL_ECC_CORRECTION:
        return fits(p, len, sizeof(zmt_mel_ecc_correction), offsetof(zmt_mel_ecc_correction, entries),
                    sizeof(zmt_mel_ecc_entry));
    case ZMT_MEL_ERASE_FAILURE:
    case ZMT_MEL_PROGRAM_FAILURE:
        return fits(p, len, sizeof(zmt_mel_failure), offsetof(zmt_mel_failure, entries),
                    sizeof(zmt_mel_chip_entry));
    case ZMT_MEL_INIT_FAILURE: return fits(p, len, sizeof(zmt_mel_init_failure), 0, 0);
    case ZMT_MEL_EXPLICIT_RETIREMENT:
        return fits(p, len, sizeof(zmt_mel_explicit_retirement),
                    offsetof(zmt_mel_explicit_retirement, entries), sizeof(zmt_mel_chip_entry));
    case ZMT_MEL_FPGA_UPSET: return fits(p, len, sizeof(zmt_mel_fpga_upset), 0, 0);
    case ZMT_MEL_ACTION_REMOVE: return fits(p, len, sizeof(zmt_mel_action_remove), 0, 0);
    case ZMT_MEL_ACTION_RETIRE_CHIPS: return fits(p, len, sizeof(zmt_mel_action_retire_chips), 0, 0);
    case ZMT_MEL_INFO_ERASE_COUNT:
    case ZMT_MEL_INFO_WRITTEN_BYTES:
    case ZMT_MEL_INFO_TIMESTAMP: return fits(p, len, sizeof(zmt_mel_info), 0, 0);
    default: return true;   // nothing read beyond the header
    }
}

// Entries of an entity already checked by entity_fits.
template <typename Entry> Entry entry_at(const uint8_t* p, size_t fixed, uint32_t i)
{
    Entry e;
    std::memcpy(&e, p + fixed + size_t(i) * sizeof(Entry), sizeof(e));
    return e;
}

void add_chip_children(XMLElement* event, const uint8_t* p, size_t fixed, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        auto c = entry_at<zmt_mel_chip_entry>(p, fixed, i);
        XMLElement* f = event->InsertNewChildElement("failure");
        f->SetAttribute("chip", unsigned(c.chip));
        f->SetAttribute("peb", unsigned(c.peb));
    }
}

void fill_event(XMLElement* event, uint32_t code, const uint8_t* p)
{
    switch (code) {
    case ZMT_MEL_ECC_CORRECTION: {
        zmt_mel_ecc_correction e;
        std::memcpy(&e, p, sizeof(e));
        event->SetAttribute("type", "ecc correction");
        event->SetAttribute("leb", unsigned(e.leb));
        for (uint32_t i = 0; i < e.entries; ++i) {
            auto c = entry_at<zmt_mel_ecc_entry>(p, sizeof(e), i);
            XMLElement* x = event->InsertNewChildElement("correction");
            x->SetAttribute("count", unsigned(c.count));
            x->SetAttribute("chip", unsigned(c.chip));
            x->SetAttribute("peb", unsigned(c.peb));
        }
        break;
    }
    case ZMT_MEL_ERASE_FAILURE:
    case ZMT_MEL_PROGRAM_FAILURE: {
        zmt_mel_failure e;
        std::memcpy(&e, p, sizeof(e));
        event->SetAttribute("type", code == ZMT_MEL_ERASE_FAILURE ? "erase failure" : "program failure");
        event->SetAttribute("leb", unsigned(e.leb));
        add_chip_children(event, p, sizeof(e), e.entries);
        break;
    }
    case ZMT_MEL_INIT_FAILURE: {
        // Written with the quarantine action that playback reads back.
        zmt_mel_init_failure e;
        std::memcpy(&e, p, sizeof(e));
        event->SetAttribute("type", "initialization failure");
        XMLElement* action = event->InsertNewChildElement("action");
        action->SetAttribute("type", "quarantine");
        XMLElement* part = action->InsertNewChildElement("part");
        part->SetAttribute("pad", unsigned(e.pad));
        part->SetAttribute("bank", unsigned(e.bank_mask));
        part->SetAttribute("slice", unsigned(e.slice));
        break;
    }
    case ZMT_MEL_EXPLICIT_RETIREMENT: {
        zmt_mel_explicit_retirement e;
        std::memcpy(&e, p, sizeof(e));
        event->SetAttribute("type", "explicit retirement");
        if (e.leb != ZMT_MEL_NO_LEB)
            event->SetAttribute("leb", unsigned(e.leb));
        event->SetAttribute("tool", fixed_text(e.tool, sizeof(e.tool)).c_str());
        event->SetAttribute("reason", fixed_text(e.reason, sizeof(e.reason)).c_str());
        add_chip_children(event, p, sizeof(e), e.entries);
        break;
    }
    case ZMT_MEL_FPGA_UPSET: {
        zmt_mel_fpga_upset e;
        std::memcpy(&e, p, sizeof(e));
        event->SetAttribute("type", "FPGA upset");
        set_u64(event, "timestamp", e.timestamp);
        event->SetAttribute("SBEU_count", unsigned(e.sbeu));
        event->SetAttribute("SBEU_fatal_count", unsigned(e.sbeu_fatal));
        event->SetAttribute("MBEU_count", unsigned(e.mbeu));
        break;
    }
    default: break;   // an event of an unknown type: an element without attributes
    }
}

int parse_info(uint32_t code, const uint8_t* p, XMLElement* event)
{
    if (event == nullptr) {
        std::fprintf(stderr, "No containing event in %s.\n", "parse_info");
        return -1;
    }
    zmt_mel_info e;
    switch (code) {
    case ZMT_MEL_INFO_ERASE_COUNT:
    case ZMT_MEL_INFO_WRITTEN_BYTES:
    case ZMT_MEL_INFO_TIMESTAMP:
        std::memcpy(&e, p, sizeof(e));
        set_u64(event,
                code == ZMT_MEL_INFO_ERASE_COUNT      ? "erase_count"
                : code == ZMT_MEL_INFO_WRITTEN_BYTES ? "written_bytes"
                                                     : "timestamp",
                e.value);
        break;
    case ZMT_MEL_INFO_INJECTED: event->SetAttribute("injected", "true"); break;
    default: break;
    }
    return 0;
}

int parse_action(uint32_t code, const uint8_t* p, XMLElement* event)
{
    if (event == nullptr) {
        std::fprintf(stderr, "No containing event in %s.\n", "parse_action");
        return -1;
    }
    XMLElement* action = event->InsertNewChildElement("action");
    if (code == ZMT_MEL_ACTION_REMOVE) {
        zmt_mel_action_remove e;
        std::memcpy(&e, p, sizeof(e));
        action->SetAttribute("type", "remove");
        action->SetAttribute("leb", unsigned(e.leb));
    } else if (code == ZMT_MEL_ACTION_RETIRE_CHIPS) {
        zmt_mel_action_retire_chips e;
        std::memcpy(&e, p, sizeof(e));
        action->SetAttribute("type", "retire_chips");
        for (unsigned chip = 0; chip < ZMT_MEL_CHIPS; ++chip)
            if ((e.chips[chip / 32] >> (chip % 32)) & 1u)
                action->InsertNewChildElement("part")->SetAttribute("chip", chip);
    }
    return 0;
}

int parse_failed()
{
    errno = EINVAL;
    return -1;
}

// --- XML to replay records ------------------------------------------------

// Strict decimal numbers: digits only (a leading '-' where negatives are
// allowed), no spaces, no hexadecimal, nothing after; false when the
// attribute is absent or its value lies outside [min, max].
bool attr_u64(const XMLElement* e, const char* name, uint64_t max, uint64_t* out)
{
    const char* s = e->Attribute(name);
    if (s == nullptr || *s == '\0')
        return false;
    uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned d = unsigned(*s - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool attr_int(const XMLElement* e, const char* name, int64_t min, int64_t max, int64_t* out)
{
    const char* s = e->Attribute(name);
    if (s == nullptr)
        return false;
    bool negative = *s == '-';
    const char* digits = s + (negative ? 1 : 0);
    if (*digits == '\0')
        return false;
    const uint64_t cap = uint64_t(INT64_MAX) + 1;   // the magnitude of INT64_MIN
    uint64_t v = 0;
    for (const char* d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9')
            return false;
        unsigned n = unsigned(*d - '0');
        if (v > (cap - n) / 10)
            return false;
        v = v * 10 + n;
    }
    if (!negative && v > uint64_t(INT64_MAX))
        return false;
    int64_t r = negative ? (v == cap ? INT64_MIN : -int64_t(v)) : int64_t(v);
    if (r < min || r > max)
        return false;
    *out = r;
    return true;
}

int malformed(const XMLElement* e, const char* name)
{
    std::fprintf(stderr, "Malformed '%s' attribute '%s' at line %d in %s.\n", name, e->Attribute(name),
                 e->GetLineNum(), PLAYBACK_FN);
    return -22;
}

// Chips of "failure" or "correction" children are ints, so that a "-1" is
// reported as the invalid chip it is.
bool attr_chip(const XMLElement* e, int64_t* chip) { return attr_int(e, "chip", INT32_MIN, INT32_MAX, chip); }

bool chip_valid(int64_t chip) { return chip >= 0 && chip < ZMT_MEL_CHIPS; }

struct event_in {
    const XMLElement* e;
    zmt_mel_event_info info;
    uint8_t injected;
};

// Where the records go: nowhere on the checking pass (send NULL).
struct record_sink {
    mel_record_sender send;
    void* ctx;
};
int add_record(const record_sink* out, const zamtrel_ioctl_mel_event& rec, const XMLElement* e, const char* what)
{
    if (out->send == nullptr)
        return 0;
    mel_playback_event ev{rec, e->GetLineNum(), what};
    return out->send(ev, out->ctx);
}

int ecc_event(const event_in& in, const record_sink* out)
{
    uint64_t leb;
    if (!attr_u64(in.e, "leb", UINT32_MAX, &leb)) {
        std::fprintf(stderr, "Missing LEB attribute on ECC event at line %d in %s.\n", in.e->GetLineNum(),
                     PLAYBACK_FN);
        return -22;
    }
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, ZMT_MEL_EVENT_ECC_COUNTS, uint32_t(leb), &in.info, in.injected);
    for (const XMLElement* c = in.e->FirstChildElement("correction"); c != nullptr;
         c = c->NextSiblingElement("correction")) {
        uint64_t count;
        int64_t chip;
        if (!attr_u64(c, "count", UINT32_MAX, &count) || !attr_chip(c, &chip)) {
            std::fprintf(stderr,
                         "ECC event correction element missing required 'count' or 'chip' tag at line %d in %s.\n",
                         c->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        if (!chip_valid(chip)) {
            std::fprintf(stderr, "Invalid chip '%d' in ECC event correction element at line %d in %s.\n",
                         int(chip), c->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        // The record holds one byte per chip: larger counts saturate, so a
        // chip with corrections never reads as one without.
        rec.u.ecc_counts[chip] = count > 0xff ? 0xff : uint8_t(count);
    }
    return add_record(out, rec, in.e, "ecc failure");
}

// Erase and program failures differ only in their names.
struct failure_kind {
    uint32_t type;
    const char* name;       // "erase failure": messages and "Error adding %s"
    const char* element;    // "Erase failure": the child element's name in messages
};

const failure_kind ERASE_FAILURE = {ZMT_MEL_EVENT_ERASE_FAILURE, "erase failure", "Erase failure"};
const failure_kind PROGRAM_FAILURE = {ZMT_MEL_EVENT_PROGRAM_FAILURE, "program failure", "Program failure"};

int failure_event(const event_in& in, const failure_kind& k, const record_sink* out)
{
    uint64_t leb;
    if (!attr_u64(in.e, "leb", UINT32_MAX, &leb)) {
        std::fprintf(stderr, "Missing LEB attribute on %s event at line %d in %s.\n", k.name, in.e->GetLineNum(),
                     PLAYBACK_FN);
        return -22;
    }
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, k.type, uint32_t(leb), &in.info, in.injected);
    for (const XMLElement* f = in.e->FirstChildElement("failure"); f != nullptr;
         f = f->NextSiblingElement("failure")) {
        int64_t chip;
        if (!attr_chip(f, &chip)) {
            std::fprintf(stderr, "%s element missing required 'chip' tag at line %d in %s.\n", k.element,
                         f->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        if (!chip_valid(chip)) {
            std::fprintf(stderr, "Invalid chip '%d' in %s element at line %d in %s.\n", int(chip), k.name,
                         f->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        rec.u.chip_bits[chip / 32] |= 1u << (chip % 32);
    }
    return add_record(out, rec, in.e, k.name);
}

void copy_fixed(char (&field)[8], const char* text) { std::memcpy(field, text, strnlen(text, sizeof(field))); }

int retirement_event(const event_in& in, const record_sink* out)
{
    uint64_t leb = ZMT_MEL_NO_LEB;
    if (in.e->Attribute("leb") != nullptr && !attr_u64(in.e, "leb", 0xffff, &leb))
        return malformed(in.e, "leb");
    const char* tool = in.e->Attribute("tool");
    const char* reason = in.e->Attribute("reason");
    if (tool == nullptr) {
        tool = reason;
        reason = nullptr;
    }
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, ZMT_MEL_EVENT_PAD_RETIRE, uint32_t(leb), &in.info, in.injected);
    copy_fixed(rec.tool, tool != nullptr ? tool : "unknown");
    copy_fixed(rec.reason, reason != nullptr ? reason : "unknown");
    for (unsigned i = 0; i < ZMT_MEL_CHIPS; ++i)
        rec.u.pad_values[i] = 0xffff;
    for (const XMLElement* f = in.e->FirstChildElement("failure"); f != nullptr;
         f = f->NextSiblingElement("failure")) {
        int64_t chip, peb;
        if (!attr_chip(f, &chip) || !attr_int(f, "peb", INT32_MIN, INT32_MAX, &peb)) {
            std::fprintf(stderr, "User failure element missing required 'chip' tag at line %d in %s.\n",
                         f->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        if (!chip_valid(chip)) {
            std::fprintf(stderr, "Invalid chip '%d' in user failure element at line %d in %s.\n", int(chip),
                         f->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
        if (peb < 0 || peb > 0xffff)
            return malformed(f, "peb");
        rec.u.pad_values[chip] = uint16_t(peb);
    }
    return add_record(out, rec, in.e, "user failure");
}

int init_failure_event(const event_in& in, const record_sink* out)
{
    const XMLElement* action = in.e->FirstChildElement("action");
    if (action == nullptr) {
        std::fprintf(stderr, "Missing action in initalization error at line %d in %s.\n", in.e->GetLineNum(),
                     PLAYBACK_FN);
        return -22;
    }
    const char* type = action->Attribute("type");
    if (type == nullptr || std::strcmp(type, "quarantine") != 0) {
        std::fprintf(stderr, "Unexpected action type in initalization error at line %d in %s.\n",
                     action->GetLineNum(), PLAYBACK_FN);
        return -22;
    }
    const XMLElement* part = action->FirstChildElement("part");
    if (part == nullptr) {
        std::fprintf(stderr, "Missing part in initalization error at line %d in %s.\n", in.e->GetLineNum(),
                     PLAYBACK_FN);
        return -22;
    }
    static const char* const fields[] = {"pad", "bank", "slice"};
    uint64_t v[3];
    for (unsigned i = 0; i < 3; ++i) {
        if (!attr_u64(part, fields[i], UINT32_MAX, &v[i])) {
            std::fprintf(stderr, "initialization failure part element missing required '%s' tag at line %d in %s.\n",
                         fields[i], part->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
    }
    for (unsigned bank = 0; bank < 32; ++bank) {
        if (((v[1] >> bank) & 1u) == 0)
            continue;
        zamtrel_ioctl_mel_event rec;
        uzmc_mel_record_init(&rec, ZMT_MEL_EVENT_INIT_FAILURE, 0, &in.info, in.injected);
        rec.u.init.pad = uint32_t(v[0]);
        rec.u.init.bank = bank;
        rec.u.init.slice = uint32_t(v[2]);
        int r = add_record(out, rec, in.e, "init failure");
        if (r != 0)
            return r;
    }
    return 0;
}

int fpga_upset_event(const event_in& in, const record_sink* out)
{
    static const char* const fields[] = {"timestamp", "SBEU_count", "SBEU_fatal_count", "MBEU_count"};
    uint64_t v[4];
    for (unsigned i = 0; i < 4; ++i) {
        bool ok;
        int64_t old_stamp;
        if (i == 0 && in.e->Attribute(fields[0]) != nullptr && in.e->Attribute(fields[0])[0] == '-') {
            // Older files carry the time stamp cut to 32 signed bits.
            ok = attr_int(in.e, fields[0], INT32_MIN, -1, &old_stamp);
            v[0] = uint64_t(old_stamp);
        } else {
            ok = attr_u64(in.e, fields[i], i == 0 ? UINT64_MAX : UINT32_MAX, &v[i]);
        }
        if (!ok) {
            std::fprintf(stderr, "FPGA upset event missing required '%s' tag at line %d in %s.\n", fields[i],
                         in.e->GetLineNum(), PLAYBACK_FN);
            return -22;
        }
    }
    // The info triple and the injected flag are not sent for an upset.
    zamtrel_ioctl_mel_event rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.type = ZMT_MEL_EVENT_FPGA_UPSET;
    rec.u.upset.timestamp = v[0];
    rec.u.upset.sbeu = uint32_t(v[1]);
    rec.u.upset.sbeu_fatal = uint32_t(v[2]);
    rec.u.upset.mbeu = uint32_t(v[3]);
    return add_record(out, rec, in.e, "FPGA upset");
}

int event_records(const XMLElement* e, const record_sink* out)
{
    const char* type = e->Attribute("type");
    if (type == nullptr) {
        std::fprintf(stderr, "No type attribute on Event element at line %d in %s.\n", e->GetLineNum(),
                     PLAYBACK_FN);
        return -22;
    }
    event_in in{e, {~0ull, 0, 0}, 0};
    uint64_t v;
    if (attr_u64(e, "erase_count", UINT64_MAX, &v))
        in.info.erase_count = v;
    if (e->Attribute("written_bytes") != nullptr && !attr_u64(e, "written_bytes", UINT64_MAX, &in.info.written_bytes))
        return malformed(e, "written_bytes");
    if (e->Attribute("timestamp") != nullptr && std::strcmp(type, "FPGA upset") != 0 &&
        !attr_u64(e, "timestamp", UINT64_MAX, &in.info.timestamp))
        return malformed(e, "timestamp");
    const char* injected = e->Attribute("injected");
    in.injected = injected != nullptr && std::strcmp(injected, "true") == 0;

    if (std::strcmp(type, "ecc correction") == 0)
        return ecc_event(in, out);
    if (std::strcmp(type, "erase failure") == 0)
        return failure_event(in, ERASE_FAILURE, out);
    if (std::strcmp(type, "program failure") == 0)
        return failure_event(in, PROGRAM_FAILURE, out);
    if (std::strcmp(type, "explicit retirement") == 0 || std::strcmp(type, "user failure") == 0 ||
        std::strcmp(type, "resuscitation") == 0)
        return retirement_event(in, out);
    if (std::strcmp(type, "initialization failure") == 0)
        return init_failure_event(in, out);
    if (std::strcmp(type, "FPGA upset") == 0)
        return fpga_upset_event(in, out);
    std::fprintf(stderr, "Unknown Event type '%s' at line %d in %s.\n", type, e->GetLineNum(), PLAYBACK_FN);
    return -22;
}

}  // namespace

XMLElement* uzmc_mel_add_root(XMLNode* doc, const char* name, uint32_t version)
{
    XMLDocument* d = doc->GetDocument();
    XMLElement* first = doc->FirstChildElement();
    if (first != nullptr)
        return first->InsertNewChildElement(name);
    doc->InsertEndChild(d->NewDeclaration("xml version=\"1.0\""));
    XMLElement* root = d->NewElement(name);
    doc->InsertEndChild(root);
    root->SetAttribute("version", version);
    root->SetAttribute("major", (version >> 24) & 0xffu);
    root->SetAttribute("minor", (version >> 16) & 0xffu);
    root->SetAttribute("micro", (version >> 8) & 0xffu);
    return root;
}

int uzmc_mel_parse_log(XMLDocument* doc, const void* log, size_t log_bytes)
{
    const auto* p = static_cast<const uint8_t*>(log);
    zmt_mel_header h;
    if (p == nullptr || log_bytes < sizeof(h)) {
        std::fprintf(stderr, "Media event log of %zu bytes is shorter than its header in %s.\n",
                     p == nullptr ? size_t(0) : log_bytes, PARSE_FN);
        return parse_failed();
    }
    std::memcpy(&h, p, sizeof(h));
    if (h.total_bytes < sizeof(h) || h.total_bytes > log_bytes) {
        std::fprintf(stderr, "Media event log claims %u bytes where %zu are given in %s.\n", h.total_bytes,
                     log_bytes, PARSE_FN);
        return parse_failed();
    }
    XMLElement* root = uzmc_mel_add_root(doc, MEL_ROOT_NAME, h.log_version);
    root->SetAttribute("version", h.log_version);
    root->SetAttribute("serial", fixed_text(h.serial, sizeof(h.serial)).c_str());
    root->SetAttribute("pads", h.pads);
    root->SetAttribute("planes", h.planes);
    root->SetAttribute("banks", h.banks);
    root->SetAttribute("blocks", h.eb_count);
    root->SetAttribute("program-time", h.program_time);

    XMLElement* event = nullptr;
    for (size_t off = sizeof(h); off < h.total_bytes;) {
        zmt_mel_entity eh;
        if (h.total_bytes - off < sizeof(eh)) {
            std::fprintf(stderr, "Entity at offset %zu runs past the log's end in %s.\n", off, PARSE_FN);
            return parse_failed();
        }
        std::memcpy(&eh, p + off, sizeof(eh));
        unsigned cls = ZMT_MEL_CLASS(eh.code);
        if (cls > ZMT_MEL_CLASS_LAYOUT) {
            std::fprintf(stderr, "Unknown entity tag 0x%x in %s.\n", unsigned(eh.code), PARSE_FN);
            return parse_failed();
        }
        if (eh.length < sizeof(eh)) {
            std::fprintf(stderr, "Invalid entity tag 0x%x size of %u bytes in %s.\n", unsigned(eh.code),
                         unsigned(eh.length), PARSE_FN);
            return parse_failed();
        }
        if (eh.length > h.total_bytes - off) {
            std::fprintf(stderr, "Entity tag 0x%x of %u bytes at offset %zu runs past the log's end in %s.\n",
                         unsigned(eh.code), unsigned(eh.length), off, PARSE_FN);
            return parse_failed();
        }
        const uint8_t* e = p + off;
        if (!entity_fits(eh.code, e, eh.length)) {
            std::fprintf(stderr, "Entity tag 0x%x of %u bytes is too short for its fields in %s.\n",
                         unsigned(eh.code), unsigned(eh.length), PARSE_FN);
            return parse_failed();
        }
        if (cls == ZMT_MEL_CLASS_EVENT) {
            event = doc->NewElement("event");
            fill_event(event, eh.code, e);
            root->InsertEndChild(event);
        } else if (cls == ZMT_MEL_CLASS_ACTION) {
            if (parse_action(eh.code, e, event) != 0)
                return parse_failed();
        } else if (cls == ZMT_MEL_CLASS_INFO) {
            if (parse_info(eh.code, e, event) != 0)
                return parse_failed();
        }
        off += eh.length;
    }
    return 0;
}

XMLElement* uzmc_mel_find_root(const char* name, XMLDocument* doc)
{
    XMLElement* outer = doc->FirstChildElement(name);
    if (outer == nullptr)
        return nullptr;
    XMLElement* inner = outer->FirstChildElement(MEL_ROOT_NAME);
    return inner != nullptr ? inner : outer;
}

void uzmc_mel_record_init(zamtrel_ioctl_mel_event* rec, uint32_t type, uint32_t leb,
                          const zmt_mel_event_info* info, uint8_t injected)
{
    std::memset(rec, 0, sizeof(*rec));
    rec->leb = leb;
    rec->type = type;
    if (info != nullptr)
        rec->info = *info;
    else
        rec->info.erase_count = ~0ull;
    rec->injected = injected;
}

namespace {

int replay_pass(const XMLElement* log, const record_sink& sink)
{
    for (const XMLElement* e = log->FirstChildElement("event"); e != nullptr; e = e->NextSiblingElement("event")) {
        int r = event_records(e, &sink);
        if (r != 0)
            return r;
    }
    return 0;
}

}  // namespace

int uzmc_mel_playback_records(const XMLElement* log, mel_record_sender send, void* ctx)
{
    if (log == nullptr) {
        std::fprintf(stderr, "No root element in %s.\n", PLAYBACK_FN);
        return -22;
    }
    // Every event is checked before the first record is handed out.
    int r = replay_pass(log, record_sink{nullptr, nullptr});
    if (r != 0 || send == nullptr)
        return r;
    return replay_pass(log, record_sink{send, ctx});
}
