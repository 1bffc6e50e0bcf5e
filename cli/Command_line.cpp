#include "cli/Command_line.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "cli/Values.h"
#include "protocol/Ovax_proto.h"

const char* const exit_status_text = R"(Exit status:
  0   success
  1   a word read's checksum was wrong (err_crc)
  2   an answer broke the acknowledge rules (err_ack)
  3   no port attached (err_no_port)
  4   the supply did not answer in time (err_timeout)
  6   no reply at all, or an incomplete one (err_no_reply)
  64  bad command line (also: the --capture or --csv file exists and --force is not given)
  65  a script line did not give what it expects, or is not a command
  66  a script cannot be read
  69  the port cannot be opened (the reason on standard error)
  73  the --capture file cannot be written
The engine's codes (1 to 6) are those of the last exchange that failed.)";

namespace {

// The texts of a command's values as the parser found them; checked afterwards, so
// that a bad one can be named by its place in the input.
struct raw_fields {
    std::string cmd, value, address, length, interval, count, file;
    std::vector<std::string> registers;
    std::string csv;
    std::vector<std::string> text, hex;
    bool byte = false;
    std::string bus_timers, checksums;
};

const std::vector<std::string> on_off = {"on", "off"};

void define_commands(CLI::App& app, raw_fields& raw, bool in_script)
{
    app.require_subcommand(1);
    if (!in_script) {
        app.add_subcommand("ports", "List the system's serial devices, with descriptions where known");
        app.add_subcommand("scan", "Try COM1 ... COM15 (and the adapters found) for a supply");
    }
    app.add_subcommand("identify", "Firmware revision, model, serial number and checksum kind");

    auto* read = app.add_subcommand("read", "Read the word at a command address");
    read->add_option("CMD", raw.cmd, "command address, 0x00 to 0xFF")->required();

    auto* write = app.add_subcommand("write", "Write a word to a command address");
    write->add_option("CMD", raw.cmd, "command address, 0x00 to 0xFF")->required();
    write->add_option("VALUE", raw.value, "the word, 0x0000 to 0xFFFF")->required();

    auto* eeprom = app.add_subcommand("eeprom", "EEPROM access through commands 0xA0 and 0xA1");
    eeprom->require_subcommand(1);
    auto* eread = eeprom->add_subcommand("read", "Read the EEPROM word (or --byte) at ADDR");
    eread->add_option("ADDR", raw.address, "EEPROM address, 0x00 to 0xFF")->required();
    eread->add_flag("--byte", raw.byte, "the low byte of the word only");
    auto* ewrite = eeprom->add_subcommand("write", "Write the EEPROM word (or --byte) at ADDR");
    ewrite->add_option("ADDR", raw.address, "EEPROM address, 0x00 to 0xFF")->required();
    ewrite->add_option("VALUE", raw.value, "the word, or with --byte the byte")->required();
    ewrite->add_flag("--byte", raw.byte,
                     "write the low byte; the word's old low byte becomes its high byte");

    auto* block = app.add_subcommand("block", "Block (string) commands");
    block->require_subcommand(1);
    auto* bread = block->add_subcommand("read", "Read LENGTH bytes from a command address");
    bread->add_option("CMD", raw.cmd, "command address, 0x00 to 0xFF")->required();
    bread->add_option("LENGTH", raw.length, "bytes to read, 1 to 65535")->required();
    auto* bwrite = block->add_subcommand("write", "Write a text or bytes to a command address");
    bwrite->add_option("CMD", raw.cmd, "command address, 0x00 to 0xFF")->required();
    auto* text = bwrite->add_option("TEXT", raw.text, "the text (words are joined by one blank)");
    auto* hex = bwrite->add_option("--hex", raw.hex, "bytes in hexadecimal instead: 48 65 6C or 48656C");
    text->excludes(hex);

    auto* modes = app.add_subcommand("modes", "The host's modes and the supply's mode word (command 0x00)");
    modes->require_subcommand(0, 1);
    auto* set = modes->add_subcommand(
        "set", "--bus-timers switches the supply (read-modify-write of 0x00) and then the host; "
               "--checksums is the host's alone");
    set->add_option("--bus-timers", raw.bus_timers, "on or off")->check(CLI::IsMember(on_off));
    set->add_option("--checksums", raw.checksums, "on or off")->check(CLI::IsMember(on_off));

    auto* watch = app.add_subcommand("watch", "Read words again and again; a summary at the end or on Ctrl-C");
    watch->add_option("REG", raw.registers, "registers: command addresses (0x00 to 0xFF) or names from the map")
        ->required();
    watch->add_option("--interval", raw.interval, "ms from one round's start to the next's (default 1000)");
    watch->add_option("--count", raw.count, "stop after N rounds of reads (default: until Ctrl-C)");
    watch->add_option("--csv", raw.csv, "every read also to FILE as CSV (as the window's Export CSV)")
        ->type_name("FILE");

    if (!in_script) {
        auto* run = app.add_subcommand(
            "run", "Run a script: one command a line, each optionally followed by 'expect VALUE'");
        run->add_option("FILE", raw.file, "the script")->required();
    }
}

// The command the parser found, its values checked. bad_value for a value that does
// not fit its place.
cli_command command_from(const CLI::App& app, const raw_fields& raw)
{
    cli_command c;
    const CLI::App* sub = app.get_subcommands().at(0);
    c.name = sub->get_name();
    const CLI::App* leaf = sub->get_subcommands().empty() ? nullptr : sub->get_subcommands().at(0);
    if (leaf)
        c.name += " " + leaf->get_name();

    auto command_address = [&] { return static_cast<std::uint8_t>(value_for("command address", raw.cmd, 0xFF)); };
    auto eeprom_address = [&] { return static_cast<std::uint8_t>(value_for("EEPROM address", raw.address, 0xFF)); };

    if (c.name == "ports") {
        c.kind = command_kind::ports;
    } else if (c.name == "scan") {
        c.kind = command_kind::scan;
    } else if (c.name == "identify") {
        c.kind = command_kind::identify;
    } else if (c.name == "read") {
        c.kind = command_kind::read;
        c.cmd = command_address();
    } else if (c.name == "write") {
        c.kind = command_kind::write;
        c.cmd = command_address();
        c.value = static_cast<std::uint16_t>(value_for("word", raw.value, 0xFFFF));
    } else if (c.name == "eeprom read" || c.name == "eeprom write") {
        c.kind = c.name == "eeprom read" ? command_kind::eeprom_read : command_kind::eeprom_write;
        c.eeprom_address = eeprom_address();
        c.byte = raw.byte;
        if (c.kind == command_kind::eeprom_write)
            c.value = static_cast<std::uint16_t>(raw.byte ? value_for("byte", raw.value, 0xFF)
                                                          : value_for("word", raw.value, 0xFFFF));
    } else if (c.name == "block read") {
        c.kind = command_kind::block_read;
        c.cmd = command_address();
        c.length = static_cast<std::uint16_t>(value_for("length", raw.length, 0xFFFF, 1));
    } else if (c.name == "block write") {
        c.kind = command_kind::block_write;
        c.cmd = command_address();
        if (!raw.hex.empty()) {
            std::string joined;
            for (const std::string& h : raw.hex)
                joined += h + " ";
            auto bytes = parse_typed_bytes(joined);
            if (!bytes) {
                auto bad = std::find_if(raw.hex.begin(), raw.hex.end(),
                                        [](const std::string& h) { return !parse_typed_bytes(h); });
                throw bad_value("hex byte", bad != raw.hex.end() ? *bad : joined,
                                "pairs of hex digits, 0x optional: 48 65 or 4865");
            }
            c.data = *bytes;
        } else if (!raw.text.empty()) {
            std::string joined;
            for (const std::string& t : raw.text)
                joined += (joined.empty() ? "" : " ") + t;
            c.data.assign(joined.begin(), joined.end());
        } else {
            throw CLI::ValidationError("block write", "needs a TEXT or --hex BYTES");
        }
    } else if (c.name == "modes") {
        c.kind = command_kind::modes;
    } else if (c.name == "modes set") {
        c.kind = command_kind::modes_set;
        if (!raw.bus_timers.empty())
            c.set_bus_timers = raw.bus_timers == "on";
        if (!raw.checksums.empty())
            c.set_checksums = raw.checksums == "on";
        if (!c.set_bus_timers && !c.set_checksums)
            throw CLI::ValidationError("modes set", "needs --bus-timers on|off or --checksums on|off");
        if (c.set_bus_timers && c.set_checksums && !ovax_protocol::modes_allowed(*c.set_bus_timers, *c.set_checksums))
            throw CLI::ValidationError("modes set", "--checksums on needs --bus-timers on");
    } else if (c.name == "watch") {
        c.kind = command_kind::watch;
        // Numbers are checked here; names wait for the map, once the supply is known.
        for (const std::string& r : raw.registers)
            if (!r.empty() && r[0] >= '0' && r[0] <= '9')
                value_for("command address", r, 0xFF);
        c.registers = raw.registers;
        if (!raw.registers.empty() && parse_value(raw.registers[0], 0xFF))
            c.cmd = static_cast<std::uint8_t>(*parse_value(raw.registers[0], 0xFF));
        c.csv = raw.csv;
        if (!raw.interval.empty())
            c.interval_ms = value_for("interval", raw.interval, 86'400'000);
        if (!raw.count.empty())
            c.count = value_for("count", raw.count, 0xFFFFFFFF, 1);
    } else if (c.name == "run") {
        c.kind = command_kind::run;
        c.file = raw.file;
    }
    return c;
}

std::optional<bool> on_off_value(const std::string& s)
{
    if (s.empty())
        return std::nullopt;
    return s == "on";
}

} // namespace

