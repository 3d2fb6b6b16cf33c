// Runs a family of libiscsi's conformance tests (iscsi-test-cu) against a
// URL and reads the outcome of every test it ran from its output.
#ifndef ZMT_TESTS_SUPPORT_ISCSI_CONFORMANCE_H
#define ZMT_TESTS_SUPPORT_ISCSI_CONFORMANCE_H

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/tool_process.h"

namespace zmt_test {

struct conformance_run {
    bool timed_out = false;
    std::map<std::string, bool> passed;  // "Suite.Test" -> passed
    std::string output;
};

inline std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

inline conformance_run run_conformance(const std::string &url, const std::string &family,
                                       std::chrono::seconds limit = std::chrono::seconds(180)) {
    conformance_run run;
    tool_result r = run_tool({"iscsi-test-cu", "--dataloss", "--verbose", "--test=" + family, url}, limit);
    run.timed_out = r.timed_out;
    run.output = r.out + r.err;
    std::istringstream in(r.out);
    std::string line, suite, test;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.rfind("Suite: ", 0) == 0) {
            suite = trim(t.substr(7));
            continue;
        }
        if (t.rfind("Test: ", 0) == 0) {
            size_t dots = t.find(" ...");
            test = suite + "." + t.substr(6, dots == std::string::npos ? std::string::npos : dots - 6);
        }
        if (test.empty())
            continue;
        if (t.rfind("passed", 0) == 0 || t.find("...passed") != std::string::npos) {
            run.passed[test] = true;
            test.clear();
        } else if (t.rfind("FAILED", 0) == 0 || t.find("...FAILED") != std::string::npos) {
            run.passed[test] = false;
            test.clear();
        }
    }
    return run;
}

}  // namespace zmt_test

#endif
