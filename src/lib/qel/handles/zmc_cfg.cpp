// Module parameter client and persistence.
#include "zmc_cfg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "shell/shell.h"

namespace {

// Terminates every text of an entry inside its field, whatever the driver sent.
void terminate_entry(zamtrel_ioctl_config_get* e)
{
    e->name[sizeof(e->name) - 1] = '\0';
    e->param_name[sizeof(e->param_name) - 1] = '\0';
    e->description[sizeof(e->description) - 1] = '\0';
    if (e->type == ZMT_CONFIG_TYPE_STRING) {
        e->default_value.str_value[ZMT_CONFIG_VALUE_LEN - 1] = '\0';
        e->value.str_value[ZMT_CONFIG_VALUE_LEN - 1] = '\0';
    }
}

uint32_t list_count(const zamtrel_config_list& l)
{
    return l.count < ZMT_CONFIG_LIST_MAX ? l.count : ZMT_CONFIG_LIST_MAX;
}

// A parameter name is a plain identifier.
bool name_is_safe(const char* s)
{
    if (s[0] == '\0')
        return false;
    for (const char* p = s; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A value holds no blank, control character, quote, backslash or comment
// mark: nothing that would end the pair, the line or the option.
bool value_is_safe(const char* s)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; ++p)
        if (!uzmc_cfg_value_char_is_safe(*p))
            return false;
    return true;
}

// Replaces the options file with the text: written whole to one fixed
// temporary beside it, flushed, renamed over it, and the directory flushed,
// so that a crash leaves either the old file or the new one (never a torn
// one) and the rename itself survives a power cut. Savers of the file take
// turns on a lock of its directory; a temporary left by a save that was
// killed is removed by the next one. 0 written, 1 not (the system error is
// printed with the step's name).
int replace_file(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string tmp = name + ".tmp";  // not a ".conf" name: never read as options
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        std::perror("fopen");
        return 1;
    }
    while (::flock(dfd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Under the lock, a temporary that is already there is a killed save's.
    (void)::unlinkat(dfd, tmp.c_str(), 0);
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("fopen");
        ::close(dfd);
        return 1;
    }
    (void)::fchmod(fd, 0644);
    int result = 1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < text.size() || ::fsync(fd) != 0) {
        std::perror("fwrite");
        ::close(fd);
    } else if (::close(fd) != 0) {
        std::perror("fwrite");
    } else if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        std::perror("rename");
    } else {
        if (::fsync(dfd) != 0)
            std::perror("fsync");
        result = 0;
    }
    if (result != 0)
        (void)::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);  // ends the lock
    return result;
}

}  // namespace

int uzmc_cfg_enum_get_size(int fd, zamtrel_ioctl_config_enum* pair)
{
    zamtrel_ioctl_config_enum work = *pair;
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_CONFIG_ENUM_SIZE, &work);
    *pair = work;
    return r;
}

int uzmc_cfg_enumerate(int fd, zamtrel_ioctl_config_enum* list)
{
    uint32_t size = list->count;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size + sizeof(*list)]());
    if (!block)
        return -ENOMEM;
    std::memcpy(block.get(), list, sizeof(*list));
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_CONFIG_ENUMERATE, block.get());
    int e = errno;
    zamtrel_ioctl_config_enum head;
    std::memcpy(&head, block.get(), sizeof(head));
    list->count = head.count < size ? head.count : size;
    std::memcpy(reinterpret_cast<uint8_t*>(list) + sizeof(*list), block.get() + sizeof(*list), size);
    errno = e;
    return r;
}

int uzmc_cfg_get(int fd, zamtrel_ioctl_config_get* entry)
{
    std::unique_ptr<zamtrel_ioctl_config_get> work(new (std::nothrow) zamtrel_ioctl_config_get);
    if (!work)
        return -ENOMEM;
    std::memcpy(work.get(), entry, sizeof(*entry));
    if (!uzmc_driver_present())
        return EINVAL;
    int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_CONFIG_GET, work.get());
    int e = errno;
    terminate_entry(work.get());
    std::memcpy(entry, work.get(), sizeof(*entry));
    errno = e;
    return r;
}

