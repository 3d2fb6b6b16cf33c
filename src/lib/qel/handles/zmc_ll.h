// Raw media requests on one channel and the geometry questions about a
// LEB's pages and packets, for callers that hold the channel's low-level
// access (uzmc_ll_access_begin).
//
// Every request copies the driver's completion words into the channel's
// completion area, whatever its result, so requests on one channel must be
// serialised by the caller. Requests answer the result filter's value (0, or
// negative with errno); a data block that cannot be allocated answers
// ENOMEM as a positive value, with nothing sent.
#ifndef QEL_HANDLES_ZMC_LL_H
#define QEL_HANDLES_ZMC_LL_H

#include <cstdint>

#include "zmc.h"

struct zamtrel_user_ll_request;

// Request types, as the record carries them.
constexpr uint32_t ZMC_LL_ERASE = 0;
constexpr uint32_t ZMC_LL_APPEND = 1;
constexpr uint32_t ZMC_LL_READ = 2;
constexpr uint32_t ZMC_LL_BARRIER = 4;
constexpr uint32_t ZMC_LL_PROGRAM = 6;

// --- geometry ------------------------------------------------------------------------

struct zmc_converted_addr {
    uint16_t leb;
    uint16_t page;
    uint32_t offset;
};

// Each given output receives its reply word, all ones when the query failed.
int uzmc_geom_page_info(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t* capacity, uint32_t* offset);
uint32_t uzmc_geom_page_offset(zmc_channel* ch, uint16_t leb, uint16_t page);
uint32_t uzmc_geom_page_capacity(zmc_channel* ch, uint16_t leb, uint16_t page);
// 0xFFFF when the query fails.
uint16_t uzmc_geom_leb_page_count(zmc_channel* ch, uint16_t leb);
// All ones when the query fails.
uint32_t uzmc_geom_leb_capacity(zmc_channel* ch, uint16_t leb);
// 0, or -1 with the outputs untouched; each output may be null.
int uzmc_geom_leb_info(zmc_channel* ch, uint16_t leb, uint16_t* pages, uint32_t* usable, uint32_t* third);
// The reply word at byte 20 (or 16 with a selector); all ones on failure.
uint32_t uzmc_geom_packet_info(zmc_channel* ch, uint16_t leb, uint32_t address);
uint32_t uzmc_geom_packet_info_sel(zmc_channel* ch, uint16_t leb, uint32_t address, uint32_t selector);
// From the linear form to the packed form; *out is written in every case.
int uzmc_geom_convert_addr(zmc_channel* ch, uint32_t value, uint32_t value2, zmc_converted_addr* out);

// --- requests ------------------------------------------------------------------------

int uzmc_ll_erase_leb(zmc_channel* ch, uint16_t leb);
int uzmc_ll_write_page_flags(zmc_channel* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length,
                             uint32_t flags);
int uzmc_ll_write_page(zmc_channel* ch, uint16_t leb, uint16_t page, const void* data, uint32_t length);
int uzmc_ll_program_pages(zmc_channel* ch, uint16_t leb, uint16_t first_page, uint32_t pages, uint32_t flags);
int uzmc_ll_program_pages_plain(zmc_channel* ch, uint16_t leb, uint16_t first_page, uint32_t pages);
int uzmc_ll_read_masked(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                        uint32_t mask1, uint32_t mask2, uint32_t flags);
int uzmc_ll_read(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                 uint32_t flags);
int uzmc_ll_read_unflagged(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out,
                           uint32_t mask1, uint32_t mask2);
int uzmc_ll_read_plain(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t length, void* out);
int uzmc_ll_read_page_at(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t extra_offset, uint32_t length,
                         void* out, uint32_t flags);
int uzmc_ll_read_page_at_plain(zmc_channel* ch, uint16_t leb, uint16_t page, uint32_t extra_offset,
                               uint32_t length, void* out);
int uzmc_ll_read_page(zmc_channel* ch, uint16_t leb, uint16_t page, void* out);
int uzmc_ll_read_packet(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t a, uint32_t length,
                        void* out);
int uzmc_ll_read_packets(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t count, uint32_t size,
                         void* out);
int uzmc_ll_read_span(zmc_channel* ch, uint32_t page_word, uint32_t address, uint32_t a, uint32_t count,
                      uint32_t span, uint32_t unit, void* out);
// Fills and sends the caller's record, which must have room for the page
// after it; -1 without a command when the page query fails. No completion
// words are copied.
int uzmc_ll_prepare_page_read(zmc_channel* ch, uint16_t leb, uint16_t page, zamtrel_user_ll_request* rec);
int uzmc_ll_append(zmc_channel* ch, uint32_t a, uint32_t length, const void* data, uint32_t mode);
int uzmc_ll_append_packets(zmc_channel* ch, uint32_t a, uint32_t count, uint32_t b, uint32_t unit,
                           const void* data, uint32_t mode);
int uzmc_ll_append_raw(zmc_channel* ch, uint32_t length, const void* data, uint32_t mode);
int uzmc_ll_barrier(zmc_channel* ch, uint32_t mode);

// Sets the bit of each pad a text lists ("0,5-9,12"; a range whose last
// number is below its first sets nothing) in the caller's bitmap, which must
// cover the largest number. 0 for an empty or well-formed text; -EINVAL at
// the first character that is no comma, hyphen or end, with the bits set
// so far kept.
int uzmc_parse_pad_list(uint32_t* bitmap, const char* text);

#endif
