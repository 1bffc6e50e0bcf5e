// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Command_line.h"

#include <algorithm>
#include <map>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/Values.h"
#include "protocol/Ovax_proto.h"

namespace {

const std::vector<std::string> on_off = {"on", "off"};

CLI::App* child(CLI::App& parent, const std::string& name)
{
    auto found = parent.get_subcommands([&](CLI::App* a) { return a->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

std::string group_help(const std::string& name)
{
    for (const command_group& g : command_groups())
        if (g.name == name)
            return g.help;
    return {};
}

// Every command (those a script may hold, in_script) as CLI11 subcommands; what finishes
// each, by its subcommand.
std::map<const CLI::App*, command_finish> add_commands(CLI::App& app, bool in_script)
{
    std::map<const CLI::App*, command_finish> finish;
    app.require_subcommand(1);
    for (const command_definition& d : command_definitions()) {
        if (in_script && !d.in_scripts)
            continue;
        CLI::App* parent = &app;
        for (std::size_t i = 0; i + 1 < d.path.size(); ++i) {
            CLI::App* sub = child(*parent, d.path[i]);
            if (!sub) {
                sub = parent->add_subcommand(d.path[i], group_help(d.path[i]));
                sub->require_subcommand(1);
            }
            parent = sub;
        }
        // A command with commands of its own ("modes", "modes set") runs alone too.
        if (finish.count(parent))
            parent->require_subcommand(0, 1);
        CLI::App* self = parent->add_subcommand(d.path.back(), d.help);
        finish[self] = d.declare(*self);
    }
    return finish;
}

// The command the parser found, checked and ready.
prepared_command finish_command(const CLI::App& app, const std::map<const CLI::App*, command_finish>& finish)
{
    const CLI::App* leaf = &app;
    std::string name;
    while (!leaf->get_subcommands().empty()) {
        leaf = leaf->get_subcommands().front();
        name += (name.empty() ? "" : " ") + leaf->get_name();
    }
    auto f = finish.find(leaf);
    if (f == finish.end())
        throw CLI::ValidationError(name, "is not a command");
    prepared_command c = f->second();
    c.name = name;
    return c;
}

std::string names_of(CLI::App& app)
{
    std::string names;
    for (CLI::App* a : app.get_subcommands([](CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + a->get_name();
    return names;
}

// A word where a command (or a group's command) belongs that is none: its message, or
// nothing. words[at] is the command's first word.
std::optional<std::string> unknown_command(CLI::App& app, const std::vector<std::string>& words, std::size_t at)
{
    if (at >= words.size())
        return std::nullopt;
    CLI::App* top = child(app, words[at]);
    if (!top)
        return "'" + words[at] + "' is not a command (A subcommand is required: " + names_of(app) + ")";
    // A group's next word must be one of its commands.
    if (group_help(words[at]).empty() || at + 1 >= words.size() || words[at + 1].rfind('-', 0) == 0)
        return std::nullopt;
    if (!child(*top, words[at + 1]))
        return "'" + words[at + 1] + "' is not a command of " + words[at] + " (" + names_of(*top) + ")";
    return std::nullopt;
}

// The index in words of the first that stands at or after from (and before to).
std::optional<std::size_t> index_of(const std::vector<std::string>& words, const std::string& text, std::size_t from,
                                    std::size_t to)
{
    for (std::size_t i = from; i < std::min(to, words.size()); ++i)
        if (words[i] == text)
            return i;
    return std::nullopt;
}

// Words the parser took for none of its options, in the order they stand in words (from
// at on): CLI11 would name them last first.
std::vector<std::string> extras_in_order(const CLI::App& app, const std::vector<std::string>& words, std::size_t at)
{
    std::vector<std::string> extra = app.remaining(true);
    std::vector<std::string> ordered;
    for (std::size_t i = at; i < words.size() && !extra.empty(); ++i) {
        auto e = std::find(extra.begin(), extra.end(), words[i]);
        if (e != extra.end()) {
            ordered.push_back(words[i]);
            extra.erase(e);
        }
    }
    ordered.insert(ordered.end(), extra.begin(), extra.end());
    return ordered;
}

std::string not_expected(const std::vector<std::string>& extra)
{
    std::string list;
    for (const std::string& e : extra)
        list += (list.empty() ? "'" : ", '") + e + "'";
    return list + (extra.size() == 1 ? " is" : " are") + " not expected";
}

// Keeps "not given" apart from "off", so that the session can leave the engine's own default in
// place.
std::optional<bool> on_off_value(const std::string& s)
{
    if (s.empty())
        return std::nullopt;
    return s == "on";
}

}  // namespace

std::variant<parsed_command_line, int> parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                          std::ostream& err)
{
    CLI::App app("Drives an OVAX power supply over its serial line: one command, a polling watch, "
                 "or a script of commands.",
                 "brontel-cli");
    app.fallthrough();
    app.allow_extras();
    app.set_version_flag("--version", std::string("brontel-cli ") + BRONTEL_VERSION);
    app.footer(std::string("Values are hexadecimal with 0x (0x3E) or decimal (62).\n"
                           "The port also comes from the environment variable BRONTEL_PORT.\n"
                           "Watching another program's link, decoded: brontel-cli spy --help.\n\n") +
               exit_status_help());

    parsed_command_line result;
    global_options& o = result.options;
    std::string address, bus_timers, checksums;
    // The global options that take a value, to find where the command's words begin.
    std::set<std::string> with_value;
    auto valued = [&](CLI::Option* opt) {
        for (const std::string& n : opt->get_lnames())
            with_value.insert("--" + n);
        for (const std::string& n : opt->get_snames())
            with_value.insert("-" + n);
        return opt;
    };
    valued(app.add_option("-p,--port", o.port,
                          "serial port: COM1 ... COM16, a device path, rfc2217://HOST:PORT or tcp://HOST:PORT (else "
                          "$BRONTEL_PORT)"));
    valued(app.add_option("-a,--address", address, "the supply's bus address (default 0x12)"));
    valued(app.add_option("--bus-timers", bus_timers, "host mode: bus-timered exchanges (default on)"))
        ->check(CLI::IsMember(on_off));
    valued(app.add_option("--checksums", checksums, "checksum bytes in bus-timered mode (default on)"))
        ->check(CLI::IsMember(on_off));
    app.add_flag("--json", o.json, "JSON Lines on standard output: one object per result");
    app.add_flag("--trace", o.trace, "every exchange in the monitor's notation on standard error");
    valued(app.add_option("--capture", o.capture, "every exchange to FILE in the capture format (JSON Lines)"))
        ->type_name("FILE");
    app.add_flag("--force", o.force, "let --capture (and watch --csv) replace an existing file");
    valued(app.add_option("--map", o.map,
                          "register map: a YAML file, or NAME in the map folders (default: the one that fits the "
                          "supply)"))
        ->type_name("FILE");
    app.add_flag("-q,--quiet", o.quiet, "results only: no confirmations, no lines per watch read");
    valued(app.add_option("--device-folder", o.device_folder, "folder in which COMn names are looked up"))->group("");
    const auto finish = add_commands(app, false);

    // The command's first word: the first that is neither an option nor an option's value.
    std::size_t command_at = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind('-', 0) != 0) {
            command_at = i;
            break;
        }
        if (a.find('=') == std::string::npos && with_value.count(a))
            ++i;
    }
    const bool json_wanted = index_of(args, "--json", 0, command_at).has_value();

    // Where a text stood, for messages: argument 1 is the first after the program's name.
    auto position = [&](const std::string& text, bool in_command) {
        auto at = in_command ? index_of(args, text, command_at + 1, args.size()) : index_of(args, text, 0, command_at);
        if (!at)
            at = index_of(args, text, 0, args.size());
        return at ? "argument " + std::to_string(*at + 1) + ": " : std::string();
    };
    auto refuse = [&](const std::string& message, bool hint) {
        err << "brontel-cli: " << message << "\n";
        if (hint)
            err << "Run 'brontel-cli --help' for more information.\n";
        if (json_wanted)
            out << nlohmann::ordered_json{{"command", "brontel-cli"}, {"result", exit_usage}, {"error", message}}.dump()
                << '\n';
        return exit_usage;
    };

    std::vector<const char*> argv = {"brontel-cli"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    bool in_command = true;
    try {
        if (auto unknown = unknown_command(app, args, command_at)) {
            const std::size_t at = command_at + (unknown->rfind("'" + args[command_at] + "'", 0) == 0 ? 0 : 1);
            return refuse("argument " + std::to_string(at + 1) + ": " + *unknown, true);
        }
        app.parse(static_cast<int>(argv.size()), argv.data());
        if (const auto extra = extras_in_order(app, args, 0); !extra.empty())
            return refuse(position(extra.front(), true) + not_expected(extra), true);
        result.command = finish_command(app, finish);
        in_command = false;
        if (!address.empty())
            o.address = static_cast<int>(value_for("bus address", address, 0xFF));
        o.bus_timers = on_off_value(bus_timers);
        o.checksums = on_off_value(checksums);
        if (o.bus_timers && o.checksums && !ovax_protocol::modes_allowed(*o.bus_timers, *o.checksums))
            throw CLI::ValidationError("--checksums on needs --bus-timers on");
        // An empty name is no name: never a silent fall-back to BRONTEL_PORT or to no capture.
        if (app.count("--port") > 0 && o.port.empty())
            throw CLI::ValidationError("--port needs a port name; '' names none");
        if (app.count("--capture") > 0 && o.capture.empty())
            throw CLI::ValidationError("--capture needs a file name; '' names none");
    } catch (const CLI::Success& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        return refuse(e.what(), true);
    } catch (const bad_value& e) {
        return refuse(position(e.text, in_command) + e.what(), false);
    } catch (const bad_argument& e) {
        return refuse(position(e.text, in_command) + e.what(), false);
    }
    o.json = json_wanted || o.json;
    return result;
}

namespace {

expectation expectation_for(const prepared_command& c, const std::vector<std::string>& words)
{
    expectation e;
    for (const std::string& w : words)
        e.text += (e.text.empty() ? "" : " ") + w;
    if (words.empty())
        throw script_error("'expect' needs a value");
    switch (c.expects) {
    case expect_kind::word:
        if (words.size() != 1)
            throw script_error("'expect' takes one value after " + c.name);
        try {
            e.word = value_for("expected value", words[0], c.expect_max);
        } catch (const bad_value& b) {
            throw script_error(b.what());
        }
        break;
    case expect_kind::bytes:
        if (words[0] == "--hex") {
            std::string rest = e.text.substr(words[0].size());
            e.bytes = parse_typed_bytes(rest);
            if (!e.bytes || e.bytes->empty())
                throw script_error("'" + rest + "' is not a list of hex bytes (48 65 or 4865)");
        } else {
            e.bytes = vbyte(e.text.begin(), e.text.end());
        }
        break;
    case expect_kind::none: throw script_error("'expect' follows only read, eeprom read and block read");
    }
    return e;
}

// The line up to its comment: a # that begins a word outside quotes.
std::string without_comment(const std::string& line)
{
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

}  // namespace

std::optional<script_line> parse_script_line(const std::string& line)
{
    const std::string text = without_comment(line);
    if (text.find_first_not_of(" \t\r") == std::string::npos)
        return std::nullopt;
    std::vector<std::string> words = CLI::detail::split_up(text);
    std::erase_if(words, [](const std::string& w) { return w.empty() || w == "\r"; });

    // "expect" ends the command; what follows it is the expected value.
    auto at = std::find(words.begin(), words.end(), "expect");
    const bool has_expect = at != words.end();
    std::vector<std::string> expected(has_expect ? at + 1 : at, words.end());
    words.erase(at, words.end());

    script_line result;
    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    const auto finish = add_commands(app, true);
    if (auto unknown = unknown_command(app, words, 0))
        throw script_error(*unknown);
    std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 takes a vector last word first
    try {
        app.parse(reversed);
        if (const auto extra = extras_in_order(app, words, 0); !extra.empty())
            throw script_error(not_expected(extra));
        result.command = finish_command(app, finish);
    } catch (const CLI::ParseError& e) {
        throw script_error(e.what());
    } catch (const bad_value& e) {
        throw script_error(e.what());
    } catch (const bad_argument& e) {
        throw script_error(e.what());
    }
    if (has_expect)
        result.expect = expectation_for(result.command, expected);
    return result;
}
