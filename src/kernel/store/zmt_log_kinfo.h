// The info directory of a device's log, named by the log's name, with the
// counts of its LEBs in the used chain, in the free pool and in both.
//
// Create and remove run at attach and detach (thread context, may sleep).
// The nodes render under the tree mutex "zmt_kinfo" and read the counts
// without the pool lock: each is one word.
#ifndef ZMT_LOG_KINFO_H
#define ZMT_LOG_KINFO_H

struct kzmt_info_node;
struct zmt_log;

// Kept by the device beside its log.
struct zmt_log_kinfo {
    struct zmt_log *log;
    struct kzmt_info_node *dir;
};

// Creates the log's directory under `parent` and its nodes: 0, or the
// directory's code (nothing created).
int zmt_log_kinfo_create(struct zmt_log_kinfo *ki, struct zmt_log *log, struct kzmt_info_node *parent);
// Removes the directory when it exists. 0.
int zmt_log_kinfo_remove(struct zmt_log_kinfo *ki);

#endif
