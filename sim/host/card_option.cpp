// "--card DIR" and "--small-card DIR": plug card models into the host.
//
// Each occurrence opens the card kept in DIR (creating a new card there with
// the realistic or the small test geometry when DIR holds none yet) and puts
// it on its own PCI bus behind a root-port bridge (bridge at 0:N.0, card at
// N:0.0, N = 1 for the first card, 2 for the second, ...) before the module
// loads, so the PCI core offers it to the driver when
// the driver registers. The cards leave the bus after the module unloads;
// their contents stay in their directories, so the next run is a power cycle.
//
// "--new-card-setting KEY=VALUE" (repeatable) changes one card setting
// (a "card.conf" key) of every new card that a later --card or --small-card
// creates, e.g. "smp_boot_mode=1" for a board controller that stays in its
// boot loader; a card directory that holds a card keeps its own settings.
//
// A card leaves its maker with a LEB map on its media, written by the
// driver at the maker's station; so a card new to this run gets one in
// zmt-sim's factory pass (the map's layout is the driver's, which the card
// model does not know). "--no-leb-map" leaves the new cards of the run
// without one, as a card whose map was never written.
//
// On standard input, "hold-erases" makes every plugged card hold its erases
// (a bank whose next command is an erase starts nothing, as chips busy in a
// long erase), "release-erases" lets them go, and "held-erases" tells, card
// by card, how many banks wait on an erase. A format then stays in progress
// for as long as an administrator's tools need to see it so. The driver
// fails a channel whose request the card has not answered for about 50
// seconds: hold erases for less.
#include "host_options.h"

#include <card/card.h>
#include <card/faults.h>
#include <shell/shell.h>
#include <vmk/pci_model.h>
#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct card_request {
    std::string dir;
    bool small;
    std::string settings;  // "key = value" lines for a new card
};

std::string &pending_settings() {
    static std::string s;
    return s;
}

std::vector<card_request> &requests() {
    static std::vector<card_request> r;
    return r;
}

// The buses of the cards this run created, and whether they get a map.
std::vector<unsigned> &new_buses() {
    static std::vector<unsigned> b;
    return b;
}
bool g_no_leb_map = false;

std::vector<std::unique_ptr<card::Card>> &plugged() {
    static std::vector<std::unique_ptr<card::Card>> c;
    return c;
}

// Guards plugged() against the commands, which come on their own thread.
std::mutex &plugged_lock() {
    static std::mutex m;
    return m;
}

bool add_request(const std::string &dir, bool small, std::string *error) {
    if (dir.empty()) {
        *error = "card directory missing";
        return false;
    }
    requests().push_back({dir, small, pending_settings()});
    return true;
}

bool add_setting(const std::string &v, std::string *error) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "--new-card-setting wants KEY=VALUE, not \"" + v + "\"";
        return false;
    }
    const std::string line = v.substr(0, eq) + " = " + v.substr(eq + 1) + "\n";
    card::Settings probe;
    std::string why;
    if (!card::from_text(pending_settings() + line, &probe, &why)) {
        *error = "--new-card-setting " + v + ": " + why;
        return false;
    }
    pending_settings() += line;
    return true;
}

bool plug_cards(std::string *error) {
    unsigned bus = 1;
    for (const card_request &r : requests()) {
        card::Settings s = r.small ? card::small_card_settings() : card::Settings{};
        s.name = std::filesystem::path(r.dir).filename().string();
        if (s.name.empty())
            s.name = "card" + std::to_string(bus - 1);
        s.exec = card::ExecMode::thread;
        s.board_eeproms = true;  // a new card boots from its board EEPROM, as a real one does
        s.board_serial = std::to_string(1000 + bus);  // every board its own serial number: 1001, 1002, ...
        std::string err;
        if (!r.settings.empty() && !card::from_text(r.settings, &s, &err)) {
            *error = "card " + r.dir + ": " + err;
            return false;
        }
        card::Settings kept;
        std::string none;
        const bool is_new = card::read_card_settings(r.dir, &kept, &none) != 0;
        std::unique_ptr<card::Card> c = card::open_or_create_card(r.dir, s, &err);
        if (!c) {
            *error = "card " + r.dir + ": " + err;
            return false;
        }
        if (!vmk::pci_add_bridge(nullptr, 0, static_cast<u8>(bus), 0, static_cast<u8>(bus))) {
            *error = "card " + r.dir + ": cannot add the root port for bus " + std::to_string(bus);
            return false;
        }
        if (!c->plug(static_cast<u8>(bus), 0)) {
            *error = "card " + r.dir + ": cannot plug it into bus " + std::to_string(bus);
            return false;
        }
        fprintf(stderr, "zmt-sim: card %s (%s) at 0000:%02x:00.0\n", s.name.c_str(),
                r.dir.c_str(), bus);
        if (is_new)
            new_buses().push_back(bus);
        std::lock_guard<std::mutex> g(plugged_lock());
        plugged().push_back(std::move(c));
        ++bus;
    }
    return true;
}

