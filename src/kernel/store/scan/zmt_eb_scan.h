// The header scan of attach: the erase-block header of every LEB of a
// channel read through the channel's read requests, each LEB's functional
// and process state set from it, and the logs found collected in log-info
// slots, checked for one consistent format.
//
// Runs during attach, single-threaded, before any agent starts. Reads sleep:
// thread context only. Every header is outside input: it is checked
// (zmt_eb_header_check) before any field of it is kept.
#ifndef ZMT_EB_SCAN_H
#define ZMT_EB_SCAN_H

#include <zamtrel/zmt_errno.h>
#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct zmt_eb_header;
struct zmt_log_info;
struct zmt_log_leb;

enum {
    ZMT_EUNCORRECTABLEECC = EUNCORRECTABLEECC,
    ZMT_EB_HEADER_READ_RAW = 0x20,  // read flag of a raw header read
};

// Bytes a header-area read takes from byte 0 of an LEB: the MAC header
// chunk and the whole ECC chunks that hold the header proper. A buffer given
// to zmt_read_eb_header_area holds at least this many.
u32 zmt_eb_header_read_bytes(const struct zamtrel_channel *ch);

// Reads the LEB's header area into buf; *hdr points at the header proper,
// one ECC chunk in. 0 (an LEB without a whitening seed reads as erased,
// opcode 0xFF, without a media access), -EUNCORRECTABLEECC for an LEB whose
// map record says its header is unreadable, or the read's failure.
int zmt_read_eb_header_area(struct zamtrel_channel *ch, u8 *buf, u16 leb,
                            struct zmt_eb_header **hdr, int raw);

// Scans every LEB of the channel into the per-LEB records (one per LEB of
// the channel) and the n log-info slots. 0; -EINVAL for a second unreadable
// header, a header that is not one, one of another LEB or log id, more logs
// than slots, or two headers of one format that disagree; -EBADF for an
// unsupported format version; -ENOMEM. Headers of a cache format, or of two
// format sequences of one log, set the channel's format-invalid flag.
int zmt_read_eb_headers(struct zamtrel_channel *ch, struct zmt_log_leb *lebs,
                        struct zmt_log_info *info, u32 n, int raw);

// Fills a log-info slot from a valid header; the slot's corrupt-header
// count is kept. 0.
int zmt_match_or_add_log_info(struct zmt_log_info *slot, const struct zmt_eb_header *h);
void zmt_log_info_clear(struct zmt_log_info *info, u32 n);

#endif
