// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of brontel-cli, each in one definition: its words, its help, its
// arguments, their checks and what it does. The parser, --help and scripts all come
// from command_definitions(). A new command is a declare_ function here and one line in
// that list; the session (cli/Session.h) gives it the engine and the output.

#include "cli/Commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli/Eeprom_commands.h"
#include "cli/Session.h"
#include "cli/Values.h"
#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "port/Port_status_text.h"
#include "port/Serial_discovery.h"
#include "protocol/Commands.h"
#include "protocol/Port_scan.h"
#include "trace/Exchange_decode.h"
#include "trace/Register_map.h"
#include "trace/Watch_data.h"
#include "trace/Watch_poller.h"
#include "trace/Words.h"

namespace {

using json = cli_session::json;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// The accepted spellings for the switches of modes set. Since the parser refuses other words,
// declare_modes_set can compare with "on" alone and take the rest as "off".
const std::vector<std::string> on_off = {"on", "off"};

// --- Helpers the commands share -------------------------------------------------------

CLI::Option* add_command_address(CLI::App& app, std::string& into)
{
    // CLI11 keeps a reference to the string and fills it while parsing, so it must outlive this
    // call; callers hold it in a shared_ptr. The argument stays text here and is converted by
    // command_address() afterwards.
    return app.add_option("CMD", into, "command address, 0x00 to 0xFF")->required();
}

std::uint8_t command_address(const std::string& text)
{
    // The limit of 0xFF matches the eight bits of the cast, so that no address within the limit
    // loses digits.
    return static_cast<std::uint8_t>(value_for("command address", text, 0xFF));
}

// Wraps a command's action for the session. By default a script line may expect nothing of it;
// commands that give back a word or bytes pass the matching kind, and expect_max narrows the word
// where only a byte can come back.
prepared_command ready(std::function<command_outcome(cli_session&)> run, expect_kind expects = expect_kind::none,
                       std::uint32_t expect_max = 0xFFFF)
{
    prepared_command c;
    c.run = std::move(run);
    c.expects = expects;
    c.expect_max = expect_max;
    return c;
}

// For commands that must work without the supply being opened first: ports, scan and run. It
// differs from ready() in that one flag.
prepared_command ready_without_port(std::function<command_outcome(cli_session&)> run)
{
    prepared_command c = ready(std::move(run));
    c.opens_port = false;
    return c;
}

// The texts as the window shows them: up to the first zero byte.
std::string shown_text(const std::string& s)
{
    const std::string t = up_to_zero(s);
    return printable(vbyte(t.begin(), t.end()));
}

// Turns the engine's yes or no into the name that identify and the modes commands both print, so
// their wording stays the same.
std::string checksum_name(bool crc)
{
    return std::string(checksum_kind_name(kind_of(crc)));
}

// A word read; err_no_reply (or the exchange's code) when no whole word came back.
int read_word_at(ovax_protocol& e, std::uint8_t cmd, std::uint16_t& w)
{
    // The caller's word is set only on success. An empty result with no recorded error is still
    // turned into err_no_reply, because returning err_none would make callers show a word that was
    // not read.
    const std::optional<std::uint16_t> got = e.read_word(cmd);
    if (!got)
        return e.last_error != err_none ? int{e.last_error} : int{err_no_reply};
    w = *got;
    return err_none;
}

// Local time of day for people ("06:12:03.456"), or a UTC stamp for JSON
// ("2026-12-16T06:12:03.456Z").
std::string time_text(wall::time_point t, bool utc)
{
    std::time_t secs = wall::to_time_t(t);
    // Zeroed first, so the fields have defined values even if the conversion below fails.
    std::tm parts{};
#ifdef _WIN32
    // The Windows functions take the result first and the time second, the reverse of the POSIX
    // ones below. Both kinds fill the caller's struct instead of a shared static one.
    utc ? gmtime_s(&parts, &secs) : localtime_s(&parts, &secs);
#else
    utc ? gmtime_r(&secs, &parts) : localtime_r(&secs, &parts);
#endif
    // std::tm holds nothing finer than seconds, so the milliseconds are taken from the time point
    // itself: a count of 1700000000456 leaves 456.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const int ms = static_cast<int>(since_epoch.count() % 1000);
    char s[64];
    // tm_year counts from 1900 and tm_mon from 0, so December 2026, held as 126 and 11, prints as
    // 2026-12. The local form leaves out the date.
    if (utc)
        std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    else
        std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return s;
}

// Three decimals of a millisecond, which is whole microseconds: 12.3456 becomes "12.346".
std::string ms_text(double ms)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", ms);
    return s;
}

// Takes a copy because it sorts, which leaves the caller's order alone. The list must not be
// empty; watch() checks that first. With 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5;
// with 5, 1, 3 it is the single middle value, 3.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- The commands ---------------------------------------------------------------------

