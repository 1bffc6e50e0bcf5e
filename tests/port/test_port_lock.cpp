// SPDX-License-Identifier: GPL-3.0-or-later
// The exclusive lock on a serial line from outside: it ends with the program that took
// it however that program ends, a flag left by an ended program does not lock the line
// for good, a flag a live program holds keeps root out too, and the words name the
// holder only when it is the one. Users without root are played by children that drop
// to the unprivileged uid 65534 (the tests run as root here; as any other user the
// children simply stay that user).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "port/Ovax_ser_com.h"
#include "port/Port_holder.h"
#include "port/Port_status_text.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t nobody = 65534;

bool become_nobody()
{
    if (geteuid() != 0)
        return true;
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

// A child process that runs body (after dropping root when as_user), tells the parent
// body's result, then waits until it is let go or killed.
class child_process {
public:
    child_process(const char* name, bool as_user, const std::function<int()>& body)
    {
        int result_pipe[2], release_pipe[2];
        if (pipe2(result_pipe, O_CLOEXEC) != 0 || pipe2(release_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::close(result_pipe[0]);
            ::close(release_pipe[1]);
            prctl(PR_SET_NAME, name);
            int outcome = -1000;
            if (!as_user || become_nobody())
                outcome = body();
            if (::write(result_pipe[1], &outcome, sizeof outcome) != sizeof outcome)
                _exit(1);
            char c;
            while (::read(release_pipe[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        ::close(result_pipe[1]);
        ::close(release_pipe[0]);
        release = release_pipe[1];
        pollfd p{result_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || ::read(result_pipe[0], &result, sizeof result) != sizeof result)
            result = -1001;
        ::close(result_pipe[0]);
    }
    ~child_process() { finish(); }

    void kill_it()
    {
        if (pid > 0)
            ::kill(pid, SIGKILL);
        finish();
    }
    void finish()
    {
        if (release >= 0)
            ::close(release);
        release = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    int result = 0;  // body's; -1000 when the child could not drop root

private:
    int release = -1;
};

// A process that makes a pseudo-terminal and keeps its slave open beside the master,
// as the simulated supply does: the line's other end, in a process of its own.
class other_end {
public:
    other_end()
    {
        int path_pipe[2];
        if (pipe2(path_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        int release_pipe[2];
        if (pipe2(release_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            ::close(path_pipe[0]);
            ::close(release_pipe[1]);
            prctl(PR_SET_NAME, "ovax-sim");
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            char name[128] = {};
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                ptsname_r(master, name, sizeof name) != 0)
                _exit(1);
            const int keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (keep < 0 || chmod(name, 0666) != 0)
                _exit(1);
            if (::write(path_pipe[1], name, sizeof name) != sizeof name)
                _exit(1);
            char c;
            while (::read(release_pipe[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        ::close(path_pipe[1]);
        ::close(release_pipe[0]);
        release = release_pipe[1];
        char name[128] = {};
        pollfd p{path_pipe[0], POLLIN, 0};
        if (pid < 0 || poll(&p, 1, 10000) != 1 || ::read(path_pipe[0], name, sizeof name) != sizeof name) {
            ::close(path_pipe[0]);
            ::close(release);
            if (pid > 0)
                waitpid(pid, nullptr, 0);
            throw std::runtime_error("the other end did not start");
        }
        ::close(path_pipe[0]);
        slave = name;
    }
    ~other_end()
    {
        if (release >= 0)
            ::close(release);
        release = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }

    pid_t pid = -1;
    std::string slave;

private:
    int release = -1;
};

// Sets TIOCEXCL (with a flock too when asked) on path from a child that then ends.
void lock_and_end(const std::string& path)
{
    child_process ended("minicom", false, [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 0 : errno;
    });
    ASSERT_EQ(ended.result, 0);
}

// Whether the terminal's exclusive flag is set, asked through an open of our own (root
// passes the flag); -1 when that cannot be asked.
int exclusive_flag(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    int on = -1;
    if (ioctl(fd, TIOCGEXCL, &on) != 0)
        on = -1;
    ::close(fd);
    return on;
}

// The reason an ovax_ser_com open of path fails as user 65534 (none: it opened), or
// -1000 when the child could not drop root.
int open_as_user(const std::string& path)
{
    child_process c("brontel-cli", true, [&] {
        ovax_ser_com port;
        port.open(path);
        return static_cast<int>(port.open_error().reason);
    });
    return c.result;
}

}  // namespace

// Killed while it held the port, as root or as a user: within a bounded wait a user can
// open the line again, though the other end kept the device open all along.
TEST(PortLock, EndsWithTheProgramThatTookIt)
{
    for (const bool as_user : {true, false}) {
        pty_pair pty;
        ASSERT_EQ(chmod(pty.slave_path().c_str(), 0666), 0);
        child_process holder("brontel-cli", as_user, [&] {
            // Kept open until the child is killed.
            auto* port = new ovax_ser_com;
            return port->open(pty.slave_path()) ? 0 : static_cast<int>(port->open_error().reason);
        });
        if (holder.result == -1000)
            GTEST_SKIP() << "cannot become an unprivileged user here";
        ASSERT_EQ(holder.result, 0);
        ASSERT_EQ(open_as_user(pty.slave_path()), static_cast<int>(open_reason::held_by_another));

        holder.kill_it();
        int reason = -1;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do
            reason = open_as_user(pty.slave_path());
        while (reason != static_cast<int>(open_reason::none) && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(reason, static_cast<int>(open_reason::none)) << (as_user ? "held as a user" : "held as root");
    }
}

// A flag left by a program that ended, while only the line's other end has the device
// open: root's open goes ahead and says so; a user's open (which the system refuses)
// says what is going on, naming no holder.
TEST(PortLock, FlagLeftByAnEndedProgram)
{
    other_end sim;
    lock_and_end(sim.slave);
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can look at a line whose flag is set";
    ASSERT_EQ(exclusive_flag(sim.slave), 1);

    const int reason = open_as_user(sim.slave);
    if (reason != -1000) {
        ASSERT_EQ(reason, static_cast<int>(open_reason::held_by_another));
        const std::string text = held_text(sim.slave, find_port_users(sim.slave));
        EXPECT_EQ(text, sim.slave +
                            ": in use by another program, or left locked by one that has ended; only the "
                            "line's other end (PID " +
                            std::to_string(sim.pid) + ", ovax-sim) has it open");
    }

    ovax_ser_com port;
    ASSERT_TRUE(port.open(sim.slave));
    EXPECT_TRUE(port.took_stale_lock());
    EXPECT_EQ(stale_lock_text(sim.slave), sim.slave + ": opened past a lock left by a program that has ended");
    port.close();
    EXPECT_EQ(exclusive_flag(sim.slave), 0) << "the flag taken over goes with our close";
    ASSERT_TRUE(port.open(sim.slave));
    EXPECT_FALSE(port.took_stale_lock());
}

// A live program's exclusive open keeps root out as well, and its flag stays.
TEST(PortLock, LiveProgramsFlagRefusesRootAndStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the system itself refuses everyone else";
    other_end sim;
    child_process python("python3", false, [&] {
        const int fd = ::open(sim.slave.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 0 : errno;
    });
    ASSERT_EQ(python.result, 0);

    ovax_ser_com port;
    EXPECT_FALSE(port.open(sim.slave));
    EXPECT_EQ(port.open_error().reason, open_reason::held_by_another);
    EXPECT_EQ(port.open_error().system_code, EBUSY);
    EXPECT_EQ(exclusive_flag(sim.slave), 1) << "never clear a flag this process did not set";

    // Two programs have it open and neither holds a lock: both are listed, none named.
    const port_users users = find_port_users(sim.slave);
    EXPECT_FALSE(users.holder());
    const std::string a = "PID " + std::to_string(sim.pid) + ", ovax-sim, the line's other end";
    const std::string b = "PID " + std::to_string(python.pid) + ", python3";
    EXPECT_EQ(held_text(sim.slave, users), sim.slave + ": in use by another program (open in " +
                                               (sim.pid < python.pid ? a + "; " + b : b + "; " + a) + ")");
    EXPECT_EQ(device_open_failure_text(sim.slave, port.open_error(), sim.slave), held_text(sim.slave, users));
}

// The holder named is the one that holds the lock, whoever else has the device open;
// and our own guard is part of our hold, not a holder of its own.
TEST(PortLock, NamesTheLockHolder)
{
    other_end sim;
    child_process locker("python3", false, [&] {
        const int fd = ::open(sim.slave.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    });
    ASSERT_EQ(locker.result, 0);
    std::optional<port_holder> h = find_port_holder(sim.slave);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pid, locker.pid);
    EXPECT_EQ(h->program, "python3");
    locker.finish();

    ovax_ser_com port;
    ASSERT_TRUE(port.open(sim.slave));
    const port_users users = find_port_users(sim.slave);
    EXPECT_TRUE(users.users().empty()) << "the guard is not a user of its own";
    EXPECT_FALSE(users.holder()) << "nobody but this process and the line's other end";
}

TEST(PortLock, FdinfoIndex)
{
    EXPECT_EQ(pty_index_in_fdinfo("pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t85\ntty-index:\t13\n"), 13);
    EXPECT_EQ(pty_index_in_fdinfo("pos:\t0\nflags:\t02100002\n"), -1);
    EXPECT_EQ(pty_index_in_fdinfo("tty-index:\tx\n"), -1);
}

// The dialout cure only for a terminal device: a file the user may not write is
// refused in plain words, through a real open without root.
TEST(PortLock, DialoutCureOnlyForTerminals)
{
    temp_dir dir("brontel-perm");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string file = (dir.path / "capture.jsonl").string();
    {
        std::ofstream(file) << "x";
    }
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    pty_pair pty;
    ASSERT_EQ(chmod(pty.slave_path().c_str(), 0600), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(pty.slave_path().c_str(), 0, 0), 0);
    }

    // Nobody may write the file, its owner included (root aside).
    const int reason = open_as_user(file);
    if (reason == -1000)
        GTEST_SKIP() << "cannot become an unprivileged user here";
    ASSERT_EQ(reason, static_cast<int>(open_reason::permission_denied));
    if (geteuid() == 0) {
        ASSERT_EQ(open_as_user(pty.slave_path()), static_cast<int>(open_reason::permission_denied));
    }

    const open_failure denied{open_reason::permission_denied, EACCES};
    EXPECT_EQ(device_open_failure_text(file, denied, file), file + ": permission denied");
    EXPECT_EQ(device_open_failure_text("/dev/null", denied, "/dev/null"), "/dev/null: permission denied");
    EXPECT_EQ(device_open_failure_text(pty.slave_path(), denied, pty.slave_path()),
              pty.slave_path() + ": permission denied: add your user to the 'dialout' group (`sudo usermod -aG "
                                 "dialout $USER`), then log in again");
}
