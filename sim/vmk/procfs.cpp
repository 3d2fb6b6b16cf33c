// The host's mirror of the modules' proc files.
#include <vmk/chardev.h>
#include <vmk/procfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto k_period = std::chrono::seconds(1);

struct entry {
    unsigned long generation = 0;
    std::string written;  // what the file holds
    bool has_file = false;
};

struct mirror {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, entry> entries;  // published paths
    unsigned long next_generation = 1;
    vmk_proc_render_fn render = nullptr;
    unsigned rendering = 0;  // renderer calls in progress
    bool kicked = false;
    bool enabled = false;
    bool thread_started = false;
    // One refresh at a time (the thread's, or a test's).
    std::mutex refresh_mu;
};

mirror &M() {
    static mirror *m = new mirror;
    return *m;
}

bool own_root() { return vmk::system_root() != "/"; }

// mu held.
void remove_file_locked(const std::string &path) {
    std::error_code ec;
    std::filesystem::path f = vmk::proc_file(path);
    std::filesystem::remove(f, ec);
    // Directories left empty go too, up to the proc directory itself.
    const std::filesystem::path top = vmk::system_path("proc");
    for (f = f.parent_path(); f != top && f.has_parent_path() && f.string().size() > top.string().size();
         f = f.parent_path())
        if (!std::filesystem::remove(f, ec))
            break;
}

void refresh_once() {
    mirror &m = M();
    std::lock_guard<std::mutex> one(m.refresh_mu);
    std::vector<std::pair<std::string, unsigned long>> work;
    vmk_proc_render_fn fn = nullptr;
    {
        std::lock_guard<std::mutex> l(m.mu);
        if (!m.render || !m.enabled || !own_root())
            return;
        fn = m.render;
        m.rendering++;
        for (const auto &[path, e] : m.entries)
            work.emplace_back(path, e.generation);
    }
    std::vector<char> buf(4096);
    for (const auto &[path, gen] : work) {
        long n = fn(path.c_str(), buf.data(), buf.size());
        if (n > static_cast<long>(buf.size())) {
            buf.resize(static_cast<size_t>(n) + 1);
            n = fn(path.c_str(), buf.data(), buf.size());
        }
        if (n < 0 || n > static_cast<long>(buf.size()))
            continue;
        const std::string text(buf.data(), static_cast<size_t>(n));
        std::lock_guard<std::mutex> l(m.mu);
        auto it = m.entries.find(path);
        // Unpublished (or published anew) while it rendered: not written.
        if (it == m.entries.end() || it->second.generation != gen)
            continue;
        if (it->second.has_file && it->second.written == text)
            continue;
        const std::filesystem::path f = vmk::proc_file(path);
        std::error_code ec;
        std::filesystem::create_directories(f.parent_path(), ec);
        // A new file replaces the old one whole: a reader sees one rendering.
        const std::string tmp = f.string() + ".new";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        std::filesystem::rename(tmp, f, ec);
        it->second.written = text;
        it->second.has_file = !ec;
    }
    std::lock_guard<std::mutex> l(m.mu);
    m.rendering--;
    m.cv.notify_all();
}

void mirror_thread() {
    mirror &m = M();
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m.mu);
            m.cv.wait_for(l, k_period, [&] { return m.kicked; });
            m.kicked = false;
        }
        refresh_once();
    }
}

// mu held.
void kick_locked(mirror &m) {
    m.kicked = true;
    if (m.enabled && !m.thread_started) {
        m.thread_started = true;
        std::thread(mirror_thread).detach();
    }
    m.cv.notify_all();
}

}  // namespace

extern "C" {

void vmk_proc_set_renderer(vmk_proc_render_fn fn) {
    mirror &m = M();
    std::unique_lock<std::mutex> l(m.mu);
    m.render = nullptr;
    m.cv.wait(l, [&] { return m.rendering == 0; });
    m.render = fn;
    if (fn)
        kick_locked(m);
}

void vmk_proc_publish(const char *path) {
    if (!path)
        return;
    mirror &m = M();
    std::lock_guard<std::mutex> l(m.mu);
    entry &e = m.entries[path];
    e.generation = m.next_generation++;
    kick_locked(m);
}

void vmk_proc_unpublish(const char *path) {
    if (!path)
        return;
    mirror &m = M();
    std::lock_guard<std::mutex> l(m.mu);
    auto it = m.entries.find(path);
    if (it == m.entries.end())
        return;
    if (it->second.has_file && own_root())
        remove_file_locked(path);
    m.entries.erase(it);
}

}  // extern "C"

namespace vmk {

std::string proc_file(const std::string &path) {
    std::string rel = "proc/" + path;
    std::replace(rel.begin() + 5, rel.end(), '.', '/');
    return system_path(rel);
}

void proc_refresh() { refresh_once(); }

void proc_enable(bool on) {
    mirror &m = M();
    std::lock_guard<std::mutex> l(m.mu);
    m.enabled = on;
    if (on)
        kick_locked(m);
}

}  // namespace vmk
