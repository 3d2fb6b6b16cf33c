// Running a cluster manager's command-line tool and reading what it prints.
//
// command_processor starts one tool from an argument vector (never through
// a shell: no text of anyone's reaches a command interpreter), with its error
// output discarded, and hands its standard output to a line_processor line
// by line. The parsers below each look for one kind of line and write what
// they find through pointers into the cluster client that owns the result;
// a parser may throw std::runtime_error, which leaves run().
#ifndef QEL_HANDLES_HOST_COMMAND_PROCESSOR_H
#define QEL_HANDLES_HOST_COMMAND_PROCESSOR_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qel {

// The text appended to a command's display: its error output is discarded.
const std::string& command_suffix();

class line_processor {
public:
    virtual ~line_processor() = default;
    // One line as read (newline included when it fitted); true when the
    // parser is done and wants no further line.
    virtual bool process(const std::string& line) = 0;
};

class command_processor {
public:
    // Starts argv[0] (looked up in PATH) with the further words as its
    // arguments. A tool that is not there or cannot be executed still
    // "opens": it prints nothing and run() answers the status a shell gives
    // (exit 127). Any other failure to start throws std::runtime_error
    // "Couldn't execute " + the command's display.
    explicit command_processor(const std::vector<std::string>& argv);
    command_processor(const command_processor&) = delete;
    command_processor& operator=(const command_processor&) = delete;
    // Closes the output and reaps the tool when run() did not.
    virtual ~command_processor();

    // Reads the output to its end in pieces of at most 511 characters; every
    // piece up to and including the one that made the parser done is passed
    // on, the rest is read and dropped. Answers the tool's wait status (0 for
    // a clean exit). The output is closed when run() returns or throws.
    int run(line_processor& parser);

    // The command as text: the words, quoted where needed, and the suffix.
    const std::string& display() const { return display_; }

private:
    int finish();

    FILE* stream_ = nullptr;
    pid_t pid_ = -1;
    int unstarted_status_ = 0;
    bool started_ = false;
    std::string display_;
};

// Done at the first line, which tells that the tool printed something.
class cluster_detection_processor : public line_processor {
public:
    explicit cluster_detection_processor(bool* found) : found_(found) {}
    bool process(const std::string& line) override;

private:
    bool* found_;
};

// The designated-controller line "Current DC: <name> ...": master when the
// name equals the host name.
class is_cluster_master_processor : public line_processor {
public:
    is_cluster_master_processor(bool* known, bool* master, std::string host)
        : known_(known), master_(master), host_(std::move(host)) {}
    bool process(const std::string& line) override;

private:
    bool* known_;
    bool* master_;
    std::string host_;
};

// A line with name="<key>" and value="<value>": the value.
class value_processor : public line_processor {
public:
    value_processor(std::string key, std::string* out) : key_(std::move(key)), out_(out) {}
    bool process(const std::string& line) override;

private:
    std::string key_;
    std::string* out_;
};

class name_processor : public value_processor {
public:
    using value_processor::value_processor;
};

class ip_address_processor : public value_processor {
public:
    using value_processor::value_processor;
};

// A state line that holds the host name (anywhere) and "ONLINE".
class is_cluster_manager_master_processor : public line_processor {
public:
    is_cluster_manager_master_processor(bool* known, bool* master, std::string host)
        : known_(known), master_(master), host_(std::move(host)) {}
    bool process(const std::string& line) override;

private:
    bool* known_;
    bool* master_;
    std::string host_;
};

// The first non-empty line without its final newline.
class veritas_name_processor : public line_processor {
public:
    explicit veritas_name_processor(std::string* out) : out_(out) {}
    bool process(const std::string& line) override;

private:
    std::string* out_;
};

}  // namespace qel

#endif