std::variant<parsed_command_line, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                          std::ostream& err)
{
    CLI::App app("Drives an OVAX power supply over its serial line: one command, a polling watch, "
                 "or a script of commands.",
                 "brontel-cli");
    app.fallthrough();
    app.set_version_flag("--version", std::string("brontel-cli ") + BRONTEL_VERSION);
    app.footer(std::string("Values are hexadecimal with 0x (0x3E) or decimal (62).\n"
                           "The port also comes from the environment variable BRONTEL_PORT.\n\n") +
               exit_status_text);

    parsed_command_line result;
    global_options& o = result.options;
    raw_fields raw;
    std::string address, bus_timers, checksums;
    app.add_option("-p,--port", o.port, "serial port: COM1 ... COM16 or a device path (else $BRONTEL_PORT)");
    app.add_option("-a,--address", address, "the supply's bus address (default 0x12)");
    app.add_option("--bus-timers", bus_timers, "host mode: bus-timered exchanges (default on)")
        ->check(CLI::IsMember(on_off));
    app.add_option("--checksums", checksums, "checksum bytes in bus-timered mode (default on)")
        ->check(CLI::IsMember(on_off));
    app.add_flag("--json", o.json, "JSON Lines on standard output: one object per result");
    app.add_flag("--trace", o.trace, "every exchange in the monitor's notation on standard error");
    app.add_option("--capture", o.capture, "every exchange to FILE in the capture format (JSON Lines)")
        ->type_name("FILE");
    app.add_flag("--force", o.force, "let --capture (and watch --csv) replace an existing file");
    app.add_flag("-q,--quiet", o.quiet, "results only: no confirmations, no lines per watch read");
    app.add_option("--map", o.map, "register map: a YAML file, or NAME in the map folders (default: the one "
                                   "that fits the supply)")
        ->type_name("FILE");
    app.add_option("--device-folder", o.device_folder, "folder in which COMn names are looked up")->group("");
    define_commands(app, raw, false);

    std::vector<const char*> argv = {"brontel-cli"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    // Where a text stood in the command line, for messages: argument 1 is the first
    // after the program's name.
    auto position = [&](const std::string& text) {
        auto it = std::find(args.begin(), args.end(), text);
        return it == args.end() ? std::string() : "argument " + std::to_string(it - args.begin() + 1) + ": ";
    };
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        result.command = command_from(app, raw);
        if (!address.empty())
            o.address = static_cast<int>(value_for("bus address", address, 0xFF));
        o.bus_timers = on_off_value(bus_timers);
        o.checksums = on_off_value(checksums);
        if (o.bus_timers && o.checksums && !ovax_protocol::modes_allowed(*o.bus_timers, *o.checksums))
            throw CLI::ValidationError("--checksums on needs --bus-timers on");
    } catch (const CLI::Success& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        err << "brontel-cli: " << e.what() << "\nRun 'brontel-cli --help' for more information.\n";
        return exit_usage;
    } catch (const bad_value& e) {
        err << "brontel-cli: " << position(e.text) << e.what() << "\n";
        return exit_usage;
    }
    return result;
}

