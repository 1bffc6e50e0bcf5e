// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/sim/Sim_process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child program with its output and error in pipes, and watches for its exit through a
// pidfd, which poll can wait on with a time-out. The pipes are non-blocking and are read only when
// a method calls drain, which adds to the stored texts. Once status is set the child has been
// reaped, and neither wait nor stop touches its pid again, since the system may give that number
// to another process.
extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative time-out as endless.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

sim_process::sim_process(const std::vector<std::string>& args) : sim_process(OVAX_SIM_PATH, args) {}

sim_process::sim_process(const std::string& path, const std::vector<std::string>& args)
{
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of spawned programs; the copies dup2 makes at 1 and 2
    // do not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> argv_text = {path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not change or go away before posix_spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int r = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out = out_pipe[0];
    err = err_pipe[0];
    if (r != 0)
        throw std::runtime_error("cannot start " + path);
    // Through syscall: glibc's own declaration lacks C linkage in C++.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        throw std::runtime_error("pidfd_open failed");
    // Without this, drain would block in read once the pipe was empty.
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
}

sim_process::~sim_process()
{
    if (!status && child > 0)
        stop();
    for (int fd : {out, err, pidfd})
        if (fd >= 0)
            ::close(fd);
}

// Returns both at end of file and when nothing more is waiting; callers cannot tell which.
void sim_process::drain(int fd, std::string& into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

std::string sim_process::first_line(std::chrono::milliseconds timeout)
{
    auto deadline = clock_type::now() + timeout;
    for (;;) {
        drain(out, out_text);
        auto nl = out_text.find('\n');
        if (nl != std::string::npos) {
            // For "/dev/pts/3\n" the newline is at 10, so the rest starts at 11.
            out_used = nl + 1;
            return out_text.substr(0, nl);
        }
        pollfd p{out, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        // A hang-up without data means no line can come any more. An interrupted poll goes round
        // again with the time that is left.
        if (r == 0 || (r > 0 && !(p.revents & POLLIN)))
            return {};
    }
}

std::optional<int> sim_process::wait(std::chrono::milliseconds timeout)
{
    if (status)
        return status;
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    // The child goes on running and status stays empty, so wait or stop can be called again.
    if (r <= 0)
        return std::nullopt;
    int ws = 0;
    // Death by signal follows the shell's convention: SIGTERM, 15, gives 143.
    if (waitpid(child, &ws, 0) == child)
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    drain(out, out_text);
    drain(err, err_text);
    return status;
}

std::optional<int> sim_process::stop(std::chrono::milliseconds timeout)
{
    if (status)
        return status;
    kill(child, SIGTERM);
    if (auto s = wait(timeout))
        return s;
    kill(child, SIGKILL);
    int ws = 0;
    waitpid(child, &ws, 0);
    // Marks the killed child as reaped: this call returns none, later ones -1.
    status = -1;
    return std::nullopt;
}

std::string sim_process::rest_of_output()
{
    drain(out, out_text);
    // Before first_line has found a line, out_used is 0 and everything is returned.
    return out_text.substr(std::min(out_used, out_text.size()));
}

std::string sim_process::error_output()
{
    drain(err, err_text);
    return err_text;
}
