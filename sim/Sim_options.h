// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "sim/Pty_supply.h"
#include "sim/Simulated_supply.h"

// What ovax-sim's command line sets.
struct sim_settings {
    supply_config supply;
    pty_supply_options line;
    bool trace = false;
    std::string replay;        // the capture to play, if any
    std::string model_option;  // the last supply or fault option given, if any
};

// One option of ovax-sim: the parser and --help come from this list (and the help's
// test reads it too).
struct sim_option {
    std::string names;  // CLI11's form: "-m,--mode", "--silent"
    std::string value;  // the value's name ("MODE"); empty for a switch
    std::string help;
    std::string section;  // "Supply", "Line", "Faults"
    // A supply or fault option, which a replay does not take.
    bool shapes_supply;
    // Sets the option (value empty for a switch); std::invalid_argument for a bad value.
    std::function<void(sim_settings&, const std::string& value)> apply;
};
const std::vector<sim_option>& sim_options();

// Parses the arguments (without the program's name). Help goes to out; a bad command
// line gets its message, with the hint to --help, on err. The settings, or the exit
// status to leave with at once.
std::variant<sim_settings, int> parse_sim_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                       std::ostream& err);

inline constexpr int sim_exit_usage = 2;
