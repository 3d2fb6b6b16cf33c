// Media event log client, device half.
#include "zmc_mel_client.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>

#include "zmc.h"
#include "zmc_cmd.h"
#include "zmc_mel.h"

using tinyxml2::XMLElement;

namespace {

constexpr const char* CHECK_FN = "uzmc_mel_compatability_check";
constexpr const char* PLAYBACK_FN = "uzmc_mel_playback_events";
constexpr uint32_t SUPPORTED_VERSION = 3;
// A reply larger than this is not a log this library takes in.
constexpr uint32_t LOG_LIMIT = 256u << 20;

int send_record(int fd, zamtrel_ioctl_mel_event* rec)
{
    return uzmc_ioctl(fd, ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT, rec);
}

// The attribute as an unsigned 32-bit number: 1 present and read, 0
// absent, -1 present but not a number (after the diagnostic).
int read_u32(const XMLElement* e, const char* name, uint32_t* out)
{
    const char* text = e->Attribute(name);
    if (text == nullptr)
        return 0;
    unsigned v = 0;
    if (std::sscanf(text, "%u", &v) != 1) {
        std::fprintf(stderr, "Malformed '%s' attribute '%s' in %s.\n", name, text, CHECK_FN);
        return -1;
    }
    *out = v;
    return 1;
}

int sender(const mel_playback_event& ev, void* ctx)
{
    int fd = *static_cast<int*>(ctx);
    zamtrel_ioctl_mel_event rec = ev.rec;
    int r = send_record(fd, &rec);
    if (r != 0)
        std::fprintf(stderr, "Error adding %s at line %d in %s.\n", ev.what, ev.line, PLAYBACK_FN);
    return r;
}

// The card a log is held against: its pads, planes, banks and erase blocks
// (16 significant bits, as a log keeps them), and the chips its event
// records can name.
struct card_shape {
    uint32_t pads;
    uint32_t planes;
    uint32_t banks;
    uint32_t lebs;
    uint32_t chips;
};

// 0, or the geometry query's code after the diagnostic.
int query_card(int fd, card_shape* s)
{
    zamtrel_ioctl_geometry geo;
    int r = uzmc_query_geometry(fd, 0, &geo);
    if (r != 0) {
        std::fprintf(stderr, "Unable to determine channel geometry in %s.\n", CHECK_FN);
        return r;
    }
    const zmt_channel_geometry& g = geo.geometry;
    const uint64_t chips = uint64_t(g.banks) * g.planes * g.total_pads;
    *s = {g.total_pads, g.planes, g.banks, g.leb_count & 0xFFFFu,
          uint32_t(chips < ZMT_MEL_CHIPS ? chips : ZMT_MEL_CHIPS)};
    return 0;
}

}  // namespace

void* uzmc_mel_get_log(int fd, size_t* capacity)
{
    uint32_t size = 8;
    void* buffer = nullptr;
    for (;;) {
        void* grown = std::realloc(buffer, size);
        if (grown == nullptr) {
            std::fprintf(stderr, "Out of memory in %s.\n", "uzmc_mel_get_log");
            std::free(buffer);
            errno = ENOMEM;
            return nullptr;
        }
        buffer = grown;
        std::memcpy(buffer, &size, sizeof size);
        int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_QUERY_MEL, buffer);
        if (r == 0) {
            if (capacity != nullptr)
                *capacity = size;
            return buffer;
        }
        int e = errno;
        uint32_t wanted = 0;
        std::memcpy(&wanted, buffer, sizeof wanted);
        if (wanted > size && wanted <= LOG_LIMIT) {
            size = wanted;
            continue;
        }
        std::fprintf(stderr, "unexpected ZAMTREL_IOCTL_QUERY_MEL result %d (%d).\n", r, e);
        std::free(buffer);
        errno = e ? e : EIO;
        return nullptr;
    }
}

int uzmc_mel_compatability_check(int fd, const XMLElement* log)
{
    if (log == nullptr) {
        std::fprintf(stderr, "No root element in %s.\n", CHECK_FN);
        return -22;
    }
    uint32_t v = 0;
    int has = read_u32(log, "version", &v);
    if (has < 0)
        return -22;
    if (has > 0 && v > SUPPORTED_VERSION) {
        std::fprintf(stderr, "This Media Event Log has version %u; this tool supports version %u or less.\n", v,
                     SUPPORTED_VERSION);
        return -9;
    }
    if (const char* serial = log->Attribute("serial")) {
        zamtrel_ioctl_device_info info;
        std::memset(&info, 0, sizeof info);
        int r = uzmc_query_device_info_raw(fd, &info);
        if (r != 0) {
            std::fprintf(stderr, "Unable to retrieve serial number from device in %s.\n", CHECK_FN);
            return r;
        }
        char card[sizeof info.serial + 1];
        std::memcpy(card, info.serial, sizeof info.serial);
        card[sizeof info.serial] = '\0';
        if (std::strcmp(serial, card) != 0) {
            std::fprintf(stderr,
                         "This Media Event Log was retrieved from the card with serial number %s; the selected "
                         "card has serial number %s.\n",
                         serial, card);
            return -9;
        }
    }
    card_shape card;
    int r = query_card(fd, &card);
    if (r != 0)
        return r;
    struct {
        const char* name;
        uint32_t card;
        const char* what;
    } const fields[] = {
        {"pads", card.pads, "pads"},
        {"planes", card.planes, "planes"},
        {"banks", card.banks, "banks"},
        {"blocks", card.lebs, "erase blocks"},
    };
    for (const auto& f : fields) {
        has = read_u32(log, f.name, &v);
        if (has < 0)
            return -22;
        if (has > 0 && v != f.card) {
            std::fprintf(stderr,
                         "This Media Event Log was retrieved from a card with %u %s; the selected card has %u %s.\n",
                         v, f.what, f.card, f.what);
            return -9;
        }
    }
    return 0;
}