command_finish declare_ports(CLI::App&)
{
    // The pattern of every declare_ function here: the function itself adds options to the parser,
    // the lambda it returns turns the parsed texts into checked values, and the inner lambda does
    // the work once it has a session. Bad arguments are thus refused in the second step, before
    // anything is sent.
    return [] {
        return ready_without_port([](cli_session& s) -> command_outcome {
            const std::vector<serial_device> devices = list_serial_devices();
            for (const serial_device& d : devices) {
                // The COM name that opens it, where there is one.
                std::string com;
#ifndef _WIN32
                // A reverse lookup: each COM name is resolved to a path by the session and
                // compared with this device. If several names lead to the same path the last one
                // stays; if none does, the name is empty in the JSON and left out of the text.
                for (const std::string& name : port_names)
                    if (s.device_path(name) == d.path)
                        com = name;
#endif
                json j = {{"command", "ports"},
                          {"result", 0},
                          {"path", d.path},
                          {"name", com},
                          {"by_id", d.by_id},
                          {"vendor_id", d.vendor_id},
                          {"product_id", d.product_id},
                          {"product", d.product},
                          {"serial", d.serial},
                          {"description", d.description()}};
                std::string text = d.path;
                if (!com.empty())
                    text += " (" + com + ")";
                if (!d.by_id.empty())
                    text += "  " + d.by_id;
                text += "  " + d.description();
                // result() takes both forms of the output, the JSON object and the text. False
                // means the output could not be written, so the command ends there instead of
                // listing on; the other commands treat it the same way.
                if (!s.result(j, text))
                    return {exit_io_error};
            }
            // An empty list is a note and not a failure, so the outcome is the same as after a
            // list with entries.
            if (devices.empty())
                s.note("no serial devices found");
            return {};
        });
    };
}

command_finish declare_scan(CLI::App&)
{
    return [] {
        return ready_without_port([](cli_session& s) -> command_outcome {
            // The window's Auto Detect: COM1 ... COM15 and the adapters, all at once.
            port_scan_options o;
            // Without a folder given, the scan options keep their own defaults. With one, both
            // lookups move together: "/tmp/dev" also gives "/tmp/dev/serial/by-id".
            const std::string& folder = s.options().device_folder;
            if (!folder.empty()) {
                o.device_folder = folder;
                o.by_id_folder = folder + "/serial/by-id";
            }
            // Fills both flags by reference, so the scan talks with the modes and the address the
            // session's engine is set to.
            s.protocol().get_modes(o.bus_timers, o.checksums);
            o.address = s.protocol().address;
            // The options are moved into the scan, so everything in them has to be set before this
            // line.
            port_scan scan(std::move(o));
            // The callback for progress does nothing, because the command prints only the finished
            // reports that wait() hands back.
            scan.start([](const scan_report&) {});
            const std::vector<scan_report> reports = scan.wait();
            bool any = false;
            for (const scan_report& r : reports) {
                if (r.state != scan_state::found)
                    continue;
                any = true;
                // A report carries only the index of its target; the port's name and description
                // come from the scan's own list. at() throws on an index outside that list.
                const scan_target& t = scan.targets().at(r.index);
                json j{{"command", "scan"},
                       {"result", 0},
                       {"port", t.name},
                       {"description", t.description},
                       {"model", shown_text(r.model)},
                       {"serial", shown_text(r.serial)}};
                std::string text = t.name;
                // Found, as the exchange says; with the doubt when it looks like noise.
                if (!r.doubt.empty()) {
                    // These two keys appear only for a doubtful find; a reader of the JSON should
                    // take a missing "plausible" as no doubt. The doubtful supply still counts as
                    // found and keeps result 0.
                    j["plausible"] = false;
                    j["doubt"] = r.doubt;
                    text += ": " + shown_text(scan_state_text(r));
                }
                if (!s.result(j, text))
                    return {exit_io_error};
            }
            // Finding nothing is reported as a note, not as an error status.
            if (!any)
                s.note("no supply found on COM1 ... COM15 or the adapters");
            return {};
        });
    };
}

command_finish declare_identify(CLI::App&)
{
    return [] {
        return ready([](cli_session& s) -> command_outcome {
            // What the open read: values that never came are not shown as read.
            const supply_identity id = s.protocol().identity();
            if (!id.complete())
                return {s.failed(err_no_reply, no_answer_text(s.options().port))};
            // Reading through the optional is valid only because complete() was checked just
            // before; keep that check ahead of this line.
            const std::uint16_t fw = *id.firmware;
            const vbyte model_bytes = id.model_bytes(), serial_bytes = id.serial_bytes();
            const std::string model(model_bytes.begin(), model_bytes.end());
            const std::string serial(serial_bytes.begin(), serial_bytes.end());
            const std::string kind = checksum_name(id.crc_checksum);
            // Gets the model as it was read, not the shortened form from shown_text(), which is
            // meant for output only.
            const std::string fw_text = model_firmware_text(fw, model);
            json j = {{"command", "identify"},
                      {"result", 0},
                      {"firmware", fw},
                      {"firmware_text", fw_text},
                      {"model", shown_text(model)},
                      {"serial", shown_text(serial)},
                      {"checksum", kind}};
            if (!s.result(j, "Firmware revision: " + fw_text + " (" + hex_word(fw) + ")\nModel: " + shown_text(model) +
                                 "\nSerial number: " + shown_text(serial) + "\nChecksum: " + kind))
                return {exit_io_error};
            return {};
        });
    };
}

