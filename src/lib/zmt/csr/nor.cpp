// NOR flash programming over the register window's NOR port.
#include "nor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "shell/shell.h"

namespace {

constexpr uint8_t k_ready = 0x80, k_erase_err = 0x20, k_prog_err = 0x10, k_locked = 0x02;
constexpr uint32_t k_strobes = 9;
constexpr uint32_t k_chunk_words = 32;
constexpr uint32_t k_smallest_block_bytes = 0x8000;
constexpr int k_block_budget = 5;
constexpr uint64_t k_poll_count_limit = 1000000;  // also on a clock that stands still

uint32_t g_lock_wait_ms = 120000;
uint32_t g_poll_limit_ms = 10000;

void set_addr(csr_context* csr, uint32_t word_addr)
{
    csr_write(csr, CSR_NOR_ADDR, word_addr);
}

void write_cycle(csr_context* csr, uint16_t value)
{
    csr_write(csr, CSR_NOR_DATA, value);
    for (uint32_t i = 0; i < k_strobes; ++i)
        csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_WRITE);
    csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_IDLE);
}

uint16_t read_cycle(csr_context* csr)
{
    for (uint32_t i = 0; i < k_strobes; ++i)
        csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_READ);
    uint16_t v = static_cast<uint16_t>(csr_read_direct(csr, CSR_NOR_DATA) & 0xFFFF);
    csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_IDLE);
    return v;
}

void command(csr_context* csr, uint16_t code)
{
    write_cycle(csr, code);
}

// Polls the status until it reads ready. A poll that runs out of time, or a
// register access that fails, answers a status without the ready bit.
uint8_t poll_status(csr_context* csr)
{
    const uint64_t deadline = shell_monotonic_us() + uint64_t{g_poll_limit_ms} * 1000;
    for (uint64_t n = 0;; ++n) {
        command(csr, 0x70);
        uint8_t st = static_cast<uint8_t>(read_cycle(csr));
        if (csr->io_error)
            return 0;
        if (st & k_ready)
            return st;
        if (n >= k_poll_count_limit || shell_monotonic_us() > deadline)
            return st;
        if (n > 64)
            shell_usleep(100);
    }
}

uint16_t image_word(const uint8_t* image, uint32_t length, uint32_t pos)
{
    // The byte after an odd-length image's last byte reads as erased flash.
    uint8_t hi = pos + 1 < length ? image[pos + 1] : 0xFF;
    return static_cast<uint16_t>(image[pos] | (hi << 8));
}

void maybe_report(const progress_callback* progress, clock_t* last, uint32_t percent)
{
    if (!progress)
        return;
    clock_t now = shell_clock();
    if (now - *last > progress->interval) {
        report_progress(progress, static_cast<int16_t>(percent));
        *last = now;
    }
}

// Erases the block at word address `waddr` with up to two attempts and an
// unlock between them: 0, or -1 after the message.
int erase_block(csr_context* csr, uint32_t waddr, uint32_t offset)
{
    uint8_t st = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        set_addr(csr, waddr);
        command(csr, 0x50);
        command(csr, 0x20);
        command(csr, 0xD0);
        st = poll_status(csr);
        command(csr, 0xFF);
        if (!(st & k_locked))
            break;
        set_addr(csr, waddr);
        command(csr, 0x50);
        command(csr, 0x60);
        command(csr, 0xD0);
        uint8_t ust = poll_status(csr);
        command(csr, 0xFF);
        if ((ust & k_prog_err) || !(ust & k_ready)) {
            std::fprintf(stderr, "Error: unlock failed addr %08x  status 0x%x\n", offset, ust);
            return -1;
        }
    }
    if ((st & (k_erase_err | k_locked)) || !(st & k_ready)) {
        std::fprintf(stderr, "Error: erase failed: block %08x  status 0x%x\n", offset, st);
        return -1;
    }
    return 0;
}