int uzmc_cfg_get_all(int fd, zamtrel_ioctl_config_get** entries, uint32_t* count)
{
    *entries = nullptr;
    *count = 0;
    zamtrel_ioctl_config_enum size{};
    int r = uzmc_cfg_enum_get_size(fd, &size);
    if (r != 0)
        return r;
    if (size.count == 0)
        return 0;
    // The driver sizes the NAME list as count x 81 bytes; any other answer,
    // or a count no driver's table comes near, is a malformed reply, refused
    // before anything is allocated from it.
    if (size.count > ZMC_CFG_MAX_ENTRIES ||
        static_cast<uint64_t>(size.size) != static_cast<uint64_t>(size.count) * ZMT_CONFIG_ENUM_STRIDE) {
        errno = EPROTO;
        return -1;
    }
    uint32_t bytes = size.size;
    std::unique_ptr<uint8_t[]> list(new (std::nothrow) uint8_t[bytes + sizeof(size) + 1]());
    if (!list)
        return -1;
    zamtrel_ioctl_config_enum head{bytes, bytes};
    std::memcpy(list.get(), &head, sizeof(head));
    r = uzmc_cfg_enumerate(fd, reinterpret_cast<zamtrel_ioctl_config_enum*>(list.get()));
    if (r != 0)
        return r;
    // The names, read within the bytes the driver reported.
    std::memcpy(&head, list.get(), sizeof(head));
    uint32_t used = head.count < bytes ? head.count : bytes;
    const char* names = reinterpret_cast<const char*>(list.get() + sizeof(head));
    std::vector<std::string> found;
    for (uint32_t pos = 0; pos < used && found.size() < size.count;) {
        const char* start = names + pos;
        size_t n = ::strnlen(start, used - pos);
        if (n == 0 || pos + n >= used)
            break;  // an empty or unterminated name ends the list
        found.emplace_back(start, n);
        pos += static_cast<uint32_t>(n) + 1;
    }
    zamtrel_ioctl_config_get* out = new (std::nothrow) zamtrel_ioctl_config_get[found.size() > 0 ? found.size() : 1];
    if (out == nullptr)
        return -1;
    for (size_t i = 0; i < found.size(); ++i) {
        std::memset(&out[i], 0, sizeof(out[i]));
        std::strncpy(out[i].name, found[i].c_str(), sizeof(out[i].name) - 1);
        r = uzmc_cfg_get(fd, &out[i]);
        if (r != 0) {
            delete[] out;
            return r;
        }
    }
    *entries = out;
    *count = static_cast<uint32_t>(found.size());
    return 0;
}

int uzmc_cfg_set(int fd, zamtrel_ioctl_config_set* rec, uint32_t flags)
{
    std::unique_ptr<zamtrel_ioctl_config_set> work(new (std::nothrow) zamtrel_ioctl_config_set);
    if (!work)
        return -ENOMEM;
    std::memcpy(work.get(), rec, sizeof(*rec));
    work->name[sizeof(work->name) - 1] = '\0';
    bool driver = uzmc_driver_present();
    int r;
    if (!driver)
        r = (flags & ZMC_CFG_SET_OK_WITHOUT_DRIVER) ? 0 : EINVAL;
    else
        r = uzmc_ioctl(fd, ZAMTREL_IOCTL_CONFIG_SET, work.get());
    int e = errno;
    std::memcpy(rec, work.get(), sizeof(*rec));
    if (r != 0) {
        errno = e;
        return r;
    }
    if (!(flags & ZMC_CFG_SET_PERSIST) || !driver)
        return 0;
    std::unique_ptr<zamtrel_ioctl_config_get> entry(new (std::nothrow) zamtrel_ioctl_config_get());
    if (!entry)
        return -ENOMEM;
    std::memcpy(entry->name, work->name, sizeof(entry->name) - 1);
    r = uzmc_cfg_get(fd, entry.get());
    if (r != 0)
        return r;
    if (entry->read_only != 0)
        return 0;
    (void)uzmc_cfg_write_modprobe_conf(fd);
    return 0;
}

