// The INFO grammar: lines cut at line feeds, stripped; '#' comments;
// "[name]" section headers; key lines "key = value" with a double-quoted,
// single-quoted or bare value; everything else a syntax error. Names keep
// their case: "section:key" for a key, "section" (no value) for a header.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kpx.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

enum class line_kind { empty, comment, section, key, error };

struct classified {
    line_kind kind;
    std::string_view name;   // section name or key
    std::string_view value;  // key lines
};

// The value after the equals sign, leading blanks already skipped.
std::string_view key_value(std::string_view rest)
{
    for (char quote : {'"', '\''}) {
        if (rest.size() >= 2 && rest[0] == quote && rest[1] != quote) {
            std::string_view v = rest.substr(1);
            size_t end = v.find(quote);
            return strip(v.substr(0, end));
        }
    }
    if (rest.empty() || rest[0] == ';' || rest[0] == '#')
        return {};
    std::string_view v = strip(rest.substr(0, rest.find_first_of(";#")));
    if (v == "\"\"" || v == "''")
        return {};
    return v;
}

classified classify(std::string_view raw)
{
    std::string_view line = strip(raw);
    if (line.empty())
        return {line_kind::empty, {}, {}};
    if (line.find('\0') != std::string_view::npos)
        return {line_kind::error, {}, {}};
    if (line[0] == '#')
        return {line_kind::comment, {}, {}};
    if (line[0] == '[' && line.back() == ']') {
        std::string_view inner = line.substr(1);
        return {line_kind::section, strip(inner.substr(0, inner.find(']'))), {}};
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return {line_kind::error, {}, {}};
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    return {line_kind::key, strip(line.substr(0, eq)), key_value(rest)};
}

// A section name, colon, key and value of at most KPX_INI_LINE_MAX
// characters each, with terminators.
struct store_buffers {
    char section[KPX_INI_LINE_MAX + 1];
    char name[2 * KPX_INI_LINE_MAX + 2];
    char value[KPX_INI_LINE_MAX + 1];
};

void put(char* to, std::string_view s)
{
    if (!s.empty())
        std::memcpy(to, s.data(), s.size());
    to[s.size()] = '\0';
}

}  // namespace

dictionary* ini_load_buffer(const char* text, size_t length)
{
    dictionary* d = dictionary_new(0);
    if (d == nullptr)
        return nullptr;
    static_assert(KPX_INI_LINE_MAX < sizeof(store_buffers::section), "names fit their buffers");
    store_buffers b;
    b.section[0] = '\0';
    int status = 0;
    int lineno = 0;
    size_t pos = 0;
    while (pos < length) {
        const char* start = text + pos;
        const void* lf = std::memchr(start, '\n', length - pos);
        size_t n = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - start) : length - pos;
        pos += n + 1;
        if (n == 0)
            continue;  // a run of line feeds is one break
        ++lineno;
        std::string_view raw(start, n);
        if (n > KPX_INI_LINE_MAX) {
            std::fprintf(stderr, "iniparser: input line too long (%d)\n", lineno);
            status = -1;
            break;
        }
        classified c = classify(raw);
        switch (c.kind) {
        case line_kind::empty:
        case line_kind::comment:
            break;
        case line_kind::error:
            std::fprintf(stderr, "iniparser: syntax error in (%d):\n", lineno);
            std::fprintf(stderr, "-> %.*s\n", static_cast<int>(n), start);
            ++status;
            break;
        case line_kind::section:
            put(b.section, c.name);
            status = dictionary_set(d, b.section, nullptr);
            break;
        case line_kind::key:
            std::snprintf(b.name, sizeof(b.name), "%s:%.*s", b.section, static_cast<int>(c.name.size()),
                          c.name.data());
            put(b.value, c.value);
            status = dictionary_set(d, b.name, b.value);
            break;
        }
        if (status < 0) {
            std::fprintf(stderr, "iniparser: memory allocation failure\n");
            break;
        }
    }
    if (status != 0) {
        dictionary_del(d);
        return nullptr;
    }
    return d;
}
