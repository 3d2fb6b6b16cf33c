// The NAND array's contents: every page of every chip (bank, pad), data and
// spare bytes, addressed by the chip's row address (block address with its
// die bits, page). Erased bytes read 0xFF; a program can only clear bits.
//
// In a card directory the contents are "nand.img", a sparse file: each byte
// is stored inverted, so that a hole (never written, or erased) is erased
// flash. Pages lie in the order bank, pad, block address, page.
//
// In memory, a page is allocated when it is first programmed and kept for
// the store's life: an erase only moves its block to a new erase generation,
// so erased pages cost nothing to erase and nothing to program again. Its
// bytes are held as they read (not inverted), so that the card's array work
// can stripe into a page and join out of it in place (peek, claim).
//
// Thread-safe: each call is atomic with respect to the others. The bytes
// peek and claim give stay valid for the store's life, but their contents
// change with the page: a caller reads or writes them only while nothing
// else programs or erases that page. In the card every page belongs to one
// board bank, whose commands run in order on that bank's one worker, so
// the workers of different banks use their pages side by side.
#ifndef CARD_NAND_STORE_H
#define CARD_NAND_STORE_H

#include <zamtrel/zmt_types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace card {

struct NandShape {
    u32 banks = 1;
    u32 pads = 8;
    u32 dies = 1;
    u32 block_shift = 12;  // log2 blocks of a die's address space
    u32 pages_shift = 8;   // log2 pages per block
    u32 raw_page_bytes = 8192 + 448;
    u64 block_addresses() const { return u64{dies} << block_shift; }
};

class NandStore {
public:
    // Contents in memory only.
    explicit NandStore(const NandShape &shape);
    // Contents in `path` (created when missing). Null with *err set when the
    // file cannot be opened.
    static std::unique_ptr<NandStore> open_file(const std::string &path, const NandShape &shape,
                                                std::string *err);
    ~NandStore();
    NandStore(const NandStore &) = delete;
    NandStore &operator=(const NandStore &) = delete;

    const NandShape &shape() const { return shape_; }

    // 0, -EINVAL for an address outside the shape or a range past the page
    // end, -EIO when the file fails.
    int read(u32 bank, u32 pad, u32 block, u32 page, u32 offset, void *buf, u32 len) const;
    // Programs bytes: each stored byte becomes old AND new.
    int program(u32 bank, u32 pad, u32 block, u32 page, u32 offset, const void *buf, u32 len);
    // Erases one block of one chip (all its pages read 0xFF again).
    int erase(u32 bank, u32 pad, u32 block);

    // In memory: the page's raw_page_bytes as they read (0xFF bytes when it
    // reads erased) and, in *version, a number that changes whenever the
    // page is programmed or erased (0 while it reads erased). Null for a
    // file store or an address outside the shape.
    const u8 *peek(u32 bank, u32 pad, u32 block, u32 page, u64 *version = nullptr) const;
    // In memory, of a page that reads erased: marks it programmed and gives
    // its raw_page_bytes, which the caller then writes whole (what a
    // program of every byte would store), and its new version. Null,
    // nothing changed, for a file store, a page already programmed or an
    // address outside the shape.
    u8 *claim(u32 bank, u32 pad, u32 block, u32 page, u64 *version = nullptr);

private:
    // One block of one chip in memory: its erase generation and, per page,
    // the generation it was programmed in (a page of an older generation
    // reads erased) and its bytes.
    struct MemBlock {
        u32 gen = 1;
        std::vector<u32> page_gen;
        std::vector<u64> page_ver;  // per page: its version once programmed
        std::vector<std::unique_ptr<u8[]>> pages;
    };

    u64 page_index(u32 bank, u32 pad, u32 block, u32 page) const;
    u64 block_key(u32 bank, u32 pad, u32 block) const;
    bool in_shape(u32 bank, u32 pad, u32 block, u32 page, u32 offset, u32 len) const;
    // The page's stored bytes, or null when it reads erased.
    const u8 *mem_page(u32 bank, u32 pad, u32 block, u32 page) const;
    // The page's bytes, allocated when missing, now of the block's current
    // generation; *was_erased: whether it read erased before. mu_ held.
    u8 *mem_page_for_program(u32 bank, u32 pad, u32 block, u32 page, bool *was_erased);

    NandShape shape_;
    int fd_ = -1;
    mutable std::mutex mu_;
    std::unordered_map<u64, MemBlock> mem_;  // in-memory blocks
    std::vector<u8> scratch_;                // a file page being programmed
    std::vector<u8> erased_;                 // raw_page_bytes of 0xFF
    u64 versions_ = 0;                       // the last page version given
};

}  // namespace card

#endif
