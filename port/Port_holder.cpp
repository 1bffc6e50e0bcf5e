/*
 * Finds which process keeps a device busy by reading /proc text and folders. The lookup stats the
 * device, matches the lock table against its file system and inode, and only then walks the
 * processes' fd folders, comparing what their descriptors lead to; the first match wins. Both
 * routes skip the calling process and take the program's name from program_of. Whatever cannot be
 * read counts as empty, so trouble ends in no holder rather than an error.
 */
#include "port/Port_holder.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef __linux__
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#endif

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
        // A waiter's line has "->" where the lock kind would stand, which shifts its later fields
        // by one, so it is dropped before they are read.
        if (!(in >> id >> kind) || kind == "->")
            continue;
        if (!(in >> mode >> access >> pid >> file) || pid <= 0)
            continue;
        unsigned file_major = 0, file_minor = 0;
        unsigned long file_inode = 0;
        char tail = 0;
        // The trailing %c catches leftovers: "00:19:5" converts exactly three items (major 0,
        // minor 25, inode 5), while "00:19:5x" converts four and is refused.
        if (std::sscanf(file.c_str(), "%x:%x:%lu%c", &file_major, &file_minor, &file_inode, &tail) != 3)
            continue;
        if (file_major == major && file_minor == minor && file_inode == inode)
            pids.push_back(static_cast<int>(pid));
    }
    return pids;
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

bool has_descriptor_on(const std::string& fd_folder, const struct stat& device)
{
    // The unique_ptr closes the folder on every return path and does not call closedir on null.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_folder.c_str()), ::closedir);
    if (!dir)
        return false;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        // stat() follows the descriptor's link to the open file itself.
        struct stat st {};
        if (::stat((fd_folder + "/" + e->d_name).c_str(), &st) == 0 && same_file(st, device))
            return true;
    }
    return false;
}

} // namespace

std::optional<port_holder> find_port_holder(const std::string& device_path, const std::string& proc_root)
{
    struct stat device {};
    if (::stat(device_path.c_str(), &device) != 0)
        return std::nullopt;
    const int self = static_cast<int>(::getpid());

    // The lock table names the file holding the lock, hence st_dev and st_ino, not the st_rdev
    // that same_file compares for character devices.
    for (int pid : lock_holders(read_text(proc_root + "/locks"), major(device.st_dev), minor(device.st_dev), device.st_ino))
        if (pid != self)
            return port_holder{pid, program_of(proc_root, pid)};

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(proc_root.c_str()), ::closedir);
    if (!proc)
        return std::nullopt;
    while (dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only names that are digits throughout are processes: "self" converts nothing, and "12x"
        // stops before its end.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        if (has_descriptor_on(proc_root + "/" + e->d_name + "/fd", device))
            return port_holder{static_cast<int>(pid), program_of(proc_root, static_cast<int>(pid))};
    }
    return std::nullopt;
}

#else

std::optional<port_holder> find_port_holder(const std::string&, const std::string&)
{
    return std::nullopt;
}

#endif
