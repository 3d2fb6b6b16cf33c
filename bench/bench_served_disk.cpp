// The served disk through its NBD export beside nbdkit's memory plugin (the
// protocol's own cost), with fio's NBD engine in one run: 4 KiB random
// reads and writes at queue depth 1 and 32 and 128 KiB sequential reads and
// writes. Prints IOPS, MB/s, completion-latency percentiles and the ratio of
// the driver's figures to the memory plugin's. bench_datapath gives the data
// path's own figures to set beside them. zmt-sim, nbdkit and fio run as the
// programs they are.
//
//   bench_served_disk [--runtime SECONDS] [--size MIB]
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/served_host.h"
#include "support/tool_process.h"

namespace {

// ZMT_BINARY_DIR comes from the build, so the benchmark runs the zmt-sim of its own build tree,
// not one found on the PATH.
const std::string k_sim = std::string(ZMT_BINARY_DIR) + "/sim/host/zmt-sim";

// One table row. rw and bs go to fio as written, depth becomes its iodepth, and name is used for
// printing alone.
struct job {
    const char *name;
    const char *rw;
    const char *bs;
    unsigned depth;
};

const job k_jobs[] = {
    {"4K rand read", "randread", "4k", 1},    {"4K rand read", "randread", "4k", 32},
    {"4K rand write", "randwrite", "4k", 1},  {"4K rand write", "randwrite", "4k", 32},
    {"128K seq read", "read", "128k", 32},    {"128K seq write", "write", "128k", 32},
};

// The zero defaults are not measurements: ok turns true after a report has been parsed, and main
// prints no figures without it.
struct figures {
    bool ok = false;
    double iops = 0, mbs = 0, p50 = 0, p99 = 0, p999 = 0;  // latencies in microseconds
};

// Runs one fio job against uri and reads its JSON report. A failed run or an unreadable report
// goes to stderr and comes back with ok false, so the caller can go on with the next job.
figures run_fio(const std::string &uri, const job &j, unsigned runtime, unsigned size_mib) {
    figures f;
    // With --time_based fio goes over the region again until runtime has passed, so size sets the
    // span touched and not the amount moved. The tool's limit is 120 seconds beyond runtime, which
    // leaves time for start and report.
    zmt_test::tool_result r = zmt_test::run_tool(
        {"fio", "--name=b", "--ioengine=nbd", "--uri=" + uri, std::string("--rw=") + j.rw,
         std::string("--bs=") + j.bs, "--iodepth=" + std::to_string(j.depth), "--size=" + std::to_string(size_mib) + "M",
         "--time_based", "--runtime=" + std::to_string(runtime), "--output-format=json"},
        std::chrono::seconds(runtime + 120));
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    // fio may print notes before its report.
    const size_t start = r.out.find('{');
    // Without a brace the stream is empty and the parse fails, so output that holds no report
    // takes the same error path as a bad exit status.
    std::istringstream in(start == std::string::npos ? std::string() : r.out.substr(start));
    if (r.status != 0 || !Json::parseFromStream(b, in, &root, &errs)) {
        std::fprintf(stderr, "fio failed (%d): %s%s\n", r.status, r.err.c_str(), errs.c_str());
        return f;
    }
    // One --name was given, so the report has one job. A member missing from it reads as JSON
    // null, which asDouble turns into 0.
    const Json::Value &jr = root["jobs"][0];
    // "randread" and "read" both contain "read", while "randwrite" and "write" do not, so one
    // substring test picks the side that holds the figures.
    const Json::Value &side = std::strstr(j.rw, "read") ? jr["read"] : jr["write"];
    f.iops = side["iops"].asDouble();
    // Bytes per second become decimal megabytes: 250,000,000 prints as 250.0.
    f.mbs = side["bw_bytes"].asDouble() / 1e6;
    const Json::Value &pct = side["clat_ns"]["percentile"];
    // fio names its percentiles with six decimals, so the keys must match that text exactly.
    // Values are in nanoseconds: 85,000 becomes 85 microseconds.
    f.p50 = pct["50.000000"].asDouble() / 1000;
    f.p99 = pct["99.000000"].asDouble() / 1000;
    f.p999 = pct["99.900000"].asDouble() / 1000;
    f.ok = true;
    return f;
}

// Writes the region once so that reads find data.
bool fill(const std::string &uri, unsigned size_mib) {
    // Not time based, so this run ends once size_mib has been written in order.
    zmt_test::tool_result r = zmt_test::run_tool(
        {"fio", "--name=fill", "--ioengine=nbd", "--uri=" + uri, "--rw=write", "--bs=1m", "--iodepth=8",
         "--size=" + std::to_string(size_mib) + "M"},
        std::chrono::seconds(600));
    if (r.status != 0)
        std::fprintf(stderr, "fill failed: %s\n", r.err.c_str());
    return r.status == 0;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned runtime = 10, size_mib = 256;
    // Options are read in pairs. An unknown pair is skipped, as is a last option without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runtime"))
            runtime = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--size"))
            size_mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    // Checked before the temporary directory exists, so this exit has nothing to clean up.
    for (const char *t : {"fio", "nbdkit"})
        if (!zmt_test::have_tool(t)) {
            std::fprintf(stderr, "%s is not installed (scripts/setup-deps.sh)\n", t);
            return 1;
        }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zmt-bench-disk-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;

    zmt_test::served_host host;
    // The wait runs after a successful start, because || stops at the first failure.
    if (!host.start(k_sim, dir, {"--root", dir + "/root", "--small-card", dir + "/card", "--prepare", "--nbd-port", "0"}) ||
        !host.wait_for_disks(false, std::chrono::seconds(300))) {
        std::fprintf(stderr, "zmt-sim did not serve a disk:\n%s\n", host.err().c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    // nbdkit's memory plugin on a socket of its own, ended with this program.
    const std::string sock = dir + "/mem.sock";
    // Stays at -1 until a process is spawned. The test before kill depends on this, since kill
    // with pid -1 would signal every process the user may signal.
    pid_t mem = -1;
    // -f keeps nbdkit in the foreground, so mem is the pid of the server itself. Its disk is twice
    // the tested region: 256 MiB gives 512M.
    zmt_test::spawn_tool({"nbdkit", "-f", "-U", sock, "memory", std::to_string(size_mib * 2) + "M"}, dir + "/nbdkit.out",
                         dir + "/nbdkit.err", &mem);
    // Waits up to 30 seconds (600 times 50 ms) for the socket. If it does not appear, the fill
    // over mem_uri fails and sets the exit status.
    for (int i = 0; i < 600 && !std::filesystem::exists(sock); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string mem_uri = "nbd+unix:///?socket=" + sock;

    int status = 0;
    if (!fill(host.nbd_uri, size_mib) || !fill(mem_uri, size_mib)) {
        status = 1;
    } else {
        std::printf("served disk (driver through zmt-sim's NBD export) beside nbdkit memory, fio nbd engine, "
                    "%u s a job over %u MiB\n", runtime, size_mib);
        std::printf("  %-15s %3s  %-7s %10s %9s %9s %9s %9s   %s\n", "job", "QD", "target", "IOPS", "MB/s",
                    "p50 us", "p99 us", "p99.9 us", "driver/memory");
        // The two targets run one after the other with the same job, so both halves of a ratio
        // come from close to the same moment.
        for (const job &j : k_jobs) {
            figures d = run_fio(host.nbd_uri, j, runtime, size_mib);
            figures m = run_fio(mem_uri, j, runtime, size_mib);
            // One failed side leaves no ratio to print, so the job is left out, the later ones
            // still run and the program exits with 1.
            if (!d.ok || !m.ok) {
                status = 1;
                continue;
            }
            std::printf("  %-15s %3u  %-7s %10.0f %9.1f %9.0f %9.0f %9.0f\n", j.name, j.depth, "driver", d.iops,
                        d.mbs, d.p50, d.p99, d.p999);
            // An IOPS ratio below 1 and a p50 ratio above 1 both mean the driver is slower. 50,000
            // against 200,000 IOPS prints 0.25, and 40 us against 20 us prints 2.0x. A zero
            // divisor prints 0.
            std::printf("  %-15s %3u  %-7s %10.0f %9.1f %9.0f %9.0f %9.0f   IOPS %.2f  p50 %.1fx\n", j.name, j.depth,
                        "memory", m.iops, m.mbs, m.p50, m.p99, m.p999, m.iops > 0 ? d.iops / m.iops : 0,
                        m.p50 > 0 ? d.p50 / m.p50 : 0);
            // A job takes two runtimes, and output to a pipe or file would otherwise stay buffered
            // until the end.
            std::fflush(stdout);
        }
        std::printf("the data path alone: run bench_datapath (same card model) for its figures\n");
    }
    if (mem > 0) {
        kill(mem, SIGTERM);
        bool timed_out = false;
        zmt_test::wait_tool(mem, std::chrono::seconds(30), &timed_out);
    }
    // The host is unloaded before its directory is removed, because its root and card lie inside
    // it.
    if (host.unload() != 0)
        status = 1;
    std::filesystem::remove_all(dir);
    return status;
}
