// Cluster clients over the Pacemaker and Veritas Cluster Server tools, and
// the process-wide cluster reader.
#include "cluster_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "api/lifecycle.h"
#include "command_processor.h"

namespace qel {
namespace {

const char pacemaker_name_xpath[] = "//crm_config//nvpair[@name='cluster_name']";
const char pacemaker_ip_xpath[] =
    "//primitive[@id='res_IPaddr2_cluster_ip'][@type='IPaddr2']/instance_attributes/nvpair[@name='ip']";

bool prints_a_line(const std::vector<std::string>& argv)
{
    bool found = false;
    cluster_detection_processor parser(&found);
    command_processor(argv).run(parser);
    return found;
}

cluster_client* shared_client = nullptr;
bool shared_initialised = false;

}  // namespace

std::string cluster_client::host_name()
{
    char name[128] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        throw std::runtime_error(std::strerror(errno));
    return name;
}

const std::string& cluster_client::cached_name()
{
    if (name_.empty())
        query_cluster_name();
    return name_;
}

const std::string& cluster_client::cached_address()
{
    if (address_.empty())
        query_ip_address();
    return address_;
}

bool cluster_client::cached_master()
{
    if (!master_known_)
        query_is_master();
    return master_;
}

pacemaker_client::pacemaker_client()
{
    if (!is_configured())
        throw ClusterClientNotConfigured();
}

bool pacemaker_client::is_configured() { return prints_a_line({"cibadmin", "-Q"}); }

void pacemaker_client::query_cluster_name()
{
    name_processor parser("cluster_name", &name_);
    if (command_processor({"cibadmin", "--query", "--xpath", pacemaker_name_xpath}).run(parser) != 0)
        name_.clear();
}

void pacemaker_client::query_ip_address()
{
    ip_address_processor parser("ip", &address_);
    if (command_processor({"cibadmin", "--query", "--xpath", pacemaker_ip_xpath}).run(parser) != 0)
        address_.clear();
}

void pacemaker_client::query_is_master()
{
    is_cluster_master_processor parser(&master_known_, &master_, host_name());
    if (command_processor({"crm_mon", "-1"}).run(parser) != 0) {
        master_known_ = true;
        master_ = false;
    }
}

veritas_client::veritas_client()
{
    if (!is_configured())
        throw ClusterClientNotConfigured();
}

bool veritas_client::is_configured() { return prints_a_line({"hasys", "-display"}); }

void veritas_client::query_cluster_name()
{
    veritas_name_processor parser(&name_);
    if (command_processor({"haclus", "-value", "ClusterName"}).run(parser) != 0)
        name_.clear();
}

void veritas_client::query_ip_address()
{
    veritas_name_processor parser(&address_);
    if (command_processor({"haclus", "-value", "ClusterAddress"}).run(parser) != 0)
        address_.clear();
}

void veritas_client::query_is_master()
{
    is_cluster_manager_master_processor parser(&master_known_, &master_, host_name());
    command_processor({"hagrp", "-display", "ClusterService", "-attribute", "State"}).run(parser);
}

cluster_reader::cluster_reader() { ensure_client(); }

void cluster_reader::ensure_client()
{
    if (shared_initialised)
        return;
    shared_initialised = true;
    try {
        try {
            shared_client = new pacemaker_client();
        } catch (const ClusterClientNotConfigured&) {
        }
        if (shared_client == nullptr) {
            try {
                shared_client = new veritas_client();
            } catch (const ClusterClientNotConfigured&) {
            }
        }
    } catch (...) {
        // A probe that could not run leaves the reader uninitialised, so the
        // next question probes again.
        shared_initialised = false;
        throw;
    }
    if (shared_client == nullptr) {
        shared_initialised = false;
        throw std::runtime_error("Linux clustering not installed or configured");
    }
    qel_register_fini_callback(&cluster_reader::release_client);
}

const std::string& cluster_reader::cluster_name()
{
    ensure_client();
    return shared_client->cluster_name();
}

const std::string& cluster_reader::ip_address()
{
    ensure_client();
    return shared_client->ip_address();
}

bool cluster_reader::is_master()
{
    ensure_client();
    return shared_client->is_master();
}

void cluster_reader::release_client()
{
    delete shared_client;
    shared_client = nullptr;
    shared_initialised = false;
}

bool cluster_reader::has_client() { return shared_client != nullptr; }

}  // namespace qel