// Programs `nwords` image words from `pos` into the block at `blk`: 0, or
// -1 when a chunk reports a program error (or its poll gave out).
int program_block(csr_context* csr, const nor_block& blk, const uint8_t* image, uint32_t length, uint32_t pos,
                  uint32_t nwords)
{
    const uint32_t base = blk.offset / 2;
    for (uint32_t c = 0; c < nwords; c += k_chunk_words) {
        uint32_t n = nwords - c < k_chunk_words ? nwords - c : k_chunk_words;
        set_addr(csr, base);
        command(csr, 0x50);
        uint64_t tries = 0;
        for (;;) {
            command(csr, 0xE8);
            uint16_t v = read_cycle(csr);
            if (csr->io_error)
                return -1;
            if (v & k_ready)
                break;
            if (++tries >= k_poll_count_limit)
                return -1;
        }
        command(csr, static_cast<uint16_t>(n - 1));
        for (uint32_t i = 0; i < n; ++i) {
            set_addr(csr, base + c + i);
            command(csr, image_word(image, length, pos + 2 * (c + i)));
        }
        set_addr(csr, base);
        command(csr, 0xD0);
        uint8_t st = poll_status(csr);
        command(csr, 0xFF);
        if ((st & k_prog_err) || !(st & k_ready))
            return -1;
    }
    return 0;
}

// Compares the block with the image from `pos`: true when it matches as
// far as the block or the image goes; *next is the image position reached.
bool block_matches(csr_context* csr, const nor_block& blk, const uint8_t* image, uint32_t length, uint32_t pos,
                   uint32_t* next)
{
    uint32_t f = blk.offset;
    const uint32_t end = blk.offset + blk.words * 2;
    while (f < end && pos < length) {
        set_addr(csr, f / 2);
        command(csr, 0xFF);
        if (read_cycle(csr) != image_word(image, length, pos)) {
            *next = pos;
            return false;
        }
        pos += 2;
        f += 2;
    }
    *next = pos;
    return csr->io_error == 0;
}

void report_io_error(csr_context* csr)
{
    std::fprintf(stderr, "Error: NOR register access failed: %s\n", std::strerror(csr->io_error));
}

std::string lock_path(csr_context* csr)
{
    std::string dir = shell_path("/var/lock");
    (void)::mkdir(shell_path("/var").c_str(), 0755);
    (void)::mkdir(dir.c_str(), 0755);
    char name[64] = "zmt-nor.lock";
    zamtrel_ioctl_pci_id id{};
    int fd = csr->device ? csr->device->fd : (csr->map ? -1 : csr->fd);
    if (fd > 0 && uzmc_query_pci_id(fd, &id) == 0)
        std::snprintf(name, sizeof name, "zmt-nor-%02x:%02x.%x.lock", id.bus, id.device, id.function);
    return dir + "/" + name;
}

// Holds the NOR lock for the scope of one operation.
struct nor_hold {
    csr_context* csr;
    bool held;
    explicit nor_hold(csr_context* c) : csr(c), held(nor_lock(c) == 0) {}
    ~nor_hold()
    {
        if (held)
            nor_unlock(csr);
    }
};

}  // namespace

void nor_set_lock_wait_ms(uint32_t ms)
{
    g_lock_wait_ms = ms ? ms : 120000;
}

void nor_set_poll_limit_ms(uint32_t ms)
{
    g_poll_limit_ms = ms ? ms : 10000;
}

int nor_lock(csr_context* csr)
{
    if (csr->nor_lock_depth > 0) {
        ++csr->nor_lock_depth;
        return 0;
    }
    std::string path = lock_path(csr);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const uint64_t deadline = shell_monotonic_us() + uint64_t{g_lock_wait_ms} * 1000;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (shell_monotonic_us() > deadline) {
            ::close(fd);
            std::fprintf(stderr, "Error: the card's NOR flash is in use by another program\n");
            errno = EBUSY;
            return -1;
        }
        shell_usleep(10000);
    }
    csr->nor_lock_fd = fd;
    csr->nor_lock_depth = 1;
    return 0;
}