namespace {

expectation expectation_for(const cli_command& c, const std::vector<std::string>& words)
{
    expectation e;
    for (const std::string& w : words)
        e.text += (e.text.empty() ? "" : " ") + w;
    if (words.empty())
        throw script_error("'expect' needs a value");
    switch (c.kind) {
    case command_kind::read:
    case command_kind::eeprom_read:
        if (words.size() != 1)
            throw script_error("'expect' takes one value after " + c.name);
        try {
            e.word = value_for("expected value", words[0], c.byte ? 0xFF : 0xFFFF);
        } catch (const bad_value& b) {
            throw script_error(b.what());
        }
        break;
    case command_kind::block_read:
        if (words[0] == "--hex") {
            std::string rest = e.text.substr(words[0].size());
            e.bytes = parse_typed_bytes(rest);
            if (!e.bytes || e.bytes->empty())
                throw script_error("'" + rest + "' is not a list of hex bytes (48 65 or 4865)");
        } else {
            e.bytes = vbyte(e.text.begin(), e.text.end());
        }
        break;
    default:
        throw script_error("'expect' follows only read, eeprom read and block read");
    }
    return e;
}

} // namespace

std::optional<script_line> parse_script_line(const std::string& line)
{
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
        return std::nullopt;
    std::vector<std::string> words = CLI::detail::split_up(line);
    std::erase_if(words, [](const std::string& w) { return w.empty() || w == "\r"; });

    // "expect" ends the command; what follows it is the expected value.
    auto at = std::find(words.begin(), words.end(), "expect");
    const bool has_expect = at != words.end();
    std::vector<std::string> expected(has_expect ? at + 1 : at, words.end());
    words.erase(at, words.end());

    script_line result;
    CLI::App app;
    app.set_help_flag();
    raw_fields raw;
    define_commands(app, raw, true);
    std::reverse(words.begin(), words.end());  // CLI11 takes a vector last word first
    try {
        app.parse(words);
        result.command = command_from(app, raw);
    } catch (const CLI::ParseError& e) {
        throw script_error(e.what());
    } catch (const bad_value& e) {
        throw script_error(e.what());
    }
    if (has_expect)
        result.expect = expectation_for(result.command, expected);
    return result;
}
