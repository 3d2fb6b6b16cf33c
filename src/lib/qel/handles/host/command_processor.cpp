// Running a cluster manager's tool and the line parsers of its output.
#include "command_processor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace qel {
namespace {

// A word as a reader of the command's display would type it.
std::string display_word(const std::string& w)
{
    if (!w.empty() && w.find_first_of(" \t\"'[]*?$\\") == std::string::npos)
        return w;
    std::string out = "\"";
    for (char c : w) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

const std::string& command_suffix()
{
    static const std::string suffix = " 2>/dev/null";
    return suffix;
}

command_processor::command_processor(const std::vector<std::string>& argv)
{
    for (size_t i = 0; i < argv.size(); ++i)
        display_ += (i != 0 ? " " : "") + display_word(argv[i]);
    display_ += command_suffix();
    const std::runtime_error failure("Couldn't execute " + display_);
    if (argv.empty())
        throw failure;

    std::vector<char*> words;
    for (const std::string& w : argv)
        words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw failure;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw failure;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR) {
        // As a shell would: nothing printed, "command not found" status.
        ::close(fds[0]);
        unstarted_status_ = 127 << 8;
        return;
    }
    if (rc != 0) {
        ::close(fds[0]);
        throw failure;
    }
    pid_ = pid;
    started_ = true;
    stream_ = ::fdopen(fds[0], "r");
    if (stream_ == nullptr) {
        ::close(fds[0]);
        finish();
        throw failure;
    }
}

command_processor::~command_processor() { finish(); }

int command_processor::finish()
{
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!started_)
        return unstarted_status_;
    started_ = false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    unstarted_status_ = status;
    return status;
}

int command_processor::run(line_processor& parser)
{
    bool done = false;
    char buffer[512];
    while (stream_ != nullptr) {
        if (std::fgets(buffer, sizeof(buffer), stream_) == nullptr) {
            // End of output, or a read error: either way the command is over.
            break;
        }
        if (done || buffer[0] == '\0')
            continue;
        try {
            if (parser.process(std::string(buffer)))
                done = true;
        } catch (...) {
            finish();
            throw;
        }
    }
    return finish();
}

bool cluster_detection_processor::process(const std::string&)
{
    *found_ = true;
    return true;
}

bool is_cluster_master_processor::process(const std::string& line)
{
    static const std::string prefix = "Current DC: ";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    const size_t end = line.find(' ', 13);
    const std::string name =
        line.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    *master_ = name == host_;
    *known_ = true;
    return true;
}

bool value_processor::process(const std::string& line)
{
    if (line.find("name=\"" + key_ + "\"") == std::string::npos)
        return false;
    const size_t v = line.find("value=\"");
    if (v == std::string::npos)
        throw std::runtime_error("Couldn't find " + key_ + " value in '" + line + "'");
    const size_t open = line.find('"', v);
    if (open == std::string::npos)
        throw std::runtime_error("Couldn't find " + key_ + " value open quote in '" + line + "'");
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos)
        throw std::runtime_error("Couldn't find " + key_ + " value close quote in '" + line + "'");
    *out_ = line.substr(open + 1, close - open - 1);
    return true;
}

bool is_cluster_manager_master_processor::process(const std::string& line)
{
    if (line.find(host_) == std::string::npos || line.find("ONLINE") == std::string::npos)
        return false;
    *master_ = true;
    *known_ = true;
    return true;
}

bool veritas_name_processor::process(const std::string& line)
{
    if (line.empty())
        return false;
    const size_t nl = line.rfind('\n');
    *out_ = nl == std::string::npos ? line : line.substr(0, nl);
    return true;
}

}  // namespace qel