command_finish declare_read(CLI::App& app)
{
    // Shared between the parser's option and the returned lambda, since both use the string after
    // this function has returned.
    auto cmd = std::make_shared<std::string>();
    add_command_address(app, *cmd);
    return [cmd] {
        // Converted here and captured as a number, so a bad address is refused before the command
        // runs.
        const std::uint8_t address = command_address(*cmd);
        return ready(
            [address](cli_session& s) -> command_outcome {
                std::uint16_t w = 0;
                if (int rc = read_word_at(s.protocol(), address, w); rc != err_none)
                    return {s.failed(rc, "read " + hex_byte(address))};
                // The raw word and its hex form are there for every register; name, scaled value,
                // unit and text are added below only when a map describes the address. Code
                // reading the JSON can therefore rely on "value" alone.
                json j = {{"command", "read"}, {"result", 0}, {"cmd", address}, {"value", w}, {"hex", hex_word(w)}};
                std::string text = hex_word(w);
                // A register the map describes: its name, scaled value and unit, as every view shows them.
                if (const register_map* m = s.map().get(); m && m->find(address)) {
                    const word_value v = register_value(m, address, w);
                    j["register"] = v.name;
                    j["scaled"] = v.scaled;
                    j["unit"] = v.unit;
                    j["text"] = v.text;
                    text = v.text;
                }
                if (!s.result(j, text))
                    return {exit_io_error};
                // The raw word goes into the outcome, not the scaled value, so that is what a
                // script's expect has to be written against.
                return {exit_ok, w};
            },
            expect_kind::word);
    };
}

command_finish declare_write(CLI::App& app)
{
    struct values {
        std::string cmd, value;
    };
    auto v = std::make_shared<values>();
    add_command_address(app, v->cmd);
    app.add_option("VALUE", v->value, "the word, 0x0000 to 0xFFFF")->required();
    return [v] {
        // The address is converted before the value, so when both are wrong the message is about
        // the address.
        const std::uint8_t address = command_address(v->cmd);
        const auto word = static_cast<std::uint16_t>(value_for("word", v->value, 0xFFFF));
        return ready([address, word](cli_session& s) -> command_outcome {
            // word_command() takes the word by reference, and what the lambda has captured is
            // const, so it gets a local copy. The flag false selects the write.
            std::uint16_t w = word;
            if (int rc = s.protocol().word_command(address, false, w); rc != err_none)
                return {s.failed(rc, "write " + hex_byte(address))};
            if (!s.result({{"command", "write"}, {"result", 0}, {"cmd", address}, {"value", word}},
                          "wrote " + hex_word(word) + " to " + hex_byte(address), true))
                return {exit_io_error};
            return {};
        });
    };
}

// eeprom read and eeprom write: the word, or with --byte its low byte.
command_finish declare_eeprom(CLI::App& app, bool read)
{
    struct values {
        std::string address, value;
        bool byte = false;
    };
    auto v = std::make_shared<values>();
    app.add_option("ADDR", v->address, "EEPROM address, 0x00 to 0xFF")->required();
    // The two commands share this function but not their arguments: VALUE exists for the write
    // only, so for a read its string stays empty and is not converted below.
    if (read) {
        app.add_flag("--byte", v->byte, "the low byte of the word only");
    } else {
        app.add_option("VALUE", v->value, "the word, or with --byte the byte")->required();
        app.add_flag("--byte", v->byte, "write the low byte; the word's old low byte becomes its high byte");
    }
    return [v, read] {
        const auto address = static_cast<std::uint8_t>(value_for("EEPROM address", v->address, 0xFF));
        const bool byte = v->byte;
        // With --byte the limit drops from 0xFFFF to 0xFF, so 0x1FF is a valid word but not a
        // valid byte. For a read the zero is only a starting value.
        std::uint16_t value = 0;
        if (!read)
            value = static_cast<std::uint16_t>(byte ? value_for("byte", v->value, 0xFF)
                                                    : value_for("word", v->value, 0xFFFF));
        const std::string name = read ? "eeprom read" : "eeprom write";
        // Only the read can be followed by expect in a script, and with --byte its expected value
        // is limited to 0xFF, in step with the byte that comes back.
        return ready(
            [=](cli_session& s) -> command_outcome {
                ovax_protocol& e = s.protocol();
                int rc;
                // Serves both directions: it starts as the value to write, and a read replaces it
                // with what came back.
                std::uint16_t got = value;
                // The byte call needs an eight-bit variable of its own; copying it back leaves the
                // high byte of got zero, so the output below can treat both cases alike.
                if (byte) {
                    auto b = static_cast<std::uint8_t>(value);
                    rc = e.eeprom_byte(address, read, b);
                    got = b;
                } else {
                    rc = e.eeprom_word(address, read, got);
                }
                // A read can end without an error code and still lack part of its word. It is
                // turned into err_no_reply so that a partial value is not shown as read; a write
                // has no word to check.
                if (rc == err_none && read && !e.last_word_complete())
                    rc = err_no_reply;
                const std::string where = "EEPROM " + hex_byte(address);
                if (rc != err_none)
                    return {s.failed(rc, where)};
                // The width tells the two apart: two hex digits for a byte, four for a word.
                const std::string shown = byte ? hex_byte(static_cast<std::uint8_t>(got)) : hex_word(got);
                json j = {{"command", name}, {"result", 0},  {"address", address},
                          {"byte", byte},    {"value", got}, {"hex", shown}};
                if (!s.result(j, read ? shown : "wrote " + shown + " to " + where, !read))
                    return {exit_io_error};
                if (read)
                    return {exit_ok, got};
                return {};
            },
            read ? expect_kind::word : expect_kind::none, byte ? 0xFF : 0xFFFF);
    };
}

