// NAND contents: a sparse file of inverted bytes, or memory.
#include <card/nand_store.h>

#include <card/lanes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace card {
namespace {

// A program: the stored bytes become old AND new; in the file, whose bytes
// are stored inverted, stored OR NOT new.
void and_into(u8 *d, const u8 *s, u32 n)
{
    lanes_detail::bytes_into(d, s, n, [](auto a, auto b) { return a & b; });
}

void or_not_into(u8 *d, const u8 *s, u32 n)
{
    lanes_detail::bytes_into(d, s, n, [](auto a, auto b) { return a | ~b; });
}

}  // namespace

NandStore::NandStore(const NandShape &shape) : shape_(shape), erased_(shape.raw_page_bytes, 0xFF) {}

std::unique_ptr<NandStore> NandStore::open_file(const std::string &path, const NandShape &shape,
                                                std::string *err)
{
    // Never through a link, and only a regular file: a FIFO would hang the
    // first read and a device would swallow the card's contents.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        if (err) *err = path + " is not a regular file";
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto st = std::unique_ptr<NandStore>(new NandStore(shape));
    st->fd_ = fd;
    return st;
}

NandStore::~NandStore()
{
    if (fd_ >= 0) ::close(fd_);
}

bool NandStore::in_shape(u32 bank, u32 pad, u32 block, u32 page, u32 offset, u32 len) const
{
    return bank < shape_.banks && pad < shape_.pads && block < shape_.block_addresses() &&
           page < (1u << shape_.pages_shift) && offset <= shape_.raw_page_bytes &&
           len <= shape_.raw_page_bytes - offset;
}

u64 NandStore::page_index(u32 bank, u32 pad, u32 block, u32 page) const
{
    return (block_key(bank, pad, block) << shape_.pages_shift) + page;
}

u64 NandStore::block_key(u32 bank, u32 pad, u32 block) const
{
    u64 chip = u64{bank} * shape_.pads + pad;
    return chip * shape_.block_addresses() + block;
}

const u8 *NandStore::mem_page(u32 bank, u32 pad, u32 block, u32 page) const
{
    auto it = mem_.find(block_key(bank, pad, block));
    if (it == mem_.end()) return nullptr;
    const MemBlock &b = it->second;
    return b.page_gen[page] == b.gen ? b.pages[page].get() : nullptr;
}

int NandStore::read(u32 bank, u32 pad, u32 block, u32 page, u32 offset, void *buf, u32 len) const
{
    if (!in_shape(bank, pad, block, page, offset, len)) return -EINVAL;
    std::lock_guard<std::mutex> g(mu_);
    u8 *out = static_cast<u8 *>(buf);
    if (fd_ < 0) {
        const u8 *p = mem_page(bank, pad, block, page);
        if (!p) std::memset(out, 0xFF, len);
        else std::memcpy(out, p + offset, len);
        return 0;
    }
    u64 pos = page_index(bank, pad, block, page) * shape_.raw_page_bytes + offset;
    u32 done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -EIO;
        }
        if (n == 0) {  // past the end: never written
            std::memset(out + done, 0, len - done);
            break;
        }
        done += static_cast<u32>(n);
    }
    for (u32 i = 0; i < len; ++i) out[i] = static_cast<u8>(~out[i]);
    return 0;
}

u8 *NandStore::mem_page_for_program(u32 bank, u32 pad, u32 block, u32 page, bool *was_erased)
{
    MemBlock &b = mem_[block_key(bank, pad, block)];
    if (b.pages.empty()) {
        b.page_gen.assign(1u << shape_.pages_shift, 0);
        b.page_ver.assign(1u << shape_.pages_shift, 0);
        b.pages.resize(1u << shape_.pages_shift);
    }
    std::unique_ptr<u8[]> &p = b.pages[page];
    if (!p) p.reset(new u8[shape_.raw_page_bytes]);
    *was_erased = b.page_gen[page] != b.gen;
    b.page_gen[page] = b.gen;
    b.page_ver[page] = ++versions_;
    return p.get();
}

// In memory old AND new; in the file, whose bytes are stored inverted, old
// AND new is stored as stored | ~new: one pass over the bytes either way.
int NandStore::program(u32 bank, u32 pad, u32 block, u32 page, u32 offset, const void *buf, u32 len)
{
    if (!in_shape(bank, pad, block, page, offset, len)) return -EINVAL;
    const u8 *in = static_cast<const u8 *>(buf);
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) {
        bool erased;
        u8 *d = mem_page_for_program(bank, pad, block, page, &erased);
        if (erased) {  // the bytes are the new ones
            std::memset(d, 0xFF, offset);
            std::memcpy(d + offset, in, len);
            std::memset(d + offset + len, 0xFF, shape_.raw_page_bytes - offset - len);
            return 0;
        }
        and_into(d + offset, in, len);
        return 0;
    }
    std::vector<u8> &cur = scratch_;
    if (cur.size() < len) cur.resize(shape_.raw_page_bytes);
    u64 pos = page_index(bank, pad, block, page) * shape_.raw_page_bytes + offset;
    u32 done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd_, cur.data() + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -EIO;
        }
        if (n == 0) {  // past the end: never written (stored 0: erased)
            std::memset(cur.data() + done, 0, len - done);
            break;
        }
        done += static_cast<u32>(n);
    }
    or_not_into(cur.data(), in, len);
    done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd_, cur.data() + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -EIO;
        }
        done += static_cast<u32>(n);
    }
    return 0;
}

const u8 *NandStore::peek(u32 bank, u32 pad, u32 block, u32 page, u64 *version) const
{
    if (fd_ >= 0 || !in_shape(bank, pad, block, page, 0, 0)) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    const u8 *p = mem_page(bank, pad, block, page);
    if (version) *version = p ? mem_.find(block_key(bank, pad, block))->second.page_ver[page] : 0;
    return p ? p : erased_.data();
}

u8 *NandStore::claim(u32 bank, u32 pad, u32 block, u32 page, u64 *version)
{
    if (fd_ >= 0 || !in_shape(bank, pad, block, page, 0, 0)) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    if (mem_page(bank, pad, block, page)) return nullptr;
    bool erased;
    u8 *d = mem_page_for_program(bank, pad, block, page, &erased);
    if (version) *version = mem_.find(block_key(bank, pad, block))->second.page_ver[page];
    return d;
}

int NandStore::erase(u32 bank, u32 pad, u32 block)
{
    if (!in_shape(bank, pad, block, 0, 0, 0)) return -EINVAL;
    std::lock_guard<std::mutex> g(mu_);
    u64 first = page_index(bank, pad, block, 0);
    u64 pages = u64{1} << shape_.pages_shift;
    if (fd_ < 0) {
        auto it = mem_.find(block_key(bank, pad, block));
        if (it != mem_.end()) ++it->second.gen;
        return 0;
    }
    off_t pos = static_cast<off_t>(first * shape_.raw_page_bytes);
    off_t len = static_cast<off_t>(pages * shape_.raw_page_bytes);
    off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size <= pos) return 0;  // never written
    len = std::min(len, size - pos);
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, len) == 0) return 0;
    std::vector<u8> zero(shape_.raw_page_bytes, 0);  // no hole punching: write erased bytes
    for (off_t at = pos; at < pos + len;) {
        size_t n = static_cast<size_t>(std::min<off_t>(pos + len - at, static_cast<off_t>(zero.size())));
        ssize_t w = ::pwrite(fd_, zero.data(), n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -EIO;
        }
        at += w;
    }
    return 0;
}

}  // namespace card