void nor_unlock(csr_context* csr)
{
    if (csr->nor_lock_depth == 0 || --csr->nor_lock_depth > 0)
        return;
    ::close(csr->nor_lock_fd);  // releases the lock
    csr->nor_lock_fd = -1;
}

void nor_enable(csr_context* csr)
{
    csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_IDLE);
}

void nor_disable(csr_context* csr)
{
    csr_write(csr, CSR_NOR_ADDR, 0);
    csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_OFF);
}

uint16_t nor_read_device_id(csr_context* csr)
{
    set_addr(csr, 0);
    command(csr, 0x90);
    (void)read_cycle(csr);  // manufacturer
    csr_write(csr, CSR_NOR_CTRL, NOR_CTRL_IDLE);
    set_addr(csr, 1);
    uint16_t id = read_cycle(csr);
    command(csr, 0xFF);
    return id;
}

nor_block* nor_block_map(csr_context*, uint16_t device_id)
{
    if (device_id != NOR_PART_TOP_SMALL && device_id != NOR_PART_BOTTOM_SMALL) {
        std::fprintf(stderr, "Error: Unknown flash part.  Device ID=0x%04x\n", device_id);
        return nullptr;
    }
    auto* map = static_cast<nor_block*>(std::calloc(NOR_BLOCKS + 1, sizeof(nor_block)));
    if (!map)
        return nullptr;
    uint32_t off = 0, i = 0;
    auto add = [&](uint32_t count, uint32_t bytes) {
        for (uint32_t k = 0; k < count; ++k, ++i, off += bytes)
            map[i] = {off, bytes / 2};
    };
    if (device_id == NOR_PART_TOP_SMALL) {
        add(255, 0x20000);
        add(4, 0x8000);
    } else {
        add(4, 0x8000);
        add(255, 0x20000);
    }
    map[i] = {0, 0};
    return map;
}

uint16_t nor_read_word(csr_context* csr, uint32_t offset)
{
    set_addr(csr, offset / 2);
    command(csr, 0xFF);
    return read_cycle(csr);
}

int64_t nor_read(csr_context* csr, uint32_t offset, uint32_t length, void* out)
{
    nor_hold hold(csr);
    if (!hold.held)
        return -1;
    csr->io_error = 0;
    auto* dst = static_cast<uint8_t*>(out);
    for (uint32_t done = 0; done < length; done += 2) {
        // The flash stays in read-array mode until another command comes,
        // and no other can while the lock is held: the command goes out
        // once for the run, and again at each boundary of the smallest
        // block for parts that keep the mode per region. Through the driver
        // every cycle is eleven round trips.
        const uint32_t at = offset + done;
        uint16_t w = 0;
        if (done == 0 || at % k_smallest_block_bytes == 0) {
            w = nor_read_word(csr, at);
        } else {
            set_addr(csr, at / 2);
            w = read_cycle(csr);
        }
        dst[done] = static_cast<uint8_t>(w);
        if (done + 1 < length)
            dst[done + 1] = static_cast<uint8_t>(w >> 8);
    }
    if (csr->io_error) {
        report_io_error(csr);
        errno = csr->io_error;
        return -1;
    }
    return length;
}

int nor_erase_all(csr_context* csr, const progress_callback* progress)
{
    nor_hold hold(csr);
    if (!hold.held)
        return -1;
    csr->io_error = 0;
    clock_t last = shell_clock();
    nor_block* map = nor_block_map(csr, nor_read_device_id(csr));
    if (!map)
        return -1;
    bool failed = false;
    for (uint32_t b = 0; map[b].words; ++b) {
        if (erase_block(csr, map[b].offset / 2, map[b].offset) != 0)
            failed = true;
        maybe_report(progress, &last, b * 100 / NOR_BLOCKS);
    }
    std::free(map);
    if (csr->io_error) {
        report_io_error(csr);
        failed = true;
    }
    return failed ? -1 : 0;
}