command_finish declare_block_read(CLI::App& app)
{
    struct values {
        std::string cmd, length;
    };
    auto v = std::make_shared<values>();
    add_command_address(app, v->cmd);
    app.add_option("LENGTH", v->length, "bytes to read, 1 to 65535")->required();
    return [v] {
        const std::uint8_t address = command_address(v->cmd);
        // The lower limit of 1 refuses a block of no bytes, and the upper one keeps the value
        // within the 16 bits of the cast.
        const auto length = static_cast<std::uint16_t>(value_for("length", v->length, 0xFFFF, 1));
        return ready(
            [address, length](cli_session& s) -> command_outcome {
                vbyte data;
                int rc = s.protocol().block_command(address, true, data, length);
                if (rc != err_none)
                    return {s.failed(rc, "block " + hex_byte(address))};
                // "length" is the number of bytes that came, which can be below the number asked
                // for; the shortfall is handled below.
                json j = {{"command", "block read"},  {"result", 0},
                          {"cmd", address},           {"length", data.size()},
                          {"bytes", hex_bytes(data)}, {"text", printable(data)}};
                const std::string text = hex_bytes(data) + "  " + printable(data);
                // A short block is an incomplete reply, as a short word is; the bytes
                // that came are shown all the same, in its one object under --json.
                if (data.size() < length) {
                    // In plain output the bytes are printed here, ahead of the error. Under --json
                    // nothing is printed yet, because the object goes out once, together with the
                    // error.
                    if (!s.options().json && !s.result({}, text))
                        return {exit_io_error};
                    // The object was built for success with result 0, which would contradict the
                    // failure it is now passed along with.
                    j.erase("result");
                    // With 10 bytes asked for and 6 received, the message says "6 of 10 bytes came
                    // back". The bytes also go into the outcome, although its status is a failure.
                    return {s.failed(err_no_reply,
                                     "block read " + hex_byte(address) + ": " + std::to_string(data.size()) + " of " +
                                         std::to_string(length) + " bytes came back",
                                     j),
                            std::nullopt, data};
                }
                if (!s.result(j, text))
                    return {exit_io_error};
                return {exit_ok, std::nullopt, data};
            },
            expect_kind::bytes);
    };
}

command_finish declare_block_write(CLI::App& app)
{
    struct values {
        std::string cmd;
        std::vector<std::string> text, hex;
    };
    auto v = std::make_shared<values>();
    add_command_address(app, v->cmd);
    // A list, so a text of several words needs no quotes: Hello world becomes 11 bytes. Blanks
    // beyond one between words survive only inside quotes.
    auto* text = app.add_option("TEXT", v->text, "the text (words are joined by one blank)");
    auto* hex = app.add_option("--hex", v->hex, "bytes in hexadecimal instead: 48 65 6C or 48656C");
    // Giving both forms is an error in the parser, so the branches below need not decide which one
    // wins.
    text->excludes(hex);
    return [v] {
        const std::uint8_t address = command_address(v->cmd);
        vbyte data;
        std::string first;
        if (!v->hex.empty()) {
            // The pieces are joined with blanks and parsed as a whole, so the arguments 48 65 and
            // the single argument 4865 give the same two bytes.
            std::string joined;
            for (const std::string& h : v->hex)
                joined += h + " ";
            auto bytes = parse_typed_bytes(joined);
            if (!bytes) {
                // The joined text has failed, so each piece is tried alone to name the first bad
                // one. If every piece passes by itself, the message shows the joined text instead.
                auto bad = std::find_if(v->hex.begin(), v->hex.end(),
                                        [](const std::string& h) { return !parse_typed_bytes(h); });
                throw bad_value("hex byte", bad != v->hex.end() ? *bad : joined,
                                "pairs of hex digits, 0x optional: 48 65 or 4865");
            }
            data = *bytes;
            // Kept for the length check below, whose message needs an argument to point at.
            first = v->hex.front();
        } else if (!v->text.empty()) {
            std::string joined;
            for (const std::string& t : v->text)
                joined += (joined.empty() ? "" : " ") + t;
            // The characters go out as given; no closing zero is added.
            data.assign(joined.begin(), joined.end());
            first = v->text.front();
        } else {
            throw CLI::ValidationError("block write", "needs a TEXT or --hex BYTES");
        }
        // The frame's length field is 16 bits: refused here, before the port opens.
        if (data.size() > 0xFFFF)
            throw bad_argument("a block write carries at most 65535 bytes; this one has " + std::to_string(data.size()),
                               first);
        return ready([address, data](cli_session& s) -> command_outcome {
            // block_command() takes its buffer by reference, so it gets a copy. The output further
            // down uses the captured data and so reports what was asked for, whatever the call
            // does with its buffer.
            vbyte sent = data;
            int rc = s.protocol().block_command(address, false, sent, 0);
            if (rc != err_none)
                return {s.failed(rc, "block " + hex_byte(address))};
            if (!s.result({{"command", "block write"},
                           {"result", 0},
                           {"cmd", address},
                           {"length", data.size()},
                           {"bytes", hex_bytes(data)}},
                          "wrote " + std::to_string(data.size()) + " bytes to " + hex_byte(address), true))
                return {exit_io_error};
            return {};
        });
    };
}

