// The management-processor link as the board services call it: the
// driver's own address on the board's management tree and the key-value
// writes to its nodes.
//
// Boards whose sensors, LEDs and power monitor sit behind a management
// processor are reached through this link; every other board is served
// over the board I2C bus. The link itself is not built yet: no own address
// is ever known and no byte moves, which is each caller's answer for a
// board without a link.
#ifndef ZMT_PMP_H
#define ZMT_PMP_H

#include <zamtrel/zmt_types.h>

struct zamtrel_nand_device;

// An address on the management tree: the path length and its hops.
struct zmt_pmp_addr {
    u8 len;
    u8 hop[8];
};

// Keys of a management node that the board services write.
enum { ZMT_PMP_KEY_LEDS = 10, ZMT_PMP_KEY_ENDURANCE = 43 };

// Zeroes *a; true with the driver's own address in it once the link knows it.
bool zmt_pmp_get_address(struct zamtrel_nand_device *dev, struct zmt_pmp_addr *a);
// Writes `length` bytes of `key` at `offset` of the node at `to`; the bytes written.
u32 zmt_pmp_write(struct zamtrel_nand_device *dev, const struct zmt_pmp_addr *to, u8 key, u32 offset, u32 length,
                  const u8 *data);

#endif
