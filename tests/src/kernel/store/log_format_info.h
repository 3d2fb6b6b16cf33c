// The format geometry the card-model log tests and the attach benchmark
// give their logs: 512-byte sectors, index lists for every packet (fast
// rescan level 1), one log id, format sequence and volume id.
#ifndef TESTS_SRC_KERNEL_STORE_LOG_FORMAT_INFO_H
#define TESTS_SRC_KERNEL_STORE_LOG_FORMAT_INFO_H

#include "store/log/zmt_eb_header.h"

namespace zmt_test {

inline zmt_log_info log_format_info(u64 capacity) {
    zmt_log_info info{};
    info.fast_rescan = 1;
    info.log_id = 1;
    info.format_sequence = 0x51;
    for (int i = 0; i < 16; i++)
        info.volume_id[i] = (u8)(0xC0 + i);
    info.sector_size = 512;
    info.capacity = capacity;
    info.format_word = 0x1234;
    return info;
}

}  // namespace zmt_test

#endif