int nor_program(csr_context* csr, const void* image_arg, uint32_t length, int64_t target,
                const progress_callback* progress)
{
    nor_hold hold(csr);
    if (!hold.held)
        return -1;
    csr->io_error = 0;
    const auto* image = static_cast<const uint8_t*>(image_arg);
    clock_t last = shell_clock();
    nor_block* map = nor_block_map(csr, nor_read_device_id(csr));
    if (!map)
        return -1;
    struct map_owner {
        nor_block* m;
        ~map_owner() { std::free(m); }
    } owner{map};
    if (target == NOR_TARGET_AUTO)
        target = (length == 0x75670C || length > 0x8CE03B) ? 0x1000000 : 0x800000;
    uint32_t first = 0;
    while (map[first].words && static_cast<int64_t>(map[first].offset) != target)
        ++first;
    if (!map[first].words || target < 0) {
        std::fprintf(stderr, "Error: Target address 0x%08x is not block aligned.\n", static_cast<uint32_t>(target));
        return -1;
    }

    // First pass: blocks that differ are erased, programmed and compared
    // again, within their budget.
    uint32_t pos = 0;
    for (uint32_t b = first; pos < length && map[b].words; ++b) {
        const nor_block& blk = map[b];
        const uint32_t start = pos;
        int budget = k_block_budget;
        for (;;) {
            uint32_t next = start;
            if (block_matches(csr, blk, image, length, start, &next)) {
                pos = next;
                break;
            }
            if (csr->io_error) {
                report_io_error(csr);
                return -1;
            }
            if (budget < 0) {
                // The last programming of the block did not take.
                std::fprintf(stderr, "Error: NOR block %08x does not hold what was written\n", blk.offset);
                return -1;
            }
            set_addr(csr, next / 2 - start / 2 + blk.offset / 2);
            command(csr, 0xFF);
            (void)read_cycle(csr);
            if (erase_block(csr, blk.offset / 2, blk.offset) != 0) {
                if (budget-- == 0)
                    return -1;
                continue;
            }
            uint32_t left = (length - start + 1) / 2;
            uint32_t nwords = blk.words < left ? blk.words : left;
            if (program_block(csr, blk, image, length, start, nwords) != 0) {
                if (csr->io_error) {
                    report_io_error(csr);
                    return -1;
                }
                if (budget-- == 0)
                    return -1;
                continue;
            }
            // One unit for the programming itself; with none left the
            // comparison that follows is the block's last chance.
            --budget;
        }
        maybe_report(progress, &last, static_cast<uint32_t>(uint64_t{pos} * 100 / (2ull * length)));
    }

    // Second pass: the whole image is compared with the flash.
    pos = 0;
    for (uint32_t b = first; pos < length && map[b].words; ++b) {
        const nor_block& blk = map[b];
        for (uint32_t f = blk.offset; f < blk.offset + blk.words * 2 && pos < length; f += 2, pos += 2) {
            set_addr(csr, f / 2);
            command(csr, 0xFF);
            uint16_t w = read_cycle(csr);
            uint16_t want = image_word(image, length, pos);
            if (w != want) {
                command(csr, 0xFF);
                w = read_cycle(csr);
                std::fprintf(stderr, "Error: NOR comparison error: BUF %p[%04x] NOR %08x[%04x]\n",
                             static_cast<const void*>(image + pos), want, f, w);
                return csr->io_error ? -1 : 1;
            }
        }
        if (csr->io_error) {
            report_io_error(csr);
            return -1;
        }
        maybe_report(progress, &last, 50 + static_cast<uint32_t>(uint64_t{pos} * 50 / length));
    }
    csr_write(csr, CSR_LOGIC_LOAD, 1);
    return csr->io_error ? -1 : 0;
}
