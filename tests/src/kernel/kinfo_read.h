// Reads info nodes the way the management tools do: one info-key request
// through the caller's record and bulk area.
#ifndef TESTS_SRC_KERNEL_KINFO_READ_H
#define TESTS_SRC_KERNEL_KINFO_READ_H

#include "kzmt_info.h"

#include <cstring>
#include <string>
#include <vector>

namespace zmt_test {

struct kinfo_reply {
    int rc;
    zamtrel_ioctl_kinfo rec;
    std::string bulk;
};

inline kinfo_reply kinfo_request(const std::string &path, u32 size, u32 type, u32 mode, u64 value = 0)
{
    std::vector<char> user(sizeof(zamtrel_ioctl_kinfo) + size + 1, 0);
    zamtrel_ioctl_kinfo rec{};
    std::memcpy(rec.path, path.data(), std::min(path.size(), sizeof rec.path - 1));
    rec.size = size;
    rec.type = type;
    rec.mode = mode;
    rec.value = value;
    std::memcpy(user.data(), &rec, sizeof rec);
    kinfo_reply r;
    r.rc = kzmt_info_ioctl(user.data());
    std::memcpy(&r.rec, user.data(), sizeof r.rec);
    r.bulk.assign(user.data() + sizeof rec, size);
    return r;
}

// The whole text of a text or sequence node, rendered once (a query renders
// too, which would move the interval counters); "<rc>" when the request
// fails. The request hands the text back with its last character replaced by
// the terminator of the bounded print: every text here ends with its
// newline, which is put back.
inline std::string kinfo_text(const std::string &path)
{
    kinfo_reply r = kinfo_request(path, 1u << 16, KZMT_INFO_TYPE_TEXT, KZMT_INFO_MODE_READ);
    if (r.rc)
        r = kinfo_request(path, 1u << 16, KZMT_INFO_TYPE_SEQFILE, KZMT_INFO_MODE_READ);
    if (r.rc)
        return "<" + std::to_string(r.rc) + ">";
    std::string t = r.bulk.substr(0, r.rec.size);
    if (!t.empty() && t.back() == '\0')
        t.back() = '\n';
    return t;
}

// The value of a value node (types 2 to 4).
inline s64 kinfo_value(const std::string &path, int *rc = nullptr)
{
    kinfo_reply q = kinfo_request(path, 0, 0, 0);
    kinfo_reply r = q.rc ? q : kinfo_request(path, (u32)q.rec.size, q.rec.type, KZMT_INFO_MODE_READ);
    if (rc)
        *rc = r.rc;
    if (q.rec.type == KZMT_INFO_TYPE_INT32)
        return (s32)(u32)r.rec.value;
    return (s64)r.rec.value;
}

}  // namespace zmt_test

#endif
