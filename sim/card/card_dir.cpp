// The card directory: "card.conf" (the settings), "nand.img" (the NAND
// contents) and, once the controller EEPROM was written, "eeprom.img" (see
// board_bus.cpp). Later blocks add their images beside them ("nor.img",
// "mcu.img").
//
// A directory is one card: the host that powers it on holds an exclusive
// lock on the directory for as long as the card lives, so a second host (or
// the same directory given twice) is refused instead of sharing the NAND.
// The files inside are opened without following links and must be regular
// files, so a link planted in the directory never redirects the host's
// writes and a FIFO or device never stands in for the card's contents.
#include "model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace card {
namespace {

std::string conf_path(const std::string &dir) { return dir + "/card.conf"; }
std::string nand_path(const std::string &dir) { return dir + "/nand.img"; }

int set_err(std::string *err, int code, const std::string &why)
{
    if (err) *err = why;
    return code;
}

// Owns one descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Opens `dir` and takes its exclusive lock. The descriptor, or a negative
// errno (-EBUSY when another holder has it) with *err set.
int lock_dir(const std::string &dir, std::string *err)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return set_err(err, -e, "cannot open card directory " + dir + ": " + std::strerror(e));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return set_err(err, -EBUSY, "card directory " + dir + " is in use by another host");
        return set_err(err, -e, "cannot lock card directory " + dir + ": " + std::strerror(e));
    }
    return fd;
}

bool card_present(const std::string &dir)
{
    struct stat st;
    return ::lstat(conf_path(dir).c_str(), &st) == 0;
}

// Reads a whole file that must be a regular file reached without a link.
int read_regular(const std::string &path, std::string *text, std::string *err)
{
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) {
        int e = errno;
        if (e == ENOENT) return set_err(err, -ENOENT, path + " is missing");
        if (e == ELOOP) return set_err(err, -ELOOP, path + " is a symbolic link");
        return set_err(err, -e, "cannot open " + path + ": " + std::strerror(e));
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return set_err(err, -EINVAL, path + " is not a regular file");
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return set_err(err, -EIO, "cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Writes `text` to a new file at `path`, which must not be reached through a
// link; a stale file of an interrupted creation is replaced.
int write_new(const std::string &path, const std::string &text, std::string *err)
{
    ::unlink(path.c_str());  // removes a link itself, never its target
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) {
        int e = errno;
        return set_err(err, -e, "cannot create " + path + ": " + std::strerror(e));
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return set_err(err, -EIO, "cannot write " + path);
        done += static_cast<size_t>(n);
    }
    if (::fsync(f.fd) != 0) return set_err(err, -EIO, "cannot write " + path);
    return 0;
}

// Creates the card's files in a directory whose lock the caller holds.
int create_locked(const std::string &dir, const Settings &s, std::string *err)
{
    if (card_present(dir)) return set_err(err, -EEXIST, dir + " already holds a card");
    std::string tmp = conf_path(dir) + ".new";
    int rc = write_new(tmp, to_text(s), err);
    if (rc != 0) return rc;
    std::string nerr;
    if (!NandStore::open_file(nand_path(dir), detail::nand_shape(s), &nerr)) {
        ::unlink(tmp.c_str());
        return set_err(err, -EIO, nerr);
    }
    // The settings appear last: a directory without "card.conf" holds no card.
    if (::rename(tmp.c_str(), conf_path(dir).c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return set_err(err, -e, "cannot write " + conf_path(dir) + ": " + std::strerror(e));
    }
    return 0;
}

int make_dir(const std::string &dir, std::string *err)
{
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        return set_err(err, -e, "cannot create " + dir + ": " + std::strerror(e));
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return set_err(err, -ENOTDIR, dir + " is not a directory");
    return 0;
}

}  // namespace

int create_card_dir(const std::string &dir, const Settings &s, std::string *err)
{
    std::string why = validate(s);
    if (!why.empty()) return set_err(err, -EINVAL, "invalid settings: " + why);
    int rc = make_dir(dir, err);
    if (rc != 0) return rc;
    int fd = lock_dir(dir, err);
    if (fd < 0) return fd;
    Fd lock(fd);
    return create_locked(dir, s, err);
}

int read_card_settings(const std::string &dir, Settings *out, std::string *err)
{
    if (!card_present(dir)) return set_err(err, -ENOENT, dir + " holds no card (no card.conf)");
    std::string text;
    int rc = read_regular(conf_path(dir), &text, err);
    if (rc != 0) return rc;
    Settings s;
    std::string why;
    if (!from_card_text(text, &s, &why)) return set_err(err, -EINVAL, conf_path(dir) + ": " + why);
    *out = s;
    return 0;
}

std::unique_ptr<Card> Card::open_locked(const std::string &dir, int lock_fd, std::string *err)
{
    Fd lock(lock_fd);
    Settings s;
    if (read_card_settings(dir, &s, err) != 0) return nullptr;
    // The settings are written only after the NAND image exists, so a card
    // without one has lost its contents: opening it as a blank card would
    // hand the host a card that forgot everything it acknowledged.
    struct stat st;
    if (::lstat(nand_path(dir).c_str(), &st) != 0) {
        const int e = errno;
        set_err(err, e == ENOENT ? -ENOENT : -e,
                dir + " holds a card without its NAND contents (" + nand_path(dir) + ": " + std::strerror(e) + ")");
        return nullptr;
    }
    auto store = NandStore::open_file(nand_path(dir), detail::nand_shape(s), err);
    if (!store) return nullptr;
    std::unique_ptr<Card> c(new Card(s, dir, std::move(store)));
    c->dir_lock_ = lock.release();
    return c;
}

std::unique_ptr<Card> Card::open(const std::string &dir, std::string *err)
{
    int fd = lock_dir(dir, err);
    if (fd < 0) return nullptr;
    return open_locked(dir, fd, err);
}

std::unique_ptr<Card> open_or_create_card(const std::string &dir, const Settings &settings,
                                          std::string *err)
{
    std::string why = validate(settings);
    if (!card_present(dir) && !why.empty()) {
        set_err(err, -EINVAL, "invalid settings: " + why);
        return nullptr;
    }
    if (make_dir(dir, err) != 0) return nullptr;
    int fd = lock_dir(dir, err);
    if (fd < 0) return nullptr;
    // Created and opened under one hold of the lock: two hosts starting on
    // one new directory never both create it.
    if (!card_present(dir) && create_locked(dir, settings, err) != 0) {
        ::close(fd);
        return nullptr;
    }
    return Card::open_locked(dir, fd, err);
}

}  // namespace card
