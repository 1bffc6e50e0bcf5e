// SPDX-License-Identifier: GPL-3.0-or-later
// Who holds a port: another process with a flock or an exclusive open on a
// pseudo-terminal is found and named; and a port without permission is refused with
// the words that name the cure.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "port/Port_holder.h"
#include "port/Port_status_text.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"

namespace {

// The two differ in what they leave behind: a flock shows up in /proc/locks, while TIOCEXCL is a
// flag on the terminal with no entry there, so its holder has to be found another way.
enum class hold { flock, exclusive };

// A child process named "minicom" that opens a device and holds it (flock, or
// TIOCEXCL without a lock) until the parent lets go.
class holding_child {
public:
    // Returns only once the child has reported that it holds the device, so a test can look for
    // the holder at once without sleeping.
    holding_child(const std::string& path, hold how)
    {
        // The ready pipe carries one status byte from child to parent. Nothing is ever written to
        // the release pipe: closing its write end is the signal to let go.
        int ready_pipe[2], release_pipe[2];
        if (pipe2(ready_pipe, O_CLOEXEC) != 0 || pipe2(release_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        // The child must close its own copy of the release pipe's write end. While that stays
        // open, its read below would never see the end of the pipe and the parent would wait for
        // it forever.
        if (pid == 0) {
            ::close(ready_pipe[0]);
            ::close(release_pipe[1]);
            // Sets the name the kernel reports for the process, which the tests expect back as the
            // holder's program.
            prctl(PR_SET_NAME, "minicom");
            int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            // LOCK_NB makes a lock that is already taken fail at once and be reported as 'x',
            // instead of blocking the child.
            bool held = fd >= 0
                && (how == hold::flock ? flock(fd, LOCK_EX | LOCK_NB) == 0 : ioctl(fd, TIOCEXCL) == 0);
            char status = held ? 'r' : 'x';
            if (::write(ready_pipe[1], &status, 1) != 1)
                _exit(1);
            char c;
            // Blocks until the parent closes its end or dies; read then returns 0. The device
            // stays open, and so held, until the exit below.
            while (::read(release_pipe[0], &c, 1) > 0) {
            }
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test program.
            _exit(0);
        }
        ::close(ready_pipe[1]);
        ::close(release_pipe[0]);
        release = release_pipe[1];
        pollfd p{ready_pipe[0], POLLIN, 0};
        char status = 0;
        // Covers a child that is silent for 10 seconds, one that ended without a word and one that
        // reported 'x'.
        if (poll(&p, 1, 10000) != 1 || ::read(ready_pipe[0], &status, 1) != 1 || status != 'r') {
            ::close(ready_pipe[0]);
            // Needed here because the destructor does not run for an object whose constructor
            // throws; the child would be left unreaped.
            finish();
            throw std::runtime_error("the child did not take the device");
        }
        ::close(ready_pipe[0]);
    }
    ~holding_child() { finish(); }

    pid_t pid = -1;

private:
    void finish()
    {
        // The close must come before waitpid, since the child ends only when this pipe closes.
        // Resetting both members makes a second call do nothing.
        if (release >= 0)
            ::close(release);
        release = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }
    int release = -1;
};

std::string read_all(const std::string& path)
{
    // Files under /proc report a size of 0, so the text is read to the end of the stream instead
    // of by size. A file that cannot be opened gives an empty string.
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// open() on path from a child without any capability: the errno, or 0 if it opened.
int open_errno_without_capabilities(const std::string& path)
{
    // The work is done in a child because capabilities once given up cannot be regained, and the
    // tests that follow need theirs. A result of -1 means the child could not drop them or did not
    // report.
    int result_pipe[2];
    if (pipe2(result_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        ::close(result_pipe[0]);
        // This must come before capset, as dropping from the bounding set itself needs a
        // capability. Numbers the kernel does not know just fail, and the results are not needed.
        for (int cap = 0; cap <= 63; ++cap)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 keeps its 64 capability bits in two 32-bit halves, hence two elements. Zeros
        // empty the effective, permitted and inheritable sets.
        __user_cap_data_struct none[2] = {};
        int result = -1;
        if (syscall(SYS_capset, &header, none) == 0) {
            // Without capabilities even uid 0 is judged by owner and mode bits, so this open can
            // be refused like any user's.
            int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            result = fd >= 0 ? 0 : errno;
        }
        if (::write(result_pipe[1], &result, sizeof result) != sizeof result)
            _exit(1);
        _exit(0);
    }
    ::close(result_pipe[1]);
    int result = -1;
    pollfd p{result_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || ::read(result_pipe[0], &result, sizeof result) != sizeof result)
        result = -1;
    ::close(result_pipe[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

} // namespace

TEST(PortHolder, FindsTheProcessThatLocksThePort)
{
    pty_pair pty;
    holding_child child(pty.slave_path(), hold::flock);

    std::optional<port_holder> holder = find_port_holder(pty.slave_path());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, child.pid);
    EXPECT_EQ(holder->program, "minicom");

    // The lock itself names the child in the system's list of locks.
    struct stat st {};
    ASSERT_EQ(stat(pty.slave_path().c_str(), &st), 0);
    // The list names a file by the device of the file system it lies on and its inode. That is
    // st_dev, not st_rdev, which would be the terminal's own number.
    const std::vector<int> pids = lock_holders(read_all("/proc/locks"), major(st.st_dev), minor(st.st_dev), st.st_ino);
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid), pids.end());
}

TEST(PortHolder, FindsAnExclusiveOpenThroughAnyNameOfTheDevice)
{
    pty_pair pty;
    holding_child child(pty.slave_path(), hold::exclusive);
    temp_dir dir("brontel-holder");
    // The link has a different path from the one the child opened, so the holder is found only if
    // names are resolved to the device.
    const std::filesystem::path link = dir.path / "usb-Adapter-if00-port0";
    std::filesystem::create_symlink(pty.slave_path(), link);

    for (const std::string& name : {pty.slave_path(), link.string()}) {
        std::optional<port_holder> holder = find_port_holder(name);
        ASSERT_TRUE(holder) << name;
        EXPECT_EQ(holder->pid, child.pid);
        EXPECT_EQ(holder->program, "minicom");
    }
}

TEST(PortHolder, NobodyWhenOnlyThisProcessHasItOpen)
{
    pty_pair pty;
    int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // This process holds a real lock here, so the empty result below shows that the caller is left
    // out of the search.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(find_port_holder(pty.slave_path()));
    ::close(fd);
    EXPECT_FALSE(find_port_holder(pty.slave_path()));
    EXPECT_FALSE(find_port_holder("/nonexistent/ttyUSB9"));
}

TEST(PortHolder, LockListLines)
{
    // The device numbers are hexadecimal and the inode decimal: 00:1a:5 is major 0, minor 26,
    // inode 5.
    const std::string locks = "1: FLOCK  ADVISORY  WRITE 4711 00:1a:5 0 EOF\n"
                              "1: -> FLOCK  ADVISORY  WRITE 4712 00:1a:5 0 EOF\n"
                              "2: POSIX  ADVISORY  READ 815 fd:01:5 0 EOF\n"
                              "3: OFDLCK ADVISORY  WRITE -1 00:1a:5 0 EOF\n"
                              "4: FLOCK  ADVISORY  WRITE 99 00:1a:50 0 EOF\n"
                              "5: LEASE  ACTIVE    READ 7 00:1a:5 0 EOF\n"
                              "garbage\n";
    // 4711 holds a lock and 7 a lease on the file. 4712 only waits (the arrow), 815 is on another
    // device, -1 is no process, and 99 is on inode 50, which must not match 5 as a prefix.
    EXPECT_EQ(lock_holders(locks, 0x00, 0x1a, 5), (std::vector<int>{4711, 7}));
    EXPECT_EQ(lock_holders(locks, 0xfd, 0x01, 5), (std::vector<int>{815}));
    EXPECT_TRUE(lock_holders("", 0, 0x1a, 5).empty());
}

// A device the user may not open: mode 0600 and another owner for root (whose child
// then gives up every capability), no permission at all for anyone else.
TEST(PortHolder, PermissionDeniedThroughARealOpen)
{
    pty_pair pty;
    const std::string path = pty.slave_path();
    if (geteuid() == 0) {
        // With another owner and mode 0600, a root child without capabilities falls under the bits
        // for others, which grant nothing.
        if (chown(path.c_str(), 65534, 65534) != 0 || chmod(path.c_str(), 0600) != 0)
            GTEST_SKIP() << "cannot give the pseudo-terminal to another user: " << std::strerror(errno);
    } else if (chmod(path.c_str(), 0) != 0) {
        GTEST_SKIP() << "cannot take the permissions off the pseudo-terminal: " << std::strerror(errno);
    }
    const int error_number = open_errno_without_capabilities(path);
    // Must be checked before the ASSERT below, so that a system that forbids the setup skips the
    // test instead of failing it.
    if (error_number == -1)
        GTEST_SKIP() << "cannot drop capabilities in a child process here";
    ASSERT_EQ(error_number, EACCES);
    EXPECT_EQ(open_failure_text(path, open_failure_from_errno(error_number)),
              path + ": permission denied: add your user to the 'dialout' group (`sudo usermod -aG dialout $USER`), "
                     "then log in again");
}