// The host's modes and the supply's mode word, after a switch when set says so.
command_outcome show_modes(cli_session& s, const std::string& name, std::optional<bool> set_timers,
                           std::optional<bool> set_sums)
{
    // Serves both modes, which passes no switches and only reports, and modes set. In either case
    // the modes are applied and the supply's word is read back at the end, so the output shows
    // what the supply says and not what was requested.
    ovax_protocol& e = s.protocol();
    bool timers = true, sums = true;
    // Starts from the engine's present modes, so a switch that was not given keeps its setting.
    // This also makes the check below complete: --checksums on alone is refused if the host's bus
    // timers are off, which the argument check cannot know.
    e.get_modes(timers, sums);
    // The host's modes as the command leaves them keep the engine's rule, or nothing
    // changes.
    if (set_sums && !ovax_protocol::modes_allowed(set_timers.value_or(timers), *set_sums))
        return {s.ended(exit_usage, name + ": --checksums on needs --bus-timers on")};
    if (set_timers) {
        const bool on = *set_timers;
        // As the window's switch: checksums need bus timers, and the supply is
        // switched with the host's modes as they stand, before the host follows.
        if (!on)
            sums = false;
        // Still the old bus timers here, with checksums already dropped if the timers are going
        // off. From on/on, --bus-timers off first applies on/off, then switches the supply, and
        // ends with off/off.
        e.apply_modes(timers, sums);
        if (int rc = e.set_supply_bus_timers(on); rc != err_none)
            return {s.failed(rc, "switch of the supply's bus timers")};
        // Reached only when the supply has accepted the switch; the engine itself follows with the
        // apply_modes() below.
        timers = on;
    }
    // Tied to the bus timers as they now stand, so checksums cannot come out on while the timers
    // are off.
    if (set_sums)
        sums = *set_sums && timers;
    e.apply_modes(timers, sums);
    // Read after the modes are applied, so the exchange already uses the new settings.
    std::uint16_t word = 0;
    if (int rc = read_word_at(e, ovax_cmd::modes, word); rc != err_none)
        return {s.failed(rc, "read of the mode word")};
    // One bit of the word decides; the other bits are shown only as part of the hex value.
    const bool supply_timers = word & ovax_cmd::mode_bus_timers;
    const std::string kind = checksum_name(e.uses_crc_checksum());
    if (!s.result({{"command", name},
                   {"result", 0},
                   {"bus_timers", timers},
                   {"checksums", sums},
                   {"checksum_kind", kind},
                   {"mode_word", word},
                   {"supply_bus_timers", supply_timers}},
                  std::string("Host: bus timers ") + (timers ? "on" : "off") + ", checksums " + (sums ? "on" : "off") +
                      " (" + kind + ")\nSupply: mode word " + hex_word(word) + ", " +
                      (supply_timers ? "bus-timered" : "non-bus-timered")))
        return {exit_io_error};
    return {exit_ok, word};
}

command_finish declare_modes(CLI::App&)
{
    return [] {
        // Two empty switches mean report only. The mode word is the outcome, so a script can
        // expect it.
        return ready([](cli_session& s) { return show_modes(s, "modes", std::nullopt, std::nullopt); },
                     expect_kind::word);
    };
}

command_finish declare_modes_set(CLI::App& app)
{
    struct values {
        std::string bus_timers, checksums;
    };
    auto v = std::make_shared<values>();
    app.add_option("--bus-timers", v->bus_timers, "on or off")->check(CLI::IsMember(on_off));
    app.add_option("--checksums", v->checksums, "on or off")->check(CLI::IsMember(on_off));
    return [v] {
        // Three states each: on, off, or not given, which an empty string stands for. Not given
        // must stay distinct from off, as show_modes() leaves that setting as it is.
        std::optional<bool> timers, sums;
        if (!v->bus_timers.empty())
            timers = v->bus_timers == "on";
        if (!v->checksums.empty())
            sums = v->checksums == "on";
        if (!timers && !sums)
            throw CLI::ValidationError("modes set", "needs --bus-timers on|off or --checksums on|off");
        // When both switches are given, the conflict is known without the host's state and is
        // refused here. With only one given, the decision waits for show_modes().
        if (timers && sums && !ovax_protocol::modes_allowed(*timers, *sums))
            throw CLI::ValidationError("modes set", "--checksums on needs --bus-timers on");
        return ready([timers, sums](cli_session& s) { return show_modes(s, "modes set", timers, sums); },
                     expect_kind::word);
    };
}

// The checked form of the watch arguments. No count means reading until stopped, and an empty csv
// means no file is written.
struct watch_request {
    std::vector<std::string> registers;  // as written: command addresses or names from the map
    std::uint32_t interval_ms = 1000;
    std::optional<std::uint32_t> count;   // rounds over the registers
    std::string csv;
};

