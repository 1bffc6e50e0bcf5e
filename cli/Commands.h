// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/Ovax_com.h"

namespace CLI {
class App;
}
class cli_session;

// What a command gave: the exit status it earns and, for a script's "expect", the word
// or the bytes it read.
struct command_outcome {
    command_outcome(int s = 0, std::optional<std::uint32_t> w = {}, std::optional<vbyte> b = {})
        : status(s), word(w), bytes(std::move(b))
    {}
    int status;
    std::optional<std::uint32_t> word;
    std::optional<vbyte> bytes;
};

// What "expect" may follow a command with in a script.
enum class expect_kind { none, word, bytes };

// A command with its values checked, bound into what it does.
struct prepared_command {
    std::string name;        // as written: "read", "eeprom write", ...
    bool opens_port = true;  // the port is opened (and the supply identified) first
    expect_kind expects = expect_kind::none;
    std::uint32_t expect_max = 0xFFFF;  // an expected word's range (0xFF: a byte)
    std::function<command_outcome(cli_session&)> run;
};

// Declares a command's arguments on its CLI11 subcommand. What it returns is called
// once the parser has run: it checks the values (bad_value, bad_argument or
// CLI::ValidationError) and gives the command ready to run.
using command_finish = std::function<prepared_command()>;
using command_declare = command_finish (*)(CLI::App& command);

// One command of brontel-cli: the parser, the help and what it does come from here.
struct command_definition {
    std::vector<std::string> path;  // {"eeprom", "read"}
    std::string help;
    bool in_scripts;  // may stand on a line of a script
    command_declare declare;
};

// Every command, in the order --help lists them.
const std::vector<command_definition>& command_definitions();

// A word that only groups commands ("eeprom", "block") and its help.
struct command_group {
    std::string name;
    std::string help;
};
const std::vector<command_group>& command_groups();

// An argument that is refused as a whole (too long, say); text is the argument as
// written, to find where it stood.
class bad_argument : public std::runtime_error {
public:
    bad_argument(const std::string& message, std::string given) : std::runtime_error(message), text(std::move(given)) {}
    std::string text;
};