namespace {

// What the card's map takes: LEBs below its count, chips below its count.
struct card_bounds {
    uint32_t lebs;
    uint32_t chips;
    int refused;
};

// The checking pass's sink: sends nothing, only holds every record against
// the card the way the driver will, so that a log the driver would refuse
// half-way is refused before the map is reset for it.
int check_against_card(const mel_playback_event& ev, void* ctx)
{
    auto* b = static_cast<card_bounds*>(ctx);
    if (ev.rec.leb >= b->lebs) {
        std::fprintf(stderr, "The %s event at line %d names erase block %u; the selected card has %u erase blocks.\n",
                     ev.what, ev.line, ev.rec.leb, b->lebs);
        return b->refused = -22;
    }
    const uint32_t chip = zmt_mel_event_chip_past(&ev.rec, b->chips);
    if (chip < ZMT_MEL_CHIPS) {
        std::fprintf(stderr, "The %s event at line %d names chip %u; the selected card has %u chips.\n", ev.what,
                     ev.line, chip, b->chips);
        return b->refused = -22;
    }
    return 0;
}

}  // namespace

int uzmc_mel_check_fits_card(int fd, const XMLElement* log)
{
    card_shape card;
    int r = query_card(fd, &card);
    if (r != 0)
        return r;
    card_bounds b{card.lebs, card.chips, 0};
    r = uzmc_mel_playback_records(log, check_against_card, &b);
    return r != 0 ? r : b.refused;
}

int uzmc_mel_playback_events(int fd, const XMLElement* log)
{
    return uzmc_mel_playback_records(log, sender, &fd);
}

int uzmc_mel_event_ecc_correction(int fd, uint32_t leb, const uint8_t counts[ZMT_MEL_CHIPS],
                                  const zmt_mel_event_info* info, uint8_t injected)
{
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, ZMT_MEL_EVENT_ECC_COUNTS, leb, info, injected);
    if (counts != nullptr)
        std::memcpy(rec.u.ecc_counts, counts, sizeof rec.u.ecc_counts);
    return send_record(fd, &rec);
}

static int failure_event(int fd, uint32_t type, uint32_t leb, const uint32_t bits[ZMT_MEL_CHIP_WORDS],
                         const zmt_mel_event_info* info, uint8_t injected)
{
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, type, leb, info, injected);
    if (bits != nullptr)
        std::memcpy(rec.u.chip_bits, bits, sizeof rec.u.chip_bits);
    return send_record(fd, &rec);
}

int uzmc_mel_event_erase_failure(int fd, uint32_t leb, const uint32_t bits[ZMT_MEL_CHIP_WORDS],
                                 const zmt_mel_event_info* info, uint8_t injected)
{
    return failure_event(fd, ZMT_MEL_EVENT_ERASE_FAILURE, leb, bits, info, injected);
}

int uzmc_mel_event_program_failure(int fd, uint32_t leb, const uint32_t bits[ZMT_MEL_CHIP_WORDS],
                                   const zmt_mel_event_info* info, uint8_t injected)
{
    return failure_event(fd, ZMT_MEL_EVENT_PROGRAM_FAILURE, leb, bits, info, injected);
}

int uzmc_mel_event_init_failure(int fd, uint32_t pad, uint32_t bank, uint32_t slice,
                                const zmt_mel_event_info* info, uint8_t injected)
{
    zamtrel_ioctl_mel_event rec;
    uzmc_mel_record_init(&rec, ZMT_MEL_EVENT_INIT_FAILURE, 0, info, injected);
    rec.u.init.pad = pad;
    rec.u.init.bank = bank;
    rec.u.init.slice = slice;
    return send_record(fd, &rec);
}

int uzmc_mel_event_fpga_upset(int fd, uint64_t timestamp, uint32_t sbeu, uint32_t sbeu_fatal, uint32_t mbeu)
{
    zamtrel_ioctl_mel_event rec;
    std::memset(&rec, 0, sizeof rec);
    rec.type = ZMT_MEL_EVENT_FPGA_UPSET;
    rec.u.upset.timestamp = timestamp;
    rec.u.upset.sbeu = sbeu;
    rec.u.upset.sbeu_fatal = sbeu_fatal;
    rec.u.upset.mbeu = mbeu;
    return send_record(fd, &rec);
}

int uzmc_leb_map_reset_and_hold(int fd)
{
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_RESET_LEB_MAP, nullptr);
    if (r != 0)
        return r;
    return uzmc_set_leb_map_hold(fd, true);
}

int uzmc_set_ecc_mode(zmc_channel* channel, uint32_t value)
{
    return uzmc_ioctl(channel->record->fd, ZAMTREL_IOCTL_SET_ECC_MODE, &value);
}

int uzmc_query_leb_lwl_retired(int fd, uint16_t leb, bool* retired)
{
    zamtrel_ioctl_leb_info rec;
    int r = uzmc_query_leb_info(fd, 0, leb, &rec);
    *retired = r == 0 && rec.lwl_retired != 0;
    return r;
}
