// NAND contents: a sparse file of inverted bytes, or memory.
#include <card/nand_store.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace card {

NandStore::NandStore(const NandShape &shape) : shape_(shape) {}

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
    u64 chip = u64{bank} * shape_.pads + pad;
    return ((chip * shape_.block_addresses() + block) << shape_.pages_shift) + page;
}

int NandStore::read(u32 bank, u32 pad, u32 block, u32 page, u32 offset, void *buf, u32 len) const
{
    if (!in_shape(bank, pad, block, page, offset, len)) return -EINVAL;
    std::lock_guard<std::mutex> g(mu_);
    u8 *out = static_cast<u8 *>(buf);
    u64 idx = page_index(bank, pad, block, page);
    if (fd_ < 0) {
        auto it = mem_.find(idx);
        for (u32 i = 0; i < len; ++i) out[i] = it == mem_.end() ? 0xff : u8(~it->second[offset + i]);
        return 0;
    }
    u64 pos = idx * shape_.raw_page_bytes + offset;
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

int NandStore::program(u32 bank, u32 pad, u32 block, u32 page, u32 offset, const void *buf, u32 len)
{
    if (!in_shape(bank, pad, block, page, offset, len)) return -EINVAL;
    std::vector<u8> cur(len);
    int rc = read(bank, pad, block, page, offset, cur.data(), len);
    if (rc) return rc;
    const u8 *in = static_cast<const u8 *>(buf);
    for (u32 i = 0; i < len; ++i) cur[i] = static_cast<u8>(~(cur[i] & in[i]));  // stored inverted
    std::lock_guard<std::mutex> g(mu_);
    u64 idx = page_index(bank, pad, block, page);
    if (fd_ < 0) {
        auto &p = mem_[idx];
        if (p.empty()) p.assign(shape_.raw_page_bytes, 0);
        std::copy(cur.begin(), cur.end(), p.begin() + offset);
        return 0;
    }
    u64 pos = idx * shape_.raw_page_bytes + offset;
    u32 done = 0;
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

int NandStore::erase(u32 bank, u32 pad, u32 block)
{
    if (!in_shape(bank, pad, block, 0, 0, 0)) return -EINVAL;
    std::lock_guard<std::mutex> g(mu_);
    u64 first = page_index(bank, pad, block, 0);
    u64 pages = u64{1} << shape_.pages_shift;
    if (fd_ < 0) {
        for (u64 i = 0; i < pages; ++i) mem_.erase(first + i);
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