bool uzmc_cfg_options_line(const zamtrel_ioctl_config_get* entries, uint32_t count, std::string* line,
                           std::string* left_out)
{
    std::string out = "options vexmar-qel ";
    bool whole = true;
    if (left_out != nullptr)
        left_out->clear();
    // An entry the line cannot hold is left out alone; every other entry is
    // still written.
    auto leave_out = [&](const char* param) {
        whole = false;
        if (left_out != nullptr) {
            if (!left_out->empty())
                *left_out += ' ';
            left_out->append(param, ::strnlen(param, ZMT_CONFIG_NAME_LEN));
        }
    };
    char num[16];
    for (uint32_t i = 0; i < count; ++i) {
        const zamtrel_ioctl_config_get& e = entries[i];
        if (e.read_only != 0 || e.param_name[0] == '\0')
            continue;
        std::string pair;
        switch (e.type) {
        case ZMT_CONFIG_TYPE_INT:
        case ZMT_CONFIG_TYPE_INT_ALT:
            if (e.value.int_value == e.default_value.int_value)
                continue;
            std::snprintf(num, sizeof(num), "%d", e.value.int_value);
            pair = num;
            break;
        case ZMT_CONFIG_TYPE_STRING:
            if (::strncmp(e.value.str_value, e.default_value.str_value, ZMT_CONFIG_VALUE_LEN) == 0)
                continue;
            if (!value_is_safe(e.value.str_value)) {
                leave_out(e.param_name);
                continue;
            }
            pair.assign(e.value.str_value, ::strnlen(e.value.str_value, ZMT_CONFIG_VALUE_LEN));
            break;
        case ZMT_CONFIG_TYPE_LIST: {
            uint32_t n = list_count(e.value.list_value);
            if (n == 0)
                continue;
            bool differs = n != e.default_value.list_value.count;
            for (uint32_t k = 0; k < n && !differs; ++k)
                differs = e.value.list_value.values[k] != e.default_value.list_value.values[k];
            if (!differs)
                continue;
            for (uint32_t k = 0; k < n; ++k) {
                std::snprintf(num, sizeof(num), "%d", static_cast<int32_t>(e.value.list_value.values[k]));
                if (k > 0)
                    pair += ',';
                pair += num;
            }
            break;
        }
        default:
            continue;
        }
        if (!name_is_safe(e.param_name)) {
            leave_out(e.param_name);
            continue;
        }
        out += e.param_name;
        out += '=';
        out += pair;
        out += ' ';
    }
    out += '\n';
    *line = std::move(out);
    return whole;
}

int uzmc_cfg_write_modprobe_conf(int fd)
{
    zamtrel_ioctl_config_get* entries = nullptr;
    uint32_t n = 0;
    if (uzmc_cfg_get_all(fd, &entries, &n) != 0 || n < 1) {
        delete[] entries;
        return 1;
    }
    std::string line, left_out;
    if (!uzmc_cfg_options_line(entries, n, &line, &left_out))
        std::fprintf(stderr, "%s: left out, a value holds a character that cannot be written: %s\n",
                     ZMC_MODPROBE_CONF, left_out.c_str());
    delete[] entries;
    return replace_file(shell_path(ZMC_MODPROBE_CONF), line);
}

int uzmc_cfg_parse_list(const char* text, zamtrel_config_list* list)
{
    if (list != nullptr)
        std::memset(list, 0, sizeof(*list));
    if (text == nullptr || text[0] == '\0' || list == nullptr)
        return 1;
    const char* p = text;
    while (*p == ',')
        ++p;
    while (*p >= '0' && *p <= '9') {
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10u + static_cast<uint32_t>(*p++ - '0');
        if (list->count < ZMT_CONFIG_LIST_MAX)
            list->values[list->count++] = v;
        while (*p == ',')
            ++p;
    }
    return 0;
}

bool uzmc_cfg_value_char_is_safe(unsigned char c)
{
    return !(c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#');
}
