// Running the cluster managers' tools and parsing their lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "handles/host/command_processor.h"

namespace {

using qel::command_processor;

struct recorder : qel::line_processor {
    std::vector<std::string> lines;
    size_t done_after = 0;  // 0: never done
    bool process(const std::string& line) override
    {
        lines.push_back(line);
        return done_after != 0 && lines.size() >= done_after;
    }
};

TEST(CommandProcessor, SilentToolNeverCallsTheParserAndAnswersItsStatus)
{
    zmt_test::fake_tools tools;
    tools.tool("quiet", "exit 3");
    recorder r;
    const int status = command_processor({"quiet"}).run(r);
    EXPECT_TRUE(r.lines.empty());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(CommandProcessor, LongLinesArriveInPiecesAndErrorOutputIsDiscarded)
{
    zmt_test::fake_tools tools;
    tools.tool("long", "echo noise >&2\nprintf '%0600d\\n' 0\necho short");
    recorder r;
    EXPECT_EQ(command_processor({"long"}).run(r), 0);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], std::string(511, '0'));
    EXPECT_EQ(r.lines[1], std::string(89, '0') + "\n");
    EXPECT_EQ(r.lines[2], "short\n");
}

TEST(CommandProcessor, ReadsToTheEndAfterTheParserIsDone)
{
    zmt_test::fake_tools tools;
    tools.tool("many", "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; exit 0");
    recorder r;
    r.done_after = 2;
    EXPECT_EQ(command_processor({"many"}).run(r), 0);
    EXPECT_EQ(r.lines.size(), 2u);
}

// Arguments reach the tool as words: nothing is read by a shell, so quotes,
// blanks and substitutions stay literal text.
TEST(CommandProcessor, ArgumentsAreNeverInterpretedByAShell)
{
    zmt_test::fake_tools tools;
    tools.tool("args", "for a in \"$@\"; do echo \"[$a]\"; done");
    const std::string marker = tools.dir() + "/touched";
    recorder r;
    EXPECT_EQ(command_processor({"args", "//nvpair[@name='ip']", "a b", "$(touch " + marker + ")", ";true"})
                  .run(r),
              0);
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[0], "[//nvpair[@name='ip']]\n");
    EXPECT_EQ(r.lines[1], "[a b]\n");
    EXPECT_EQ(r.lines[2], "[$(touch " + marker + ")]\n");
    EXPECT_EQ(r.lines[3], "[;true]\n");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(CommandProcessor, MissingToolPrintsNothingWithTheShellsStatus)
{
    zmt_test::fake_tools tools;
    recorder r;
    command_processor p({"zmt-no-such-tool"});
    const int status = p.run(r);
    EXPECT_TRUE(r.lines.empty());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_EQ(p.display(), "zmt-no-such-tool 2>/dev/null");
}

TEST(CommandProcessor, ParserExceptionLeavesRunAndTheToolIsReaped)
{
    zmt_test::fake_tools tools;
    tools.tool("talk", "echo 'name=\"cluster_name\" but nothing else'");
    std::string out;
    qel::name_processor parser("cluster_name", &out);
    command_processor p({"talk"});
    try {
        p.run(parser);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Couldn't find cluster_name value in 'name=\"cluster_name\" but nothing else\n'");
    }
}

struct master_case {
    const char* line;
    const char* host;
    bool done;
    bool master;
};

TEST(LineParsers, DesignatedControllerLine)
{
    const master_case cases[] = {
        {"Current DC: node1 (version 2) - partition with quorum\n", "node1", true, true},
        {"Current DC: node1 (version 2) - partition with quorum\n", "node", true, false},
        {"Current DC: node1\n", "node1", true, false},  // the name keeps its newline
        {"Stack: corosync\n", "node1", false, false},
        {" Current DC: node1 x\n", "node1", false, false},
    };
    for (const auto& c : cases) {
        bool known = false, master = false;
        qel::is_cluster_master_processor p(&known, &master, c.host);
        EXPECT_EQ(p.process(c.line), c.done) << c.line;
        EXPECT_EQ(known, c.done) << c.line;
        EXPECT_EQ(master, c.master) << c.line << " host " << c.host;
    }
}

TEST(LineParsers, NameValueLines)
{
    std::string out;
    qel::name_processor names("cluster_name", &out);
    EXPECT_FALSE(names.process("<nvpair id=\"x\" name=\"other\" value=\"v\"/>\n"));
    EXPECT_TRUE(names.process("<nvpair id=\"cib-bootstrap\" name=\"cluster_name\" value=\"prod\"/>\n"));
    EXPECT_EQ(out, "prod");

    qel::ip_address_processor ips("ip", &out);
    EXPECT_TRUE(ips.process("<nvpair value=\"10.0.0.5\" name=\"ip\" id=\"a\"/>\n"));
    EXPECT_EQ(out, "10.0.0.5");

    const char* broken[][2] = {
        {"name=\"ip\" value=\"10.0.0.5\n", "Couldn't find ip value close quote in 'name=\"ip\" value=\"10.0.0.5\n'"},
        {"name=\"ip\"\n", "Couldn't find ip value in 'name=\"ip\"\n'"},
    };
    for (const auto& b : broken) {
        try {
            ips.process(b[0]);
            ADD_FAILURE() << "no exception for " << b[0];
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b[1]);
        }
    }
}

TEST(LineParsers, StateLinesAndVeritasNames)
{
    bool known = false, master = false;
    qel::is_cluster_manager_master_processor state(&known, &master, "node1");
    EXPECT_FALSE(state.process("ClusterService State node1 |OFFLINE|\n"));
    EXPECT_FALSE(known);
    EXPECT_TRUE(state.process("ClusterService State node10 |ONLINE|\n"));
    EXPECT_TRUE(known);
    EXPECT_TRUE(master);

    std::string out = "old";
    qel::veritas_name_processor names(&out);
    EXPECT_FALSE(names.process(""));
    EXPECT_EQ(out, "old");
    EXPECT_TRUE(names.process("prodclus\n"));
    EXPECT_EQ(out, "prodclus");
    EXPECT_TRUE(names.process("\n"));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(names.process("no newline"));
    EXPECT_EQ(out, "no newline");

    bool found = false;
    qel::cluster_detection_processor detect(&found);
    EXPECT_TRUE(detect.process("x\n"));
    EXPECT_TRUE(found);
}

}  // namespace
