// Media event log client, conversion half: the binary log of a QUERY_MEL
// reply to its XML document, and an XML log back to the PLAYBACK_MEL_EVENT
// records that replay it.
//
// Every routine prints its diagnostics to standard error and reports failure
// by its result; none keeps state. The routines are not thread-safe on one
// document (TinyXML documents are not), and callers serialise their use of
// one document.
#ifndef QEL_HANDLES_ZMC_MEL_H
#define QEL_HANDLES_ZMC_MEL_H

#include <cstddef>
#include <cstdint>

#include <tinyxml2.h>
#include <zamtrel/zmt_mel.h>

// The name of the log element.
inline constexpr const char* MEL_ROOT_NAME = "media_event_log";

// Converts the log (header and entities, `log_bytes` readable bytes at
// `log`) into elements of `doc` (uzmc_mel_add_root with the header's
// version). 0 on success. A log that is malformed anywhere (a header shorter
// than its 165 bytes or a total beyond the bytes given, an entity that runs
// past the total, is shorter than its fields or claims more entries than it
// holds, an unknown class, an info or action entity before the first event)
// gives -1 with errno EINVAL after a diagnostic; the document then keeps what
// was built before the failing entity, and callers must not present it as
// the log.
int uzmc_mel_parse_log(tinyxml2::XMLDocument* doc, const void* log, size_t log_bytes);

// A new log element named `name`: with the XML declaration and the version
// attributes ("version", "major", "minor", "micro") when `doc` has no
// element yet; otherwise, without attributes, as the last child of the
// document's first element.
tinyxml2::XMLElement* uzmc_mel_add_root(tinyxml2::XMLNode* doc, const char* name, uint32_t version);

// The element at name / "media_event_log" when there is one, else the
// element `name`, else NULL.
tinyxml2::XMLElement* uzmc_mel_find_root(const char* name, tinyxml2::XMLDocument* doc);

// One replay record with what names it in the sender's diagnostics.
struct mel_playback_event {
    zamtrel_ioctl_mel_event rec;
    int line;              // line of the event element in the XML text
    const char* what;      // "ecc failure", "erase failure", ... for "Error adding %s"
};

// Receives one replay record; a non-zero result (the driver refused it)
// stops the replay and is its result.
using mel_record_sender = int (*)(const mel_playback_event& ev, void* ctx);

// Replays the "event" children of `log` in document order, one record each
// (an initialization failure one per bank of its mask). Every event is
// checked before the first record is handed to `send`: on the first
// malformed element (or a NULL `log`: a text without a log element) it
// prints its diagnostic and returns -22 with nothing sent. Otherwise the
// first non-zero result of `send` (records sent before it stay sent), or 0.
// A NULL `send` only checks: callers check a log this way before they reset
// the device's map for its replay, so bad input resets nothing.
int uzmc_mel_playback_records(const tinyxml2::XMLElement* log, mel_record_sender send, void* ctx);

// Starts a replay record of `type`: zeroed, with the LEB, the info triple
// (NULL: erase count unknown, written bytes and time 0) and the injected
// flag. Every sender of PLAYBACK_MEL_EVENT fills its record through this.
void uzmc_mel_record_init(zamtrel_ioctl_mel_event* rec, uint32_t type, uint32_t leb,
                          const zmt_mel_event_info* info, uint8_t injected);

#endif
