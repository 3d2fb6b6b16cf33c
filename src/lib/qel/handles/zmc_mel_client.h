// Media event log client, device half: the whole binary log read from the
// driver, the check that a log fits the card it is about to be written to,
// and the replay of an XML log into the driver one PLAYBACK_MEL_EVENT
// record at a time.
//
// Every routine prints its diagnostics to standard error and reports failure
// by its result; none keeps state.
#ifndef QEL_HANDLES_ZMC_MEL_CLIENT_H
#define QEL_HANDLES_ZMC_MEL_CLIENT_H

#include <cstddef>
#include <cstdint>

#include <tinyxml2.h>
#include <zamtrel/zmt_mel.h>

struct zmc_channel;

// The driver's QUERY_MEL reply in a heap buffer (free it with
// uzmc_mel_free_log), or NULL with errno set after a diagnostic. The buffer
// is first sized to learn the log's size and grown until the reply fits;
// *capacity (when given) receives the buffer's size, which bounds every
// read of the reply.
void* uzmc_mel_get_log(int fd, size_t* capacity);

// 0 when the log element fits the card behind `fd` (each attribute is
// compared only when present: version at most 3, serial, pads, planes,
// banks, erase blocks); -22 for no element or an attribute that is not a
// number, -9 for a difference, a failing command's result.
int uzmc_mel_compatability_check(int fd, const tinyxml2::XMLElement* log);
// Holds every event of the log against the card's geometry as the driver
// will (an LEB past the card's, a chip past its chips), sending nothing: 0,
// -22 with a diagnostic for the first event the card would refuse, or the
// geometry query's code. Run before the map is reset for a replay, so that
// such a log changes nothing.
int uzmc_mel_check_fits_card(int fd, const tinyxml2::XMLElement* log);

// Replays the log's events into the driver. Every event is checked first:
// -22 for the first malformed element with nothing sent; else the result of
// the first record the driver refuses (records sent before it stay), or 0.
int uzmc_mel_playback_events(int fd, const tinyxml2::XMLElement* log);

// One record each (type 1, 2, 3, 4, 6); info NULL sends an unknown erase
// count, no written bytes and no time.
int uzmc_mel_event_ecc_correction(int fd, uint32_t leb, const uint8_t counts[ZMT_MEL_CHIPS],
                                  const zmt_mel_event_info* info, uint8_t injected);
int uzmc_mel_event_erase_failure(int fd, uint32_t leb, const uint32_t bits[ZMT_MEL_CHIP_WORDS],
                                 const zmt_mel_event_info* info, uint8_t injected);
int uzmc_mel_event_program_failure(int fd, uint32_t leb, const uint32_t bits[ZMT_MEL_CHIP_WORDS],
                                   const zmt_mel_event_info* info, uint8_t injected);
int uzmc_mel_event_init_failure(int fd, uint32_t pad, uint32_t bank, uint32_t slice,
                                const zmt_mel_event_info* info, uint8_t injected);
int uzmc_mel_event_fpga_upset(int fd, uint64_t timestamp, uint32_t sbeu, uint32_t sbeu_fatal, uint32_t mbeu);

// RESET_LEB_MAP, then the commit hold on: the first failing result, or 0.
int uzmc_leb_map_reset_and_hold(int fd);
// SET_ECC_MODE on the channel's control device.
int uzmc_set_ecc_mode(zmc_channel* channel, uint32_t value);
// QUERY_LEB_INFO of one LEB of channel 0: *retired is the reply's
// wear-levelling word being non-zero (false when the command failed).
int uzmc_query_leb_lwl_retired(int fd, uint16_t leb, bool* retired);

#endif
