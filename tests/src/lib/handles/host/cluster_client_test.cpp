// Cluster clients and the cluster reader over fake Pacemaker and Veritas
// Cluster Server tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "api/lifecycle.h"
#include "fake_tools.h"
#include "handles/host/cluster_client.h"

namespace {

std::string this_host()
{
    char name[128] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

class ClusterTools : public ::testing::Test {
protected:
    void SetUp() override { qel::cluster_reader::release_client(); }
    void TearDown() override { qel::cluster_reader::release_client(); }

    void pacemaker(const std::string& dc_host, int crm_status = 0)
    {
        tools.tool("cibadmin",
                   "case \"$1\" in\n"
                   "-Q) echo '<cib>';;\n"
                   "--query) case \"$3\" in\n"
                   "  *cluster_name*) echo '<nvpair id=\"n\" name=\"cluster_name\" value=\"prod\"/>';;\n"
                   "  *IPaddr2*) echo '<nvpair id=\"i\" name=\"ip\" value=\"10.1.2.3\"/>';;\n"
                   "  esac;;\n"
                   "esac");
        tools.tool("crm_mon", "echo 'Stack: corosync'\necho 'Current DC: " + dc_host +
                                  " (version 2) - partition with quorum'\nexit " +
                                  std::to_string(crm_status));
    }
    void veritas(const std::string& state_line)
    {
        tools.tool("hasys", "echo '#System Attribute Value'");
        tools.tool("haclus", "case \"$2\" in ClusterName) echo vcsclus;; ClusterAddress) echo 10.9.9.9;; esac");
        tools.tool("hagrp", "echo '#Group Attribute System Value'\necho '" + state_line + "'");
    }

    zmt_test::fake_tools tools;
};

TEST_F(ClusterTools, PacemakerAnswersNameAddressAndMaster)
{
    pacemaker(this_host());
    qel::pacemaker_client c;
    EXPECT_EQ(c.cluster_name(), "prod");
    EXPECT_EQ(c.ip_address(), "10.1.2.3");
    EXPECT_TRUE(c.is_master());
    tools.clear_runs();
    // Known answers are not asked again.
    EXPECT_EQ(c.cluster_name(), "prod");
    EXPECT_TRUE(c.is_master());
    EXPECT_EQ(tools.runs(), "");
}

TEST_F(ClusterTools, PacemakerFailingMonitorFixesMasterAtFalse)
{
    pacemaker(this_host(), 1);
    qel::pacemaker_client c;
    EXPECT_FALSE(c.is_master());
    tools.clear_runs();
    EXPECT_FALSE(c.is_master());
    EXPECT_EQ(tools.runs(), "");
}

TEST_F(ClusterTools, PacemakerWithoutControllerLineAsksAgain)
{
    pacemaker(this_host());
    tools.tool("crm_mon", "echo 'Stack: corosync'");
    qel::pacemaker_client c;
    EXPECT_FALSE(c.is_master());
    tools.clear_runs();
    EXPECT_FALSE(c.is_master());
    EXPECT_EQ(tools.runs(), "crm_mon -1\n");
}

TEST_F(ClusterTools, FailingQueryLeavesTheValueEmptyAndAsksAgain)
{
    pacemaker(this_host());
    tools.tool("cibadmin", "case \"$1\" in -Q) echo '<cib>';; --query) "
                           "echo '<nvpair name=\"cluster_name\" value=\"prod\"/>'; exit 6;; esac");
    qel::pacemaker_client c;
    EXPECT_EQ(c.cluster_name(), "");
    tools.clear_runs();
    EXPECT_EQ(c.cluster_name(), "");
    EXPECT_EQ(tools.runs(),
              "cibadmin --query --xpath //crm_config//nvpair[@name='cluster_name']\n");
}

TEST_F(ClusterTools, UnconfiguredManagersThrowFromTheirConstructors)
{
    tools.tool("cibadmin", "exit 0");
    tools.tool("hasys", "exit 1");
    EXPECT_THROW(qel::pacemaker_client(), qel::ClusterClientNotConfigured);
    EXPECT_THROW(qel::veritas_client(), qel::ClusterClientNotConfigured);
}

TEST_F(ClusterTools, VeritasMasterIsASubstringMatchAndNeverFixedAtFalse)
{
    veritas("ClusterService State " + this_host() + " |OFFLINE|");
    qel::veritas_client c;
    EXPECT_EQ(c.cluster_name(), "vcsclus");
    EXPECT_EQ(c.ip_address(), "10.9.9.9");
    EXPECT_FALSE(c.is_master());
    tools.clear_runs();
    EXPECT_FALSE(c.is_master());
    EXPECT_EQ(tools.runs(), "hagrp -display ClusterService -attribute State\n");

    veritas("ClusterService State " + this_host() + "0 |ONLINE|");
    EXPECT_TRUE(c.is_master());
}

TEST_F(ClusterTools, ReaderPrefersPacemakerAndProbesOnce)
{
    pacemaker(this_host());
    veritas("x");
    tools.clear_runs();
    qel::cluster_reader r;
    EXPECT_EQ(tools.runs(), "cibadmin -Q\n");
    EXPECT_EQ(r.cluster_name(), "prod");
    tools.clear_runs();
    qel::cluster_reader again;
    EXPECT_EQ(again.cluster_name(), "prod");
    EXPECT_EQ(tools.runs(), "");
}

TEST_F(ClusterTools, ReaderFallsBackToVeritas)
{
    tools.tool("cibadmin", "exit 1");
    veritas("x");
    qel::cluster_reader r;
    EXPECT_EQ(r.cluster_name(), "vcsclus");
}

TEST_F(ClusterTools, ReaderWithoutAnyManagerThrowsAndProbesAgainEachTime)
{
    for (int i = 0; i < 2; ++i) {
        tools.clear_runs();
        try {
            qel::cluster_reader r;
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Linux clustering not installed or configured");
        }
        EXPECT_EQ(tools.runs(), "");  // neither tool is installed: nothing ran
        EXPECT_FALSE(qel::cluster_reader::has_client());
    }
    tools.tool("cibadmin", "exit 0");
    tools.tool("hasys", "exit 0");
    tools.clear_runs();
    EXPECT_THROW(qel::cluster_reader(), std::runtime_error);
    EXPECT_EQ(tools.runs(), "cibadmin -Q\nhasys -display\n");
}

TEST_F(ClusterTools, FiniReleasesTheClientAndTheNextQuestionProbesAgain)
{
    pacemaker(this_host());
    { qel::cluster_reader r; }
    EXPECT_TRUE(qel::cluster_reader::has_client());
    qel_run_fini_callbacks();
    EXPECT_FALSE(qel::cluster_reader::has_client());
    tools.clear_runs();
    qel::cluster_reader r;
    EXPECT_EQ(tools.runs(), "cibadmin -Q\n");
    qel_run_fini_callbacks();
    EXPECT_FALSE(qel::cluster_reader::has_client());
}

}  // namespace
