// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cli/Commands.h"
#include "cli/Exit_status.h"
#include "port/Ovax_com.h"

// What a script line expects: a word, or bytes for a block read.
struct expectation {
    std::optional<std::uint32_t> word;
    std::optional<vbyte> bytes;
    std::string text;  // as written, for messages
};

struct global_options {
    std::string port;  // --port, else BRONTEL_PORT
    std::optional<int> address;
    std::optional<bool> bus_timers;
    std::optional<bool> checksums;
    bool json = false;
    bool trace = false;
    bool quiet = false;
    std::string capture;        // --capture FILE: every exchange in the capture format
    bool force = false;         // --force: --capture (and watch --csv) may replace an existing file
    std::string device_folder;  // hidden: where "COMn" names (and serial/by-id) are looked up
    std::string map;            // --map FILE|NAME: the register map (else the one that fits)
};

struct parsed_command_line {
    global_options options;
    prepared_command command;
};

// Parses the arguments (without the program's name). Help and version go to out; a
// bad command line gets its message on err, naming the argument by its position (and,
// with --json, an object on out). Result: the command line, or the exit status to
// leave with at once.
std::variant<parsed_command_line, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                          std::ostream& err);

// One line of a script: a command as on the command line, optionally followed by
// "expect VALUE" (a word) or, after a block read, "expect TEXT" or "expect --hex BYTES".
// Empty for blank lines and comments (# at the start of a word, outside quotes).
// script_error on anything else.
struct script_line {
    prepared_command command;
    std::optional<expectation> expect;
};
class script_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
std::optional<script_line> parse_script_line(const std::string& line);