// The PCI bus of a control device's card, from its bus name
// ("0000:BB:DD.F"), or -1.
int bus_of(int fd) {
    zamtrel_ioctl_device_info info{};
    if (shell_dev_ioctl(fd, ZAMTREL_IOCTL_QUERY_DEVICE_INFO, &info) < 0)
        return -1;
    info.bus_name[sizeof info.bus_name - 1] = 0;
    const char *colon = std::strchr(info.bus_name, ':');
    if (!colon)
        return -1;
    char *end = nullptr;
    const long bus = std::strtol(colon + 1, &end, 16);
    return end != colon + 1 && *end == ':' ? static_cast<int>(bus) : -1;
}

// Writes the LEB map of every channel of the cards new to this run, once
// each card's control devices are up (bounded: a card whose device never
// comes fails the pass). A card the driver runs in minimal mode, or that
// refuses the command, is left without a map, with a line that says so.
bool factory_wanted() { return !g_no_leb_map && !new_buses().empty(); }

int write_factory_maps(std::string *error) {
    std::vector<unsigned> waiting = new_buses();
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        std::vector<std::string> nodes;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(shell_path("/dev"), ec))
            if (e.path().filename().string().rfind("zmc", 0) == 0)
                nodes.push_back("/dev/" + e.path().filename().string());
        std::sort(nodes.begin(), nodes.end());
        for (const std::string &n : nodes) {
            if (std::find(seen.begin(), seen.end(), n) != seen.end())
                continue;
            const int fd = shell_dev_open(n.c_str());
            if (fd < 0)
                continue;
            seen.push_back(n);
            const int bus = bus_of(fd);
            const bool is_new = bus >= 0 && std::find(new_buses().begin(), new_buses().end(),
                                                      static_cast<unsigned>(bus)) != new_buses().end();
            if (is_new) {
                if (shell_dev_ioctl(fd, ZAMTREL_IOCTL_WRITE_LEB_MAP, nullptr) == 0)
                    fprintf(stderr, "zmt-sim: %s: factory LEB map written\n", n.c_str() + 5);
                else
                    fprintf(stderr, "zmt-sim: %s: no factory LEB map: %s\n", n.c_str() + 5, strerror(errno));
                waiting.erase(std::remove(waiting.begin(), waiting.end(), static_cast<unsigned>(bus)),
                              waiting.end());
            }
            shell_dev_close(fd);
        }
        if (waiting.empty())
            return 0;
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "a new card's control device did not come up";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void unplug_cards() {
    std::lock_guard<std::mutex> g(plugged_lock());
    for (auto &c : plugged())
        c->unplug();
    plugged().clear();
    if (!requests().empty())
        vmk::pci_remove_all();  // the root ports
}

const zmt_sim::option_registrar card_option(
    {"--card", true, "DIR  plug in the card kept in DIR (a new realistic card when empty)",
     [](const std::string &v, std::string *e) { return add_request(v, false, e); }},
    {plug_cards, unplug_cards, nullptr, nullptr, 0, factory_wanted, write_factory_maps});

const zmt_sim::option_registrar no_leb_map_option(
    {"--no-leb-map", false, "      the new cards of this run leave the factory without a LEB map",
     [](const std::string &, std::string *) {
         g_no_leb_map = true;
         return true;
     }});

const zmt_sim::option_registrar new_card_setting_option(
    {"--new-card-setting", true, "KEY=VALUE  a card setting of every new card the later --card options create",
     add_setting});

void hold_erases(bool on) {
    std::lock_guard<std::mutex> g(plugged_lock());
    for (auto &c : plugged())
        c->faults().set_erases_held(on);
    fprintf(stderr, "zmt-sim: erases %s on %zu card(s)\n", on ? "held" : "released", plugged().size());
}

void report_held_erases() {
    std::lock_guard<std::mutex> g(plugged_lock());
    for (auto &c : plugged())
        fprintf(stderr, "zmt-sim: card %s: %u bank(s) wait on an erase\n", c->settings().name.c_str(),
                c->faults().held_erases());
}

const zmt_sim::command_registrar hold_erases_command(
    {"hold-erases", "every card holds its erases until release-erases (a format stays in progress)",
     [] { hold_erases(true); }});

const zmt_sim::command_registrar release_erases_command(
    {"release-erases", "the cards start their held erases", [] { hold_erases(false); }});

const zmt_sim::command_registrar held_erases_command(
    {"held-erases", "tells, card by card, how many banks wait on an erase", report_held_erases});

const zmt_sim::option_registrar small_card_option(
    {"--small-card", true, "DIR  as --card, but a new card gets the small test geometry",
     [](const std::string &v, std::string *e) { return add_request(v, true, e); }});

}  // namespace
