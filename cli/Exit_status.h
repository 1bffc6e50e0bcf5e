// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <vector>

// brontel-cli's exit statuses: the engine's own codes (1 to 6) and, beside them, the
// sysexits.h meanings and the shell's for an interrupt.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 64;          // bad command line
inline constexpr int exit_mismatch = 65;       // a script's expected value did not come, or a bad script line
inline constexpr int exit_no_input = 66;       // a script or file that cannot be read
inline constexpr int exit_unavailable = 69;    // the port cannot be opened
inline constexpr int exit_software = 70;       // an internal error
inline constexpr int exit_cannot_create = 73;  // the capture file cannot be written
inline constexpr int exit_io_error = 74;       // standard output cannot be written
inline constexpr int exit_interrupted = 130;   // Ctrl-C (128 + SIGINT)

struct exit_status_line {
    int status;
    std::string text;
};

// Every status in order, one line of words each: the one table --help prints, and the
// one the manual page's EXIT STATUS and the README are held to.
const std::vector<exit_status_line>& exit_status_table();

// The table as --help shows it, with its heading and closing sentence.
std::string exit_status_help();

// The words for the engine's result codes (1 to 6), from the trace layer's table: a
// short name ("crc") and the sentence users know from the engine's exceptions.
std::string result_code_name(int code);
std::string result_code_sentence(int code);
