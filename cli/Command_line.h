#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "port/Ovax_com.h"

// Exit statuses besides the engine's own codes (1 to 6), in the sysexits.h meanings.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 64;        // bad command line
inline constexpr int exit_mismatch = 65;     // a script's expected value did not come, or a bad script line
inline constexpr int exit_no_input = 66;     // a script or file that cannot be read
inline constexpr int exit_unavailable = 69;  // the port cannot be opened
inline constexpr int exit_cannot_create = 73; // the capture file cannot be written

enum class command_kind {
    ports,
    scan,
    identify,
    read,
    write,
    eeprom_read,
    eeprom_write,
    block_read,
    block_write,
    modes,
    modes_set,
    watch,
    run,
};

// One command, its values checked and converted.
struct cli_command {
    command_kind kind = command_kind::identify;
    std::string name;                   // as written: "read", "eeprom write", ...
    std::uint8_t cmd = 0;               // command address
    std::uint16_t value = 0;            // word (or byte) to write
    std::uint8_t eeprom_address = 0;
    bool byte = false;                  // eeprom: the low byte only
    std::uint16_t length = 0;           // block read
    vbyte data;                         // block write
    std::optional<bool> set_bus_timers; // modes set
    std::optional<bool> set_checksums;
    std::uint32_t interval_ms = 1000;   // watch
    std::optional<std::uint32_t> count; // watch: rounds over its registers
    std::vector<std::string> registers; // watch: map names or command addresses, as written
    std::string csv;                    // watch --csv FILE
    std::string file;                   // run
};

// What a script line expects: a word, or bytes for a block read.
struct expectation {
    std::optional<std::uint32_t> word;
    std::optional<vbyte> bytes;
    std::string text;                   // as written, for messages
};

struct global_options {
    std::string port;                   // --port, else BRONTEL_PORT
    std::optional<int> address;
    std::optional<bool> bus_timers;
    std::optional<bool> checksums;
    bool json = false;
    bool trace = false;
    bool quiet = false;
    std::string capture;                // --capture FILE: every exchange in the capture format
    bool force = false;                 // --force: --capture may replace an existing file
    std::string device_folder;          // hidden: where "COMn" names are looked up
    std::string map;                    // --map FILE|NAME: the register map (else the one that fits)
};

struct parsed_command_line {
    global_options options;
    cli_command command;
};

// Parses the arguments (without the program's name). Help and version go to out; a
// bad command line gets its message on err, naming the argument by its position.
// Result: the command line, or the exit status to leave with at once.
std::variant<parsed_command_line, int> parse_command_line(const std::vector<std::string>& args,
                                                          std::ostream& out, std::ostream& err);

// One line of a script: a command as on the command line, optionally followed by
// "expect VALUE" (a word) or, after a block read, "expect TEXT" or "expect --hex BYTES".
// Empty for blank lines and comments (#). script_error on anything else.
struct script_line {
    cli_command command;
    std::optional<expectation> expect;
};
class script_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
std::optional<script_line> parse_script_line(const std::string& line);

// The texts shared by --help, the manual and the README.
extern const char* const exit_status_text;
