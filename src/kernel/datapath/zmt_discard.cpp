// The discard entry of the dispatch until the trim path is built: refused,
// nothing unmapped.
#include <errno.h>

#include "datapath/zmt_bio.h"

#include "kzmt_log.h"

s32 zmt_handle_discard_bio(struct zmt_device *, struct kzmt_bio *bio)
{
    zmt_bio_complete(bio, bio->size, -EOPNOTSUPP);
    return -EOPNOTSUPP;
}
