// Cluster clients and the cluster reader.
//
// A cluster client answers three questions about the high-availability
// cluster of this machine (its name, its address, whether this machine is
// its master) by running its cluster manager's tools. Empty answers are not
// cached; the master answer is once known. The cluster reader keeps one
// client per process, chosen by probing Pacemaker first and then Veritas
// Cluster Server, and releases it at qel_fini. Nothing here is locked: the
// reader is used from one thread at a time.
#ifndef QEL_HANDLES_HOST_CLUSTER_CLIENT_H
#define QEL_HANDLES_HOST_CLUSTER_CLIENT_H

#include <stdexcept>
#include <string>

namespace qel {

// Thrown by a client's constructor when its cluster manager is not
// configured.
class ClusterClientNotConfigured : public std::runtime_error {
public:
    ClusterClientNotConfigured() : std::runtime_error("ClusterClientNotConfigured") {}
};

class cluster_client {
public:
    virtual ~cluster_client() = default;
    virtual const std::string& cluster_name() = 0;
    virtual const std::string& ip_address() = 0;
    virtual bool is_master() = 0;
    // gethostname; std::runtime_error with strerror's text on failure.
    virtual std::string host_name();

protected:
    virtual void query_cluster_name() = 0;
    virtual void query_ip_address() = 0;
    virtual void query_is_master() = 0;

    // The accessors every concrete client shares.
    const std::string& cached_name();
    const std::string& cached_address();
    bool cached_master();

    std::string name_;
    std::string address_;
    bool master_known_ = false;
    bool master_ = false;
};

class pacemaker_client : public cluster_client {
public:
    // Throws ClusterClientNotConfigured when "cibadmin -Q" prints nothing.
    pacemaker_client();
    const std::string& cluster_name() override { return cached_name(); }
    const std::string& ip_address() override { return cached_address(); }
    bool is_master() override { return cached_master(); }
    static bool is_configured();

protected:
    void query_cluster_name() override;
    void query_ip_address() override;
    void query_is_master() override;
};

class veritas_client : public cluster_client {
public:
    // Throws ClusterClientNotConfigured when "hasys -display" prints nothing.
    veritas_client();
    const std::string& cluster_name() override { return cached_name(); }
    const std::string& ip_address() override { return cached_address(); }
    bool is_master() override { return cached_master(); }
    static bool is_configured();

protected:
    void query_cluster_name() override;
    void query_ip_address() override;
    void query_is_master() override;
};

class cluster_reader {
public:
    // Makes sure the shared client exists; std::runtime_error "Linux
    // clustering not installed or configured" when no cluster manager is.
    cluster_reader();
    virtual ~cluster_reader() = default;

    const std::string& cluster_name();
    const std::string& ip_address();
    bool is_master();

    // Destroys the shared client (registered with the fini callbacks).
    static void release_client();
    // Whether a shared client exists (for tests).
    static bool has_client();

private:
    static void ensure_client();
};

}  // namespace qel

#endif
