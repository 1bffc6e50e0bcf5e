// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

// Who keeps a serial device busy, so that a refused open can name the program, and so
// that a lock whose program has ended can be told from a live one.

struct port_holder {
    int pid = 0;
    std::string program;  // from /proc/PID/comm; empty when unreadable
};

// The processes other than this one that have a device open, as far as /proc shows.
struct port_users {
    // Holds a flock on the device: the one that keeps it, whoever else has it open.
    std::optional<port_holder> lock_holder;
    // Every process with a descriptor on the device itself, in PID order.
    std::vector<port_holder> openers;
    // Of a pseudo-terminal, the process that holds its master (of several, the one
    // that started first: the others inherited it): the line's other end (a simulated
    // supply keeps the slave open beside it), not a user of the port. Empty when that
    // is this process.
    std::vector<int> other_end;
    // False when some process's descriptors could not be read (another user's): a
    // holder may then be hidden.
    bool complete = true;
    // Descriptors this process itself has on the device.
    int own_descriptors = 0;

    // The program that holds the device, named only when it can only be that one: the
    // lock holder, or the one process that has it open (other than the line's other
    // end).
    std::optional<port_holder> holder() const;
    // The openers that are not the line's other end.
    std::vector<port_holder> users() const;
};

// The name of the process a serial port starts to clear its exclusive flag once its
// program has ended (Ovax_ser_com_posix.cpp). While its parent lives it is part of its
// parent's hold, not a user of its own, and is not counted among the openers.
inline constexpr const char* port_guard_program = "brontel-guard";

// Looks through proc_root (a test seam for the /proc folder) for whoever has
// device_path open. Only looks: never opens the device. Empty on platforms without
// /proc, or when the device does not exist.
port_users find_port_users(const std::string& device_path, const std::string& proc_root = "/proc");

// find_port_users(...).holder(): nothing when no single holder can be named.
std::optional<port_holder> find_port_holder(const std::string& device_path, const std::string& proc_root = "/proc");

// The PIDs that hold a lock, in /proc/locks text, on the file whose inode is `inode` on
// the file system with device numbers major:minor. Waiters ("->" lines) hold nothing.
std::vector<int> lock_holders(const std::string& proc_locks_text, unsigned major, unsigned minor, unsigned long inode);

// The pseudo-terminal index in the text of /proc/PID/fdinfo/FD of a master
// ("tty-index:\t3"); -1 when there is none.
int pty_index_in_fdinfo(const std::string& fdinfo_text);