// Resolves the registers, opens the CSV file, then lets a poller read on its own thread while this
// one prints and counts the batches it hands over. The summary comes last, and the exit status is
// chosen from what went wrong on the way.
command_outcome watch(cli_session& s, const watch_request& w)
{
    ovax_protocol& e = s.protocol();
    const global_options& opt = s.options();
    // Held for the whole watch, because the labels and scaled values below are looked up in it
    // through plain pointers.
    const std::shared_ptr<const register_map> words = s.map();
    // Registers by number, or by name from the map.
    std::vector<std::uint8_t> codes;
    // A number is tried first and a name second, so a name that also reads as a number up to 0xFF
    // is taken as the number. The order given is kept for polling and for the summary.
    for (const std::string& r : w.registers) {
        if (auto v = parse_value(r, 0xFF))
            codes.push_back(static_cast<std::uint8_t>(*v));
        else if (const word_register* reg = words ? words->find(std::string_view(r)) : nullptr)
            codes.push_back(reg->code);
        else
            return {s.ended(exit_usage, "watch: no register '" + r + "' in " +
                                            (words ? "the map " + words->name
                                                   : std::string("any map (give --map FILE)")))};
    }
    const bool several = codes.size() > 1;
    auto described = [&](std::uint8_t code) { return words && words->find(code); };
    // Only the name is wanted here, so the raw value passed is a dummy 0. Registers the map does
    // not describe are shown by their address.
    auto label = [&](std::uint8_t code) {
        return described(code) ? register_value(words.get(), code, 0).name : hex_byte(code);
    };
    std::string names;
    for (std::uint8_t code : codes)
        names += (names.empty() ? "" : ", ") + label(code);

    // The facts about this watch that the CSV writer is given when it opens its file.
    watch_subject subject;
    subject.tool = "brontel-cli " BRONTEL_VERSION;
    subject.port = opt.port;
    subject.model = shown_text(e.model());
    subject.serial_number = shown_text(e.serial_number());
    subject.firmware = model_firmware_text(e.firmware_revision(), e.model());
    subject.map = words;
    subject.codes = codes;
    subject.start_us = std::chrono::duration_cast<std::chrono::microseconds>(wall::now().time_since_epoch()).count();
    watch_csv_writer csv;
    // Done before the first read, so a file that cannot be created ends the command without any
    // polling.
    if (!w.csv.empty()) {
        // With an error code exists() reports trouble as false instead of throwing; the open below
        // then gives the message. The same rule on existing files is passed to the writer, so it
        // does not rest on this earlier look alone.
        std::error_code ec;
        if (!opt.force && std::filesystem::exists(w.csv, ec))
            return {s.ended(exit_usage, "--csv: " + w.csv + " exists; give --force to replace it")};
        if (!csv.open(w.csv, subject, opt.force ? existing_file::replace : existing_file::refuse))
            return {s.ended(exit_cannot_create, "--csv: " + csv.error())};
    }

    // The heading is plain text only: under --json the output must consist of objects, and --quiet
    // leaves it out.
    if (!opt.json && !opt.quiet &&
        !s.result({}, "watch " + names + " on " + opt.port + " every " + std::to_string(w.interval_ms) +
                          " ms (Ctrl-C to stop)"))
        return {exit_io_error};
    struct tally {
        std::uint64_t sent = 0, answered = 0;
    };
    // Keyed by address, so a register listed twice has one tally for both.
    std::map<std::uint8_t, tally> per_register;
    std::uint64_t sent = 0, answered = 0;
    // Ordered by code, which gives the summary a fixed order.
    std::map<int, std::uint64_t> failures;
    std::vector<double> latencies;
    // Holds the code of the latest failed read. Later good reads do not reset it, so one failure
    // is enough for a status other than exit_ok.
    int status = exit_ok;
    // gone: the poller stopped because of an error. broken: the output can no longer be written,
    // which ends the watch. csv_failed: the file is given up after one note, while the watch goes
    // on.
    bool gone = false, broken = false, csv_failed = false;
    std::deque<exchange_record> polls;  // the reads' records, to pair with their samples

    // Handles one batch: all records first, then the samples. Each sample takes the oldest waiting
    // word read from polls, so the pairing relies on both arriving in the same order. The queue
    // lives outside the lambda, so a record whose sample comes in a later batch is kept for it.
    auto take = [&](watch_poller::batch b) {
        for (const exchange_record& r : b.records) {
            // Every record goes to the session, also those that are not word reads, since its own
            // listening is off during the watch.
            s.take_record(r);
            if (r.op == exchange_op::word_read)
                polls.push_back(r);
        }
        gone = gone || b.stopped_by_error;
        for (const watch_sample& x : b.samples) {
            // Stays 0 if no record is waiting. Otherwise the record's end_us counts as the
            // latency, so 12345 becomes 12.345 ms.
            double ms = 0;
            if (!polls.empty()) {
                ms = polls.front().end_us / 1000.0;
                polls.pop_front();
            }
            // Counted before it is printed, so the sequence numbers start at 1 and the last one
            // equals the total sent.
            ++sent;
            ++per_register[x.code].sent;
            const auto started = wall::time_point(std::chrono::microseconds(x.time_us));
            // UTC in the JSON, local time in the text below, both from the same moment.
            json j = {{"command", "watch"}, {"seq", sent}, {"time", time_text(started, true)}, {"cmd", x.code}};
            std::string text = "seq=" + std::to_string(sent) + " time=" + time_text(started, false);
            // Worked out for failed reads too, because their line needs the name; the value in it
            // is used only when the read was answered.
            const word_value v = register_value(words.get(), x.code, x.raw);
            if (several || described(x.code)) {
                j["register"] = v.name;
                text += " reg=" + label(x.code);
            }
            if (x.ok()) {
                ++answered;
                ++per_register[x.code].answered;
                // Answered reads only, so that the time spent on failures does not distort the
                // statistics.
                latencies.push_back(ms);
                j["result"] = 0;
                j["value"] = x.raw;
                j["hex"] = hex_word(x.raw);
                if (described(x.code)) {
                    j["scaled"] = v.scaled;
                    j["unit"] = v.unit;
                    j["text"] = v.text;
                    text += " value=" + v.value + " (" + hex_word(x.raw) + ")";
                } else {
                    text += " value=" + hex_word(x.raw) + " (" + std::to_string(x.raw) + ")";
                }
            } else {
                // The first failure with a code creates its counter at zero before adding one.
                ++failures[x.result];
                status = x.result;
                j["result"] = x.result;
                // A vanished device gets a sentence naming the port; other codes use their general
                // text.
                j["error"] = x.result == err_no_port ? device_gone_text(opt.port) : result_code_sentence(x.result);
                text += " error " + std::to_string(x.result) + " (" + result_code_name(x.result) + ")";
            }
            j["latency_ms"] = ms;
            text += " latency=" + ms_text(ms) + " ms";
            // With --quiet and no --json the line is skipped, but counting and the CSV file go on.
            // After a failed write no further lines are tried, while the rest of the batch is
            // still counted.
            if (!broken && (opt.json || !opt.quiet) && !s.result(j, text))
                broken = true;
            if (csv.is_open() && !csv_failed && !csv.append(x)) {
                s.note("--csv: " + csv.error());
                csv_failed = true;
            }
        }
        // Flushed once for a batch and not for every row, which still brings rows to the file
        // while the watch is running.
        if (csv.is_open() && !csv_failed && !b.samples.empty() && !csv.flush()) {
            s.note("--csv: " + csv.error());
            csv_failed = true;
        }
    };

    {
        // The poller runs the engine on its own thread and hands the records over here.
        s.stop_listening();
        watch_poller poller(e);
        watch_poller::plan plan;
        plan.codes = codes;
        plan.interval = std::chrono::milliseconds(w.interval_ms);
        // Rounds, not reads: a count of 5 with two registers makes up to 10 reads. Left empty, the
        // polling runs until it is stopped.
        plan.cycles = w.count;
        plan.stop_when_line_gone = true;
        poller.start(plan);
        // Ctrl-C is seen within a slice.
        while (!s.stop_requested() && !poller.finished() && !broken && !gone)
            take(poller.wait_take(std::chrono::milliseconds(20)));
        // Stop first, then take once more: what arrived after the last wait_take() would otherwise
        // be missing from the output and the totals. The session listens again only after that.
        poller.stop();
        take(poller.take());
        s.resume_listening();
    }
    // No summary is attempted, because the output has already failed.
    if (broken)
        return {exit_io_error};
    // Closing can fail on its own, when the last data is written out, so its result counts as
    // well. The note is given only if none was given before.
    if (csv.is_open() && !csv.close() && !csv_failed) {
        s.note("--csv: " + csv.error());
        csv_failed = true;
    }

    const std::uint64_t failed_count = sent - answered;
    // front() is valid because the parser requires at least one register. "summary" tells this
    // object from those of the single reads.
    json summary = {{"command", "watch"}, {"summary", true},      {"result", status},      {"cmd", codes.front()},
                    {"sent", sent},       {"answered", answered}, {"failed", failed_count}};
    if (several) {
        // Follows the registers as listed. One that was not read yet when the watch ended appears
        // with zeros.
        json regs = json::array();
        for (std::uint8_t code : codes)
            regs.push_back({{"cmd", code},
                            {"register", label(code)},
                            {"sent", per_register[code].sent},
                            {"answered", per_register[code].answered}});
        summary["registers"] = regs;
    }
    // JSON keys are strings, so the codes are converted. The object is present even without
    // failures, then empty. In the text, two failures of code 3 and one of code 7 read "(code 3:
    // 2, code 7: 1)".
    json by_code = json::object();
    std::string text = "--- " + names + " on " + opt.port + " watch statistics ---\n" + std::to_string(sent) +
                       " sent, " + std::to_string(answered) + " answered, " + std::to_string(failed_count) + " failed";
    if (!failures.empty()) {
        text += " (";
        bool first = true;
        for (auto [code, n] : failures) {
            by_code[std::to_string(code)] = n;
            text += (first ? "" : ", ") + std::string("code ") + std::to_string(code) + ": " + std::to_string(n);
            first = false;
        }
        text += ")";
    }
    summary["failures"] = by_code;
    if (several)
        for (std::uint8_t code : codes)
            text += "\n" + label(code) + ": " + std::to_string(per_register[code].sent) + " sent, " +
                    std::to_string(per_register[code].answered) + " answered";
    // With no answered read there is nothing to take a minimum or median of, so both forms leave
    // the latency out.
    if (!latencies.empty()) {
        const auto [lo, hi] = std::minmax_element(latencies.begin(), latencies.end());
        const double med = median_of(latencies);
        summary["latency_ms"] = {{"min", *lo}, {"median", med}, {"max", *hi}};
        text += "\nlatency min/median/max = " + ms_text(*lo) + "/" + ms_text(med) + "/" + ms_text(*hi) + " ms";
    }
    if (!s.result(summary, text))
        return {exit_io_error};
    // A lost device comes before the other results: it decides the status even if reads or the CSV
    // file failed too.
    if (gone)
        return {s.device_gone()};
    // A CSV failure sets the status only when every read was answered; otherwise the code of the
    // last failed read is returned.
    if (csv_failed && status == exit_ok)
        return {exit_cannot_create};
    return {status};
}

