// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// ovax-sim (or another of our programs) run as a child process with its standard output
// and error in pipes. Every wait is bounded; the child is stopped by its own pid only.
class sim_process {
public:
    // Starts the program at OVAX_SIM_PATH with the given arguments.
    explicit sim_process(const std::vector<std::string>& args);
    // Starts the program at path with the given arguments.
    sim_process(const std::string& path, const std::vector<std::string>& args);
    ~sim_process();
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    // The first line of standard output (the device path), without its newline;
    // empty when none came within the time-out.
    std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends SIGTERM and waits for the exit; the exit status, or none when the child
    // did not end in time (it is then killed).
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for an exit the child makes on its own.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What the child wrote to standard output after its first line, and to standard
    // error, up to now (complete once it has exited).
    std::string rest_of_output();
    std::string error_output();

    pid_t pid() const { return child; }

private:
    void drain(int fd, std::string& into);

    pid_t child = -1;
    int pidfd = -1;
    int out = -1;
    int err = -1;
    std::string out_text;
    std::size_t out_used = 0;
    std::string err_text;
    std::optional<int> status;
};
