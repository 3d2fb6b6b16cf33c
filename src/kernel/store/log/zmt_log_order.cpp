// Log order as the store and the forward map see it: the successor of an
// LEB, the advance of a log address and the position of an address.
#include <errno.h>

#include "store/log/zmt_log.h"

void zmt_log_store_fail(zmt_log *log, u32 reason) {
    log->fail_reason = reason;
    if (log->ops && log->ops->fail)
        log->ops->fail(log, reason);
}

int zmt_log_next_leb(zmt_log *log, u16 *leb, u32 *header_bytes) {
    if (header_bytes)
        *header_bytes = 0;
    if (!log || !log->ops || !log->ops->next_leb) {
        *leb = 0xFFFF;
        return -EINVAL;
    }
    u16 next = 0xFFFF;
    int rc = log->ops->next_leb(log, *leb, &next);
    *leb = rc ? 0xFFFF : next;
    return rc;
}

u64 zmt_log_addr_advance(zmt_log *log, u64 a, u64 n) {
    if (a < 16)
        return a;
    u32 leb = zmt_log_addr_leb(log, a);
    u64 p = zmt_log_addr_packet(log, a);
    u64 count = zmt_log_leb_packets(log, (u16)leb);
    if (p + n < count)
        return a + n;
    u64 r = p + n - count;
    for (;;) {
        u16 l = (u16)leb;
        if (zmt_log_next_leb(log, &l, nullptr))
            return ~0ull;
        leb = l;
        count = zmt_log_leb_packets(log, (u16)leb);
        if (r < count)
            return 16 + (u64)leb * log->addr_stride + r;
        r -= count;
    }
}

u64 zmt_log_addr_position(zmt_log *log, u64 a) {
    u32 leb = zmt_log_addr_leb(log, a);
    u64 seq = log->ops && log->ops->leb_sequence ? log->ops->leb_sequence(log, (u16)leb) : 0;
    return (seq << 24) | (zmt_log_addr_packet(log, a) & 0xFFFFFF);
}
