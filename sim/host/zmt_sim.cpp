// zmt-sim: boots the simulated host, loads a build of the driver module with
// module parameters from the command line, streams the host log to standard
// output, and unloads the module on request ("unload" or "reboot" on
// standard input) or on SIGINT/SIGTERM. Options may add commands of their
// own on standard input (card faults: "hold-erases").
#include <vmk/chardev.h>
#include <vmk/log.h>
#include <vmk/module.h>
#include <vmk/procfs.h>
#include <vmk/reboot.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host_options.h"

#ifndef ZMT_MODULE_DIR
// Runs one simulated host from command line to exit status. main() parses the options, blocks the
// signals, sets the system root and sorts the hooks by stage; then it runs before_load, an
// optional factory load and unload, the real load and after_load. It waits for a signal or a typed
// command, then stops serving, runs reboot notifiers if asked, unloads the module and cleans up
// through finish(). Options, hooks and commands come from registrars in other files, through three
// shared lists.
#define ZMT_MODULE_DIR "."
#endif

namespace zmt_sim {
// The registrars are static objects in other source files, and C++ does not fix the order in which
// those files initialise. A list built on first use exists whenever the first registrar runs; a
// plain global might not yet.
std::vector<host_option> &options() {
    static std::vector<host_option> o;
    return o;
}
std::vector<host_hooks> &hooks() {
    static std::vector<host_hooks> h;
    return h;
}
std::vector<host_command> &commands() {
    static std::vector<host_command> c;
    return c;
}
}  // namespace zmt_sim

