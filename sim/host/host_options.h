// Extension points of zmt-sim: further command-line options (such as the
// card models to plug in) and hooks around the module's life. A file under
// sim/host/ registers its options with a static zmt_sim::option_registrar.
#ifndef ZMT_SIM_HOST_OPTIONS_H
#define ZMT_SIM_HOST_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

namespace zmt_sim {

struct host_option {
    std::string name;      // "--card"
    bool takes_value;      // "--card DIR"
    std::string help;      // one line for the usage text
    // Called for each occurrence; false with a message rejects the command line.
    std::function<bool(const std::string &value, std::string *error)> handle;
};

// Hooks run in this order: after the host is up and before the module loads
// (plug the cards: the PCI core then probes them at driver registration),
// after the module loaded (start serving what it made), before it unloads
// (stop serving), and after the module is unloaded (unplug them). A failing
// before_load or after_load (false with a message) stops zmt-sim with exit
// status 1.
// Hooks of a lower stage start first and stop last: the devices are made
// (stage 0) before they are served (stage 1), and the serving stops first.
struct host_hooks {
    std::function<bool(std::string *error)> before_load;
    std::function<void()> after_unload;
    std::function<bool(std::string *error)> after_load;
    std::function<void()> before_unload;
    int stage = 0;
    // The maker's station: when a hook's factory_wanted answers true (after
    // before_load), zmt-sim loads the module under a system root of its
    // own, runs every factory hook, unloads it and only then loads it under
    // the real root for the hooks above, as the cards' first power-up at
    // the customer's. A factory hook answers 0, or -1 with a message, which
    // stops zmt-sim with exit status 1.
    std::function<bool()> factory_wanted;
    std::function<int(std::string *error)> factory;
};

// A command zmt-sim takes on its standard input while it serves, one a line
// ("hold-erases"): run does it and says what it did on standard error. It
// runs on the thread that reads standard input, between the hooks'
// after_load and before_unload.
struct host_command {
    std::string name;
    std::string help;  // one line for the usage text
    std::function<void()> run;
};

std::vector<host_option> &options();
std::vector<host_hooks> &hooks();
std::vector<host_command> &commands();

struct option_registrar {
    explicit option_registrar(host_option o) { options().push_back(std::move(o)); }
    option_registrar(host_option o, host_hooks h) {
        options().push_back(std::move(o));
        hooks().push_back(std::move(h));
    }
};

struct command_registrar {
    explicit command_registrar(host_command c) { commands().push_back(std::move(c)); }
};

}  // namespace zmt_sim

#endif
