// zmt-sim's exports of the SCSI devices the driver adds (and over NBD of the
// block build's disks): an iSCSI target and an NBD server on localhost ports ("--iscsi-port N", "--nbd-port N"; 0
// lets the system choose), started once the module has loaded and stopped
// before it unloads. The address of every device is printed as a URI.
#include <vmk/blk_initiator.h>
#include <vmk/scsi_initiator.h>
#include <zmt_export/iscsi_target.h>
#include <zmt_export/nbd_server.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host_options.h"

namespace {

// Keeps the two export ports and their servers, from option parsing to shutdown. The option
// handlers only store a port; start_exports() later creates a server for each port that is not -1
// and prints the disks it offers, and stop_exports() stops and frees them. Both servers share the
// single set of hooks registered with the iSCSI option.
struct export_settings {
    int iscsi_port = -1;
    int nbd_port = -1;
    std::unique_ptr<zmt_export::iscsi_target> iscsi;
    std::unique_ptr<zmt_export::nbd_server> nbd;
};

export_settings &settings() {
    static export_settings s;
    return s;
}

bool parse_port(const std::string &v, int *out, std::string *err) {
    char *end = nullptr;
    // Text after the digits leaves *end non-zero, so "80x" is refused. An empty string would parse
    // as 0 and needs its own test, and an overflowing number comes back as a long's limit, which
    // the range check refuses.
    long p = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || p < 0 || p > 65535) {
        *err = "a port is a number from 0 to 65535";
        return false;
    }
    *out = static_cast<int>(p);
    return true;
}

bool start_exports(std::string *err) {
    export_settings &s = settings();
    // -1 means the option was not given, while 0 is a real request for a port of the system's
    // choice.
    if (s.iscsi_port >= 0) {
        s.iscsi = std::make_unique<zmt_export::iscsi_target>();
        int rc = s.iscsi->start(static_cast<uint16_t>(s.iscsi_port));
        if (rc) {
            *err = "iSCSI target: cannot listen on port " + std::to_string(s.iscsi_port);
            return false;
        }
        // port() is printed rather than the requested number, which may have been 0.
        fprintf(stderr, "zmt-sim: iSCSI portal 127.0.0.1:%u\n", s.iscsi->port());
    }
    if (s.nbd_port >= 0) {
        s.nbd = std::make_unique<zmt_export::nbd_server>();
        int rc = s.nbd->start(static_cast<uint16_t>(s.nbd_port));
        if (rc) {
            *err = "NBD server: cannot listen on port " + std::to_string(s.nbd_port);
            return false;
        }
        fprintf(stderr, "zmt-sim: NBD server 127.0.0.1:%u\n", s.nbd->port());
    }
    for (const auto &d : vmk::scsi::devices()) {
        if (s.iscsi)
            printf("disk iscsi://127.0.0.1:%u/%s/%u\n", s.iscsi->port(),
                   zmt_export::iscsi_target_iqn(d.key.id).c_str(), d.key.lun);
        // The NBD name is built from the device id alone, without the LUN, so only LUN 0 is
        // listed; iSCSI lists each LUN in its URI.
        if (s.nbd && d.key.lun == 0)
            printf("disk nbd://127.0.0.1:%u/%s\n", s.nbd->port(),
                   zmt_export::nbd_export_name(d.key.id).c_str());
    }
    for (const auto &d : vmk::blk::disks())
        if (s.nbd)
            printf("disk nbd://127.0.0.1:%u/%s\n", s.nbd->port(), d.name.c_str());
    // Standard output into a pipe is block buffered, so without this a waiting reader might not
    // see the URIs.
    fflush(stdout);
    return true;
}

// main() also calls this when a hook's after_load failed, so either server may be null here. The
// resets leave both null, so a second call does nothing.
void stop_exports() {
    export_settings &s = settings();
    if (s.iscsi)
        s.iscsi->stop();
    if (s.nbd)
        s.nbd->stop();
    s.iscsi.reset();
    s.nbd.reset();
}

zmt_sim::option_registrar iscsi_option(
    {"--iscsi-port", true, "serve the SCSI disks over iSCSI on this localhost port (0: any)",
     [](const std::string &v, std::string *err) { return parse_port(v, &settings().iscsi_port, err); }},
    {nullptr, nullptr, start_exports, stop_exports, 1});
// Registers no hooks: start_exports already covers NBD, and a second registration would start the
// servers twice.
zmt_sim::option_registrar nbd_option(
    {"--nbd-port", true, "serve the SCSI and block disks over NBD on this localhost port (0: any)",
     [](const std::string &v, std::string *err) { return parse_port(v, &settings().nbd_port, err); }});

}  // namespace