namespace {

const char *const k_builds[] = {"scsi-v2_0_0_0", "scsi-v2_2_0_0", "block"};

struct settings {
    std::string build = "scsi-v2_0_0_0";
    std::string module_dir = ZMT_MODULE_DIR;
    std::string root;
    bool oneshot = false;
    bool reboot = false;
    std::vector<std::string> params;
};

void usage(FILE *out, const char *prog) {
    fprintf(out,
            "Usage: %s [options] [name=value ...]\n"
            "Boots the simulated host and loads the vexmar-qel driver module with the given\n"
            "module parameters. Type \"unload\" or \"reboot\" (run the reboot notifiers first)\n"
            "on standard input, or send SIGINT/SIGTERM, to unload and exit.\n"
            "  --module BUILD     scsi-v2_0_0_0 (default), scsi-v2_2_0_0 or block\n"
            "  --module-dir DIR   where the module builds are (default %s)\n"
            "  --param NAME=VAL   a module parameter (same as a bare NAME=VAL word)\n"
            "  --root DIR         system root for device nodes (default: a new temporary dir)\n"
            "  --oneshot          load, print the log, unload and exit\n"
            "  --reboot           run the reboot notifiers before unloading\n"
            "  -h, --help         this text\n",
            prog, ZMT_MODULE_DIR);
    for (const auto &o : zmt_sim::options())
        fprintf(out, "  %-18s %s\n", (o.name + (o.takes_value ? " VALUE" : "")).c_str(),
                o.help.c_str());
    fprintf(out, "Commands on standard input, one a line, while the module is loaded:\n"
                 "  %-18s %s\n  %-18s %s\n",
            "unload", "unload the module and exit", "reboot", "run the reboot notifiers, then unload");
    for (const auto &c : zmt_sim::commands())
        fprintf(out, "  %-18s %s\n", c.name.c_str(), c.help.c_str());
}

// 0 to go on, otherwise exit status + 1.
int parse(int argc, char **argv, settings *s) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Captures i by reference, so taking a value also makes the loop skip that word. The next
        // word is taken whatever it looks like, even with a leading dash.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "zmt-sim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            usage(stdout, argv[0]);
            return 1;
        } else if (a == "--module") {
            if (!value(&s->build))
                return 3;
            bool known = false;
            for (const char *b : k_builds)
                known |= s->build == b;
            if (!known) {
                fprintf(stderr, "zmt-sim: unknown module build '%s'\n", s->build.c_str());
                return 3;
            }
        } else if (a == "--module-dir") {
            if (!value(&s->module_dir))
                return 3;
        } else if (a == "--root") {
            if (!value(&s->root))
                return 3;
        } else if (a == "--param") {
            std::string p;
            if (!value(&p))
                return 3;
            s->params.push_back(p);
        } else if (a == "--oneshot") {
            s->oneshot = true;
        } else if (a == "--reboot") {
            s->reboot = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // Built-in names were tested first, so a registered option with the same name would
            // not be reached. Handlers run at once, in command-line order, which matters to
            // options that affect only later ones: --new-card-setting applies to the --card
            // options after it.
            bool handled = false;
            for (auto &o : zmt_sim::options()) {
                if (o.name != a)
                    continue;
                std::string v, err;
                if (o.takes_value && !value(&v))
                    return 3;
                // v is still empty here for an option that takes no value.
                if (!o.handle(v, &err)) {
                    fprintf(stderr, "zmt-sim: %s: %s\n", a.c_str(), err.c_str());
                    return 3;
                }
                handled = true;
                break;
            }
            if (!handled) {
                fprintf(stderr, "zmt-sim: unknown option '%s'\n", a.c_str());
                usage(stderr, argv[0]);
                return 3;
            }
        } else {
            // Bare words, a lone "-" included, go to the module loader without a check for the
            // NAME=VALUE form.
            s->params.push_back(a);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    int p = parse(argc, argv, &s);
    // --help returns 1 and so exits with 0; a bad command line returns 3 and exits with 2.
    if (p)
        return p - 1;

    // Signals are taken by sigwait in the main thread only; every thread
    // started from here on inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // unload asked on standard input
    sigaddset(&set, SIGUSR2);  // reboot asked on standard input
    // Must come before the hooks and the module can start threads. A signal that arrives during
    // loading stays pending until sigwait takes it, instead of ending the process with the cleanup
    // undone.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    bool own_root = false;
    if (s.root.empty()) {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/zmt-sim-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("zmt-sim: mkdtemp");
            return 1;
        }
        s.root = tmpl;
        // finish() deletes the root only when it was made here; a directory given with --root
        // stays.
        own_root = true;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(s.root, ec);
    }
    vmk::set_system_root(s.root);
    // The driver's info tree appears under <root>/proc, as a host shows it.
    vmk::proc_enable(true);
    // The host's own clients (--prepare) find the devices under the root.
    setenv("ZMT_SYSROOT", s.root.c_str(), 1);
    fprintf(stderr, "zmt-sim: system root %s\n", s.root.c_str());

    vmk::log_set_sink([](const std::string &line) {
        fprintf(stdout, "%s\n", line.c_str());
        fflush(stdout);
    });

    std::vector<zmt_sim::host_hooks> &hooks = zmt_sim::hooks();
    // Setup walks the list forwards and teardown backwards. The stable sort keeps registration
    // order among hooks of the same stage.
    std::stable_sort(hooks.begin(), hooks.end(),
                     [](const zmt_sim::host_hooks &a, const zmt_sim::host_hooks &b) { return a.stage < b.stage; });
    // Every exit from here on goes through this, with the module already unloaded or never loaded.
    // It calls after_unload on every hook that has one, even if an earlier before_load failure
    // kept that hook from starting, so those callbacks must cope with having nothing to undo. The
    // log sink goes last so that it still gets what they log.
    auto finish = [&](int status) {
        for (auto h = hooks.rbegin(); h != hooks.rend(); ++h)
            if (h->after_unload)
                h->after_unload();
        vmk::log_set_sink(nullptr);
        if (own_root) {
            std::error_code ec;
            std::filesystem::remove_all(s.root, ec);
        }
        return status;
    };

    for (auto &h : hooks) {
        std::string err;
        if (h.before_load && !h.before_load(&err)) {
            fprintf(stderr, "zmt-sim: %s\n", err.c_str());
            return finish(1);
        }
    }

    std::string path = vmk::module_path(s.module_dir, s.build);
    std::string error;
    // Asked only after before_load, because the answer can depend on it: plugging a new card as
    // the first one puts bus 1 in the card option's list and makes this true, while a run with
    // only kept cards leaves the list empty.
    if (std::any_of(hooks.begin(), hooks.end(),
                    [](const zmt_sim::host_hooks &h) { return h.factory_wanted && h.factory_wanted(); })) {
        // The factory pass runs under a root of its own: no client of the
        // real root sees the devices of a module that is about to unload.
        char ftmpl[] = "/tmp/zmt-sim-factory-XXXXXX";
        if (!mkdtemp(ftmpl)) {
            perror("zmt-sim: mkdtemp");
            return finish(1);
        }
        const std::string froot = ftmpl;
        vmk::set_system_root(froot);
        setenv("ZMT_SYSROOT", froot.c_str(), 1);
        vmk::module *f = vmk::module_load(path, s.params, &error);
        bool failed = false;
        std::string err;
        // After a failed load or the first failing hook, the remaining factory hooks are skipped,
        // so err keeps the message of the one that failed.
        for (auto &h : hooks)
            if (f && !failed && h.factory)
                failed = h.factory(&err) < 0;
        // Unloaded before the root is switched back, so this load's whole life stays under froot.
        if (f)
            vmk::module_unload(f);
        vmk::set_system_root(s.root);
        // The environment variable and the vmk root must change together, or the host's own
        // clients would look for devices under a different root from the module's.
        setenv("ZMT_SYSROOT", s.root.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(froot, ec);
        if (!f || failed) {
            // A null f means the load itself failed and the reason is in error; otherwise a hook
            // left it in err.
            fprintf(stderr, "zmt-sim: factory: %s\n", f ? err.c_str() : error.c_str());
            return finish(1);
        }
    }
    vmk::module *m = vmk::module_load(path, s.params, &error);
    if (!m) {
        fprintf(stderr, "zmt-sim: %s\n", error.c_str());
        return finish(1);
    }
    fprintf(stderr, "zmt-sim: loaded %s\n", path.c_str());
    int load_status = 0;
    bool started = true;
    for (auto &h : hooks) {
        std::string err;
        if (h.after_load && !h.after_load(&err)) {
            fprintf(stderr, "zmt-sim: %s\n", err.c_str());
            started = false;
            // Later hooks are not started, but stop_serving() still reaches them.
            break;
        }
    }
    // Runs in reverse stage order, and also after a failed start, so a before_unload callback may
    // be called without its after_load having run.
    auto stop_serving = [&] {
        for (auto h = hooks.rbegin(); h != hooks.rend(); ++h)
            if (h->before_unload)
                h->before_unload();
    };
    if (!started) {
        stop_serving();
        vmk::module_unload(m);
        return finish(1);
    }

    bool reboot = s.reboot;
    if (!s.oneshot) {
        // Detached because getline may block for as long as standard input stays open, which would
        // hang a join at exit. It captures nothing, so it keeps no reference to main's locals. At
        // end of input the loop just ends and the module stays loaded until a signal comes.
        std::thread([] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "unload" || line == "quit") {
                    // Sent to the whole process and blocked in its threads, the signal waits for
                    // main's sigwait. Returning at once means no further command is read while the
                    // module unloads.
                    kill(getpid(), SIGUSR1);
                    return;
                }
                if (line == "reboot") {
                    kill(getpid(), SIGUSR2);
                    return;
                }
                auto &cmds = zmt_sim::commands();
                auto c = std::find_if(cmds.begin(), cmds.end(),
                                      [&](const zmt_sim::host_command &h) { return h.name == line; });
                if (c != cmds.end()) {
                    // Runs on this thread, so the next line is not read until the command returns.
                    c->run();
                    continue;
                }
                if (!line.empty()) {
                    std::string names = "unload, reboot";
                    for (const auto &h : cmds)
                        names += ", " + h.name;
                    fprintf(stderr, "zmt-sim: commands: %s\n", names.c_str());
                }
            }
        }).detach();
        int sig = 0;
        sigwait(&set, &sig);
        // Only ever sets the flag, so with --reboot the notifiers run even when the end comes from
        // "unload" or SIGINT.
        if (sig == SIGUSR2)
            reboot = true;
        fprintf(stderr, "zmt-sim: unloading (%s)\n",
                sig == SIGUSR1 || sig == SIGUSR2 ? "asked" : strsignal(sig));
    }
    // Serving ends while the module is still loaded, before the notifiers or the unload can take
    // the devices away from connected clients.
    stop_serving();
    if (reboot) {
        size_t run = vmk::reboot_run(VMK_SYS_RESTART).size();
        fprintf(stderr, "zmt-sim: reboot: %zu notifier(s) run\n", run);
    }
    vmk::unload_report rep = vmk::module_unload(m);
    int status = load_status;
    // A leak makes the exit status 1 even if everything else went well, so a script running
    // zmt-sim notices it.
    if (rep.leaked_allocations) {
        fprintf(stderr, "zmt-sim: module heap leaked %llu bytes in %llu allocations\n",
                static_cast<unsigned long long>(rep.leaked_bytes),
                static_cast<unsigned long long>(rep.leaked_allocations));
        status = 1;
    }
    return finish(status);
}
