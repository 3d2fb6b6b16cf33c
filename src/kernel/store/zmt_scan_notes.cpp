// The rebuild's pass-2 table and its note callbacks.
#include <errno.h>

#include "zmt_scan.h"
#include "zmt_scan_prescan.h"

// Routes pass 2's scan events to their callbacks; the two note callbacks defined here answer 0 for
// every note and read none of their arguments.
const zmt_scan_ops zmt_scan_pass2_ops = {
    zmt_scan_cb_trim_note, zmt_scan_cb_ignore, zmt_scan_cb_data, zmt_scan_cb_eb_note, nullptr, zmt_scan_cb_skip_mblk,
    nullptr,               nullptr,            zmt_scan_cb_erase_note,
};

int zmt_scan_cb_eb_note(zmt_scan_ctx *, const u8 *, zmt_nv_addr) { return 0; }

int zmt_scan_cb_erase_note(zmt_scan_ctx *, const u8 *, zmt_nv_addr) { return 0; }
