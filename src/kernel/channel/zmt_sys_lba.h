// The system LBA space: where the log's own packets and metadata blocks sit,
// above the host's LBAs. Everything that writes one of them, or tells one
// apart from host data (the channel's index lists, the store's scans and
// metadata, the groomer), takes its region from here.
#ifndef ZMT_SYS_LBA_H
#define ZMT_SYS_LBA_H

// Host LBAs lie below this.
#define ZMT_HOST_LBA_END (1ull << 48)

#define ZMT_SYS_LBA_VSU 0x00FFFFFFFAF5C000ull
#define ZMT_SYS_LBA_VSU_SPAN 0x4000ull
#define ZMT_SYS_LBA_FOOTERS 0x00FFFFFFFAF60000ull      // + LEB
#define ZMT_SYS_LBA_CACHE_BITS 0x00FFFFFFFAF70000ull
#define ZMT_SYS_LBA_VBM 0x00FFFFFFFEF70000ull          // bitmap records, up to the parameters
#define ZMT_SYS_LBA_VBM_SPAN 0x1000000ull
#define ZMT_SYS_LBA_PARAMS 0x00FFFFFFFFF70000ull
#define ZMT_SYS_LBA_PARAMS_SPAN 0x20000ull
#define ZMT_SYS_LBA_LEB_RECORDS 0x00FFFFFFFFF90000ull
#define ZMT_SYS_LBA_EB_NOTES 0x00FFFFFFFFFC0000ull     // + LEB
#define ZMT_SYS_LBA_EB_NOTES_SPAN 0x20000ull
#define ZMT_SYS_LBA_EB_HEADERS 0x00FFFFFFFFFE0000ull   // + LEB
// Erase, trim and discard notes: one window of ZMT_SYS_LBA_NOTE_SPAN each.
#define ZMT_SYS_LBA_ERASE_NOTE 0x00FFFFFFFFFF79D0ull
#define ZMT_SYS_LBA_TRIM_NOTE 0x00FFFFFFFFFF79E0ull
#define ZMT_SYS_LBA_DISCARD_NOTE 0x00FFFFFFFFFF79F0ull
#define ZMT_SYS_LBA_NOTE_SPAN 16ull
// Index lists and the log's other private packets.
#define ZMT_SYS_LBA_INDEX 0x00FFFFFFFFFF7A00ull
#define ZMT_SYS_LBA_INDEX_END 0x00FFFFFFFFFF7E00ull

#endif
