// A directory of fake command-line tools put first on PATH for one test:
// each tool is a small shell script written by the test, and every run of a
// tool appends its name and arguments to a log the test can read.
#ifndef TESTS_SRC_LIB_HANDLES_HOST_FAKE_TOOLS_H
#define TESTS_SRC_LIB_HANDLES_HOST_FAKE_TOOLS_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zmt_test {

class fake_tools {
public:
    fake_tools()
    {
        char tmpl[] = "/tmp/zmt-fake-tools-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        dir_ = d != nullptr ? d : "/tmp";
        const char* old = std::getenv("PATH");
        old_path_ = old != nullptr ? old : "/usr/bin:/bin";
        ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~fake_tools()
    {
        ::setenv("PATH", old_path_.c_str(), 1);
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    fake_tools(const fake_tools&) = delete;
    fake_tools& operator=(const fake_tools&) = delete;

    // A tool whose body is the given shell text; its run is logged first.
    void tool(const std::string& name, const std::string& body)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "printf '%s' '" << name << "' >> '" << log() << "'\n"
          << "for a in \"$@\"; do printf ' %s' \"$a\" >> '" << log() << "'; done\n"
          << "printf '\\n' >> '" << log() << "'\n"
          << body << "\n";
        f.close();
        ::chmod(path.c_str(), 0755);
    }

    std::string runs() const
    {
        std::ifstream f(log());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void clear_runs() const { std::ofstream f(log(), std::ios::trunc); }
    const std::string& dir() const { return dir_; }
    std::string log() const { return dir_ + "/runs.log"; }

private:
    std::string dir_;
    std::string old_path_;
};

}  // namespace zmt_test

#endif
