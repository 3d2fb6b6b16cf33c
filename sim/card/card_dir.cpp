// The card directory: "card.conf" (the settings) and "nand.img" (the NAND
// contents). Later blocks add their images beside them ("nor.img",
// "eeprom.img", "mcu.img").
#include "model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

}  // namespace

int create_card_dir(const std::string &dir, const Settings &s, std::string *err)
{
    std::string why = validate(s);
    if (!why.empty()) return set_err(err, -EINVAL, "invalid settings: " + why);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return set_err(err, -errno, "cannot create " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return set_err(err, -ENOTDIR, dir + " is not a directory");
    if (::access(conf_path(dir).c_str(), F_OK) == 0)
        return set_err(err, -EEXIST, dir + " already holds a card");

    std::string tmp = conf_path(dir) + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << to_text(s);
        out.flush();
        if (!out) return set_err(err, -EIO, "cannot write " + tmp);
    }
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

int read_card_settings(const std::string &dir, Settings *out, std::string *err)
{
    std::ifstream in(conf_path(dir));
    if (!in) return set_err(err, -ENOENT, dir + " holds no card (no card.conf)");
    std::stringstream text;
    text << in.rdbuf();
    Settings s;
    std::string why;
    if (!from_text(text.str(), &s, &why)) return set_err(err, -EINVAL, conf_path(dir) + ": " + why);
    *out = s;
    return 0;
}

std::unique_ptr<Card> Card::open(const std::string &dir, std::string *err)
{
    Settings s;
    if (read_card_settings(dir, &s, err) != 0) return nullptr;
    auto store = NandStore::open_file(nand_path(dir), detail::nand_shape(s), err);
    if (!store) return nullptr;
    return std::unique_ptr<Card>(new Card(s, dir, std::move(store)));
}

std::unique_ptr<Card> open_or_create_card(const std::string &dir, const Settings &settings,
                                          std::string *err)
{
    if (::access(conf_path(dir).c_str(), F_OK) != 0 && create_card_dir(dir, settings, err) != 0)
        return nullptr;
    return Card::open(dir, err);
}

}  // namespace card
