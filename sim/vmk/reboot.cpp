// The reboot notifier chain.
#include <vmk/log.h>
#include <vmk/reboot.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace {

struct chain {
    std::mutex mu;
    std::vector<notifier_block *> blocks;  // highest priority first
};

chain &the_chain() {
    static chain *c = new chain;
    return *c;
}

}  // namespace

extern "C" int register_reboot_notifier(struct notifier_block *nb) {
    if (!nb || !nb->notifier_call)
        return -EINVAL;
    chain &c = the_chain();
    std::lock_guard<std::mutex> g(c.mu);
    if (std::find(c.blocks.begin(), c.blocks.end(), nb) != c.blocks.end())
        return -EEXIST;
    auto pos = std::find_if(c.blocks.begin(), c.blocks.end(),
                            [&](notifier_block *b) { return b->priority < nb->priority; });
    c.blocks.insert(pos, nb);
    return 0;
}

extern "C" int unregister_reboot_notifier(struct notifier_block *nb) {
    chain &c = the_chain();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = std::find(c.blocks.begin(), c.blocks.end(), nb);
    if (it == c.blocks.end())
        return -ENOENT;
    c.blocks.erase(it);
    return 0;
}

namespace vmk {

std::vector<int> reboot_run(unsigned long event) {
    std::vector<notifier_block *> blocks;
    {
        chain &c = the_chain();
        std::lock_guard<std::mutex> g(c.mu);
        blocks = c.blocks;
    }
    std::vector<int> results;
    for (notifier_block *b : blocks)
        results.push_back(b->notifier_call(b, event, nullptr));
    return results;
}

size_t reboot_notifier_count() {
    chain &c = the_chain();
    std::lock_guard<std::mutex> g(c.mu);
    return c.blocks.size();
}

}  // namespace vmk
