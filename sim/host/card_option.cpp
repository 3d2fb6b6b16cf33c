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
#include "host_options.h"

#include <card/card.h>
#include <vmk/pci_model.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

std::vector<std::unique_ptr<card::Card>> &plugged() {
    static std::vector<std::unique_ptr<card::Card>> c;
    return c;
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
        plugged().push_back(std::move(c));
        ++bus;
    }
    return true;
}

void unplug_cards() {
    for (auto &c : plugged())
        c->unplug();
    plugged().clear();
    if (!requests().empty())
        vmk::pci_remove_all();  // the root ports
}

const zmt_sim::option_registrar card_option(
    {"--card", true, "DIR  plug in the card kept in DIR (a new realistic card when empty)",
     [](const std::string &v, std::string *e) { return add_request(v, false, e); }},
    {plug_cards, unplug_cards});

const zmt_sim::option_registrar new_card_setting_option(
    {"--new-card-setting", true, "KEY=VALUE  a card setting of every new card the later --card options create",
     add_setting});

const zmt_sim::option_registrar small_card_option(
    {"--small-card", true, "DIR  as --card, but a new card gets the small test geometry",
     [](const std::string &v, std::string *e) { return add_request(v, true, e); }});

}  // namespace