command_finish declare_watch(CLI::App& app)
{
    struct values {
        std::vector<std::string> registers;
        std::string interval, count, csv;
    };
    auto v = std::make_shared<values>();
    app.add_option("REG", v->registers, "registers: command addresses (0x00 to 0xFF) or names from the map")
        ->required();
    app.add_option("--interval", v->interval, "ms from one round's start to the next's (default 1000)");
    app.add_option("--count", v->count, "stop after N rounds of reads (default: until Ctrl-C)");
    app.add_option("--csv", v->csv, "every read also to FILE as CSV (as the window's Export CSV)")->type_name("FILE");
    return [v] {
        watch_request w;
        // Numbers are checked here; names wait for the map, once the supply is known.
        for (const std::string& r : v->registers)
            if (!r.empty() && r[0] >= '0' && r[0] <= '9')
                command_address(r);
        // The texts are passed on as written. The address check above is called only for the
        // exception it may throw; watch() converts them again, together with the names.
        w.registers = v->registers;
        // An empty string means the option was not given, which keeps the default of 1000. The
        // upper limit, 86,400,000 ms, is one day.
        if (!v->interval.empty())
            w.interval_ms = value_for("interval", v->interval, 86'400'000);
        // The lower limit of 1 refuses a count of zero; leaving the option out is the way to ask
        // for no limit.
        if (!v->count.empty())
            w.count = value_for("count", v->count, 0xFFFFFFFF, 1);
        w.csv = v->csv;
        return ready([w](cli_session& s) { return watch(s, w); });
    };
}

