// Block files: a window of an attached device's sectors used as a
// sequential file by an in-kernel client. A file is opened over an LBA
// range, written and read at one cursor in whole sectors through a 16 KiB
// buffer, and its size is the highest sector written. The driver itself
// opens none.
//
// The attach makes the device's list of files. An open file holds the
// device as an opener of its block node does, so a detach is refused while
// one is open; only a forced detach frees the files still open (without
// writing what is buffered: a write is on the media once the call that
// took it was told to sync, a flush, a read, a seek or a close succeeded),
// and their holder must not use them afterwards. Each file's calls are serialised by its own mutex
// "zmt_blk_file_access_mutex"; the list and its count by
// "zmt_blk_file_list_access_mutex", which close takes after releasing the
// file's. Every transfer is a synchronous device read or write: thread
// context, sleeps.
#ifndef ZMT_BLK_FILE_H
#define ZMT_BLK_FILE_H

#include <zamtrel/zmt_types.h>

struct zmt_device;
struct zmt_blk_file;

enum {
    ZMT_BLK_FILE_BUFFER = 16384,
    ZMT_BLK_FILES_MAX = 32,
};

// The device's list: 0 (also when it exists) or -ENOMEM.
int zmt_blk_files_init(struct zmt_device *dev);
// Frees every open file, then the list. 0.
int zmt_blk_files_teardown(struct zmt_device *dev);

// Opens [start, start + count) of the device: *out the file, *block_size
// the device's sector size. A window that holds mapped sectors from its
// start on opens with those as its size. -EINVAL (bad argument, failed
// channel, a window outside the device or overlapping an open file's),
// -EMFILE (32 open), -ENOMEM, or the map walk's failure.
int zmt_blk_file_open(struct zmt_device *dev, struct zmt_blk_file **out, u32 *block_size, u64 start,
                      u64 count);
// Writes what is buffered, then frees the file. A failed write leaves the
// file open and is returned.
int zmt_blk_file_close(struct zmt_blk_file *file);
int zmt_blk_file_flush(struct zmt_blk_file *file);
// Takes whole sectors at the cursor, cut at the window's end (*taken the
// bytes taken); full 16 KiB buffers are written at once, the rest is kept
// until a flush (at once with sync).
int zmt_blk_file_write(struct zmt_blk_file *file, const void *data, u64 bytes, u64 *taken, int sync);
// Flushes, then reads whole sectors from the cursor up to the size (*got
// the bytes read).
int zmt_blk_file_read(struct zmt_blk_file *file, void *buffer, u64 bytes, u64 *got);
// Flushes, then moves the cursor to the byte offset, at most to the size.
int zmt_blk_file_seek(struct zmt_blk_file *file, u64 offset);
// Size in bytes (sectors written and what is buffered) and the cursor in
// bytes (with what is buffered). -EINVAL for no file.
int zmt_blk_file_size(struct zmt_blk_file *file, u64 *bytes);
int zmt_blk_file_tell(struct zmt_blk_file *file, u64 *bytes);

#endif
