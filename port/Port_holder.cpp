// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Port_holder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef __linux__
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#endif

std::optional<port_holder> port_users::holder() const
{
    if (lock_holder)
        return lock_holder;
    // The line's other end keeps its slave open whoever uses the port.
    if (openers.size() == 1 && std::find(other_end.begin(), other_end.end(), openers.front().pid) == other_end.end())
        return openers.front();
    return std::nullopt;
}

std::vector<port_holder> port_users::users() const
{
    std::vector<port_holder> them;
    for (const port_holder& p : openers)
        if (std::find(other_end.begin(), other_end.end(), p.pid) == other_end.end())
            them.push_back(p);
    return them;
}

std::vector<int> lock_holders(const std::string& text, unsigned major, unsigned minor, unsigned long inode)
{
    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:5 0 EOF": the device numbers are hex.
    std::vector<int> pids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, file;
        long pid = 0;
        if (!(in >> id >> kind) || kind == "->")
            continue;
        if (!(in >> mode >> access >> pid >> file) || pid <= 0)
            continue;
        unsigned file_major = 0, file_minor = 0;
        unsigned long file_inode = 0;
        char tail = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu%c", &file_major, &file_minor, &file_inode, &tail) != 3)
            continue;
        if (file_major == major && file_minor == minor && file_inode == inode)
            pids.push_back(static_cast<int>(pid));
    }
    return pids;
}

int pty_index_in_fdinfo(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    const std::string key = "tty-index:";
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        char* end = nullptr;
        const long index = std::strtol(line.c_str() + key.size(), &end, 10);
        if (end != line.c_str() + key.size() && index >= 0)
            return static_cast<int>(index);
    }
    return -1;
}

#ifdef __linux__

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream all;
    // Copied until the stream ends, because files under /proc report no useful size. A file that
    // did not open leaves the result empty.
    all << in.rdbuf();
    return all.str();
}

std::string program_of(const std::string& proc_root, int pid)
{
    std::string name = read_text(proc_root + "/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    // A device may have several nodes (a by-id link's target, a node in another /dev):
    // for character devices the device number is what counts.
    if (S_ISCHR(a.st_mode))
        return S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
    // Inode numbers are unique only within one file system, so both must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The index of a pseudo-terminal slave (majors 136 to 143), -1 for anything else.
int pty_slave_index(const struct stat& st)
{
    if (!S_ISCHR(st.st_mode))
        return -1;
    const unsigned m = major(st.st_rdev);
    if (m < 136 || m > 143)
        return -1;
    return static_cast<int>((m - 136) * 256 + minor(st.st_rdev));
}

bool is_pty_master(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
}

// Fields of /proc/PID/stat after the name ("4711 (name) S 1 ..."; the name may hold
// spaces and parentheses): [0] is the state, [1] the parent, [19] the start time.
std::vector<std::string> stat_fields(const std::string& proc_root, int pid)
{
    const std::string stat = read_text(proc_root + "/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream in(stat.substr(close + 1));
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

long long stat_field(const std::string& proc_root, int pid, std::size_t index)
{
    const std::vector<std::string> fields = stat_fields(proc_root, pid);
    return index < fields.size() ? std::strtoll(fields[index].c_str(), nullptr, 10) : 0;
}

struct descriptors {
    bool readable = true;
    int on_device = 0;
    bool on_master = false;  // holds the master of the device's pseudo-terminal
};

descriptors look_at(const std::string& proc_root, const std::string& pid, const struct stat& device, int pty_index)
{
    descriptors d;
    const std::string fd_folder = proc_root + "/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_folder.c_str()), ::closedir);
    if (!dir) {
        // A process that has just ended is no holder; one of another user's is unseen.
        d.readable = errno == ENOENT;
        return d;
    }
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        // stat() follows the descriptor's link to the open file itself.
        struct stat st {};
        if (::stat((fd_folder + "/" + e->d_name).c_str(), &st) != 0)
            continue;
        if (same_file(st, device))
            ++d.on_device;
        else if (pty_index >= 0 && is_pty_master(st) &&
                 pty_index_in_fdinfo(read_text(proc_root + "/" + pid + "/fdinfo/" + e->d_name)) == pty_index)
            d.on_master = true;
    }
    return d;
}

} // namespace

port_users find_port_users(const std::string& device_path, const std::string& proc_root)
{
    port_users found;
    struct stat device {};
    if (::stat(device_path.c_str(), &device) != 0)
        return found;
    const int self = static_cast<int>(::getpid());

    for (int pid : lock_holders(read_text(proc_root + "/locks"), major(device.st_dev), minor(device.st_dev), device.st_ino))
        if (pid != self && !found.lock_holder)
            found.lock_holder = port_holder{pid, program_of(proc_root, pid)};

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(proc_root.c_str()), ::closedir);
    if (!proc) {
        found.complete = false;
        return found;
    }
    const int pty_index = pty_slave_index(device);
    std::vector<int> master_holders;
    while (dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        const descriptors d = look_at(proc_root, e->d_name, device, pty_index);
        if (d.on_master)
            master_holders.push_back(static_cast<int>(pid));
        if (pid == self) {
            found.own_descriptors = d.on_device;
            continue;
        }
        found.complete = found.complete && d.readable;
        if (d.on_device) {
            port_holder p{static_cast<int>(pid), program_of(proc_root, static_cast<int>(pid))};
            const int parent = p.program == port_guard_program ? static_cast<int>(stat_field(proc_root, p.pid, 1)) : 0;
            if (parent != 0 && (parent == self || (found.lock_holder && parent == found.lock_holder->pid)))
                continue;
            found.openers.push_back(std::move(p));
        }
    }
    // A child forked by the master's maker inherits the master without being the
    // line's other end: the end is the holder that started first. When that is this
    // process (a test playing the supply), no other process is the end.
    if (!master_holders.empty()) {
        const auto started = [&](int pid) { return stat_field(proc_root, pid, 19); };
        const int end = *std::min_element(master_holders.begin(), master_holders.end(),
                                          [&](int a, int b) { return started(a) < started(b); });
        if (end != self)
            found.other_end.push_back(end);
    }
    std::sort(found.openers.begin(), found.openers.end(),
              [](const port_holder& a, const port_holder& b) { return a.pid < b.pid; });
    return found;
}

#else

port_users find_port_users(const std::string&, const std::string&)
{
    port_users none;
    none.complete = false;
    return none;
}

#endif

std::optional<port_holder> find_port_holder(const std::string& device_path, const std::string& proc_root)
{
    return find_port_users(device_path, proc_root).holder();
}
