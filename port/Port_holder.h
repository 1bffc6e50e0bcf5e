#pragma once

#include <optional>
#include <string>
#include <vector>

// Who keeps a serial device busy, so that a refused open can name the program.

struct port_holder {
    int pid = 0;
    std::string program;  // from /proc/PID/comm; empty when unreadable
};

// A process other than this one that holds device_path: the holder of a flock on it,
// else a process with a descriptor open on it. Nothing when none can be found (other
// users' processes may be unreadable) or on platforms without /proc. Only looks: never
// opens the device. proc_root is a test seam for the /proc folder.
std::optional<port_holder> find_port_holder(const std::string& device_path, const std::string& proc_root = "/proc");

// The PIDs that hold a lock, in /proc/locks text, on the file whose inode is `inode` on
// the file system with device numbers major:minor. Waiters ("->" lines) hold nothing.
std::vector<int> lock_holders(const std::string& proc_locks_text, unsigned major, unsigned minor, unsigned long inode);