command_finish declare_run(CLI::App& app)
{
    auto file = std::make_shared<std::string>();
    app.add_option("FILE", *file, "the script")->required();
    return [file] {
        // The path is copied into the action, so it no longer depends on the string the parser
        // filled. The status run_script() returns becomes that of the command.
        return ready_without_port([f = *file](cli_session& s) -> command_outcome { return {s.run_script(f)}; });
    };
}

}  // namespace

const std::vector<command_definition>& command_definitions()
{
    // Built on the first call and kept until the program ends, so references into it stay valid.
    // The words form the path of a command: "modes" is a command by itself and also the first word
    // of "modes set". The lambdas for eeprom read and write only supply the flag that
    // declare_eeprom() needs beyond the usual signature.
    static const std::vector<command_definition> all = {
        {{"ports"}, "List the system's serial devices, with descriptions where known", false, declare_ports},
        {{"scan"}, "Try COM1 ... COM15 and the adapters found for a supply, as Auto Detect does", false, declare_scan},
        {{"identify"}, "Firmware revision, model, serial number and checksum kind", true, declare_identify},
        {{"read"}, "Read the word at a command address", true, declare_read},
        {{"write"}, "Write a word to a command address", true, declare_write},
        {{"eeprom", "read"},
         "Read the EEPROM word (or --byte) at ADDR",
         true,
         [](CLI::App& app) { return declare_eeprom(app, true); }},
        {{"eeprom", "write"},
         "Write the EEPROM word (or --byte) at ADDR",
         true,
         [](CLI::App& app) { return declare_eeprom(app, false); }},
        {{"eeprom", "snapshot"}, "Read every EEPROM word (or --range A-B) into a snapshot file", false,
         declare_eeprom_snapshot},
        {{"eeprom", "diff"}, "Compare two snapshots, or a snapshot and the supply (live)", false, declare_eeprom_diff},
        {{"eeprom", "restore"}, "Put a snapshot back: a dry run unless --write, with guards, undo file and verification",
         false, declare_eeprom_restore},
        {{"block", "read"}, "Read LENGTH bytes from a command address", true, declare_block_read},
        {{"block", "write"}, "Write a text or bytes to a command address", true, declare_block_write},
        {{"modes"}, "The host's modes and the supply's mode word (command 0x00)", true, declare_modes},
        {{"modes", "set"},
         "--bus-timers switches the supply (read-modify-write of 0x00) and then the host; "
         "--checksums is the host's alone",
         true,
         declare_modes_set},
        {{"watch"}, "Read words again and again; a summary at the end or on Ctrl-C", true, declare_watch},
        {{"run"}, "Run a script: one command a line, each optionally followed by 'expect VALUE'", false, declare_run},
    };
    return all;
}

const std::vector<command_group>& command_groups()
{
    // Help for first words that are not commands by themselves. "modes" is not listed because its
    // entry in command_definitions() already has a text; a new command with a new first word of
    // this kind needs a line here.
    static const std::vector<command_group> all = {
        {"eeprom", "EEPROM access through commands 0xA0 and 0xA1"},
        {"block", "Block (string) commands"},
    };
    return all;
}
