// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Sim_options.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <CLI/CLI.hpp>

#include "sim/Eeprom_file.h"
#include "sim/Waveform.h"
#include "trace/Register_map.h"

namespace {

// Turns ovax-sim's arguments into a sim_settings by way of one table of options. sim_options
// builds the table, whose entries hold names, help and a function that checks a value and writes
// it into the settings; number, parse_number and text_value do the common checks.
// parse_sim_command_line registers the entries with CLI11, runs the parser and then refuses a
// replay combined with supply or fault options. A bad value travels as std::invalid_argument from
// an entry to parse_sim_command_line, which turns it into a message on err and an exit status.
std::optional<unsigned long> parse_number(std::string_view text)
{
    int base = 10;
    // With more than two characters required, a bare 0x stays decimal: from_chars stops at the x
    // and the check below refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // The whole text has to be used up: 12ab stops at the a, -1 fails because an unsigned
    // conversion takes no minus sign, and a number too large for unsigned long sets ec.
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size())
        return std::nullopt;
    return v;
}

// The value of a number option, 0 to max.
auto number(const char* option, unsigned long max)
{
    // The checker keeps just the pointer to option, so the name must outlive it; the entries below
    // pass literals. With a max of 0xFF, 0x12 gives 18 and 256 is refused with the name and range
    // in the message.
    return [option, max](const std::string& value) {
        auto v = parse_number(value);
        if (!v || *v > max)
            throw std::invalid_argument("invalid value '" + value + "' for --" + option + " (0 to " +
                                        std::to_string(max) + ")");
        return *v;
    };
}

// Refuses a long text instead of letting put_text cut it off: the limits of 7 and 8 are the widths
// that the simulated supply's identification pads to. The length is counted in bytes.
std::string text_value(const char* option, const std::string& value, std::size_t max)
{
    if (value.size() > max)
        throw std::invalid_argument(std::string("--") + option + " takes at most " + std::to_string(max) +
                                    " characters");
    return value;
}

}  // namespace

// Built on the first call and kept until the program ends, so references to its entries stay
// valid; the parser's callbacks rely on that.
const std::vector<sim_option>& sim_options()
{
    static const std::vector<sim_option> all = {
        {"-m,--mode", "MODE", "timed (bus-timered, the default) or untimed", "Supply", true,
         [](sim_settings& s, const std::string& v) {
             if (v != "timed" && v != "untimed")
                 throw std::invalid_argument("invalid mode '" + v + "' (timed or untimed)");
             s.supply.bus_timered = v == "timed";
         }},
        {"-a,--address", "BYTE", "bus address (default 0x12); frames to others go unanswered", "Supply", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.address = static_cast<std::uint8_t>(number("address", 0xFF)(v));
         }},
        {"--model", "TEXT",
         "model text, up to 7 characters (default OV-1200); a model beginning with U uses the additive "
         "checksum, any other CRC-8",
         "Supply", true, [](sim_settings& s, const std::string& v) { s.supply.model = text_value("model", v, 7); }},
        {"--serial", "TEXT", "serial-number text, up to 8 characters (default SIM00001)", "Supply", true,
         [](sim_settings& s, const std::string& v) { s.supply.serial = text_value("serial", v, 8); }},
        {"--firmware", "WORD",
         "firmware revision word (default 0x0105, or 0x3135 for a model beginning with U: revision 05.01 in "
         "two ASCII digits)",
         "Supply", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.firmware = static_cast<std::uint16_t>(number("firmware", 0xFFFF)(v));
         }},
        {"--eeprom", "FILE",
         "EEPROM contents: hexadecimal words (0x optional) in address order from 0, separated by blanks, "
         "commas or new lines; # starts a comment; at most 256; the rest stay 0xFFFF",
         "Supply", true,
         [](sim_settings& s, const std::string& v) {
             // The parser below catches std::invalid_argument but no plain std::runtime_error, so
             // a file error has to change type here to end as a usage message.
             try {
                 s.supply.eeprom = load_eeprom_file(v);
             } catch (const std::runtime_error& e) {
                 throw std::invalid_argument(e.what());
             }
         }},
        // Registers that move, for watches, and registers seeded from a map.
        {"--wave", "CMD=SHAPE:VALUES[,...]",
         "the word at CMD follows a waveform over time, whatever is written to it; several separated by "
         "commas. Values are raw words (negative: two's complement): constant:VALUE, "
         "ramp:LOW:HIGH:PERIOD_MS (LOW to HIGH, again and again), sine:MIDDLE:AMPLITUDE:PERIOD_MS, "
         "noise:MIDDLE:AMPLITUDE (uniform), step:LOW:HIGH:PERIOD_MS (LOW then HIGH, half a period each); "
         "e.g. --wave 0x21=sine:12000:500:2000,0x22=ramp:0:100:1000",
         "Supply", true,
         [](sim_settings& s, const std::string& v) {
             std::string_view rest = v;
             // Commas part the waves and colons the values of one. In
             // 0x21=constant:5,0x22=constant:7 the first comma is at 15, so the first 15
             // characters are parsed and 16 removed. Without a further comma substr takes the rest
             // and the loop ends.
             for (;;) {
                 const auto comma = rest.find(',');
                 std::string error;
                 const auto w = parse_wave_option(rest.substr(0, comma), error);
                 if (!w)
                     throw std::invalid_argument(error);
                 s.supply.waves[w->command] = w->wave;
                 if (comma == std::string_view::npos)
                     break;
                 rest.remove_prefix(comma + 1);
             }
         }},
        {"--map", "FILE", "start with the registers of a register map (YAML) holding their default words", "Supply",
         true,
         [](sim_settings& s, const std::string& v) {
             const map_load m = load_register_map(v);
             if (!m.ok())
                 throw std::invalid_argument(m.errors.front().text());
             // A register without a default gets no word here; the simulated supply reads an
             // ordinary one as 0 until it is written, unless a wave covers it.
             for (const word_register& r : m.map.registers)
                 if (r.default_value)
                     s.supply.words[r.code] = *r.default_value;
         }},
        {"--replay", "CAPTURE",
         "play a capture (brontel-cli --capture, or the window's) again: each request gets the reply recorded "
         "for the same bytes, the n-th time it comes the n-th reply recorded for it, starting over with the "
         "first when they run out; a request the capture does not hold gets no answer and one line on "
         "standard error naming its bytes. Not with the supply options or faults.",
         "Supply", false,
         [](sim_settings& s, const std::string& v) {
             // An empty replay means that none was asked for, so an empty value would otherwise be
             // dropped without a word.
             if (v.empty())
                 throw std::invalid_argument("--replay needs a capture file");
             s.replay = v;
         }},
        {"--link", "PATH", "also make a symbolic link PATH to the device (removed on exit); PATH must not exist yet",
         "Line", false,
         [](sim_settings& s, const std::string& v) {
             if (v.empty())
                 throw std::invalid_argument("--link needs a path");
             s.line.link = v;
         }},
        {"--line-rate", "BAUD",
         "give every byte its time on an 8N1 line of BAUD bits per second in both directions (9600: about "
         "1.04 ms a byte; 0, the default: bytes pass as fast as they come)",
         "Line", false,
         [](sim_settings& s, const std::string& v) {
             s.line.line_rate = static_cast<long>(number("line-rate", 4'000'000)(v));
         }},
        {"--trace", "",
         "print every byte in and out, one a line, with the time in ms since the start, in the tool's "
         "monitor notation (12.345 ms  Host: <0x13>)",
         "Line", false, [](sim_settings& s, const std::string&) { s.trace = true; }},
        {"--silent", "", "hear nothing, answer nothing", "Faults", true,
         [](sim_settings& s, const std::string&) { s.supply.faults.silent = true; }},
        {"--wrong-ack", "N",
         "wrong answer at frame offset N (an acknowledge: the frame is refused; in a read's data: a corrupted "
         "byte)",
         "Faults", true,
         [](sim_settings& s, const std::string& v) {
             // The supply takes a negative offset as no fault, so a given value, from 0 up, turns
             // it on.
             s.supply.faults.wrong_ack_at = static_cast<int>(number("wrong-ack", 0xFFFF)(v));
         }},
        {"--wrong-checksum", "", "wrong checksum byte in every word read", "Faults", true,
         [](sim_settings& s, const std::string&) { s.supply.faults.wrong_checksum = true; }},
        {"--chatter", "", "answer sync bytes with 0xF0 0x3C, never ending in 0xF0", "Faults", true,
         [](sim_settings& s, const std::string&) { s.supply.faults.chatter = true; }},
        {"--extra-bytes", "N", "send N bytes 0xEE after every frame", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.faults.extra_bytes = static_cast<int>(number("extra-bytes", 255)(v));
         }},
        {"--hang-up-after", "N", "close the device once N bytes have arrived, then exit", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.faults.hang_up_after = number("hang-up-after", 1'000'000'000)(v);
             // 0 means no hang-up to the supply, so it is refused rather than quietly leaving the
             // fault off.
             if (s.supply.faults.hang_up_after == 0)
                 throw std::invalid_argument("--hang-up-after needs at least 1 byte");
         }},
        {"--delay", "MS", "answer every byte MS milliseconds late", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             // The product is formed in sim_time's 64 bits: the largest delay, 60000 ms, becomes
             // 60000000 microseconds.
             s.supply.faults.delay = static_cast<sim_time>(number("delay", 60'000)(v)) * sim_ms;
         }},
        {"--stop-write-at", "N", "answer 0xFF at offset N of a bus-timered write (stop early)", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             // Offsets count from the start of the frame: 0 is the address, 1 the command, 2 the
             // first data byte.
             s.supply.faults.stop_write_at = static_cast<int>(number("stop-write-at", 0xFFFF)(v));
         }},
        {"--eeprom-drop-write", "ADDR",
         "acknowledge EEPROM writes to ADDR as usual but keep the old word (a write that never took)", "Faults",
         true,
         [](sim_settings& s, const std::string& v) {
             s.supply.faults.eeprom_drop_write = static_cast<int>(number("eeprom-drop-write", 0xFF)(v));
         }},
        {"--eeprom-corrupt-write", "ADDR",
         "acknowledge EEPROM writes to ADDR as usual but store the word with its low byte inverted", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.faults.eeprom_corrupt_write = static_cast<int>(number("eeprom-corrupt-write", 0xFF)(v));
         }},
        {"--eeprom-refuse-write", "ADDR",
         "refuse EEPROM writes to ADDR: a wrong acknowledge to the command byte, nothing stored", "Faults", true,
         [](sim_settings& s, const std::string& v) {
             s.supply.faults.eeprom_refuse_write = static_cast<int>(number("eeprom-refuse-write", 0xFF)(v));
         }},
    };
    return all;
}

std::variant<sim_settings, int> parse_sim_command_line(const std::vector<std::string>& args, std::ostream& out,
                                                       std::ostream& err)
{
    CLI::App app("A simulated OVAX power supply on a pseudo-terminal. Prints the device's path as the first line "
                 "of standard output, then answers whatever opens it as a supply on a 9600-baud serial line would, "
                 "until interrupted (Ctrl-C or SIGTERM).",
                 "ovax-sim");
    app.footer("Numbers may be decimal or hexadecimal with 0x. Faults may be combined with each other.\n"
               "Exit status: 0 when stopped by a signal or after a hang-up, 1 when the device cannot be made, "
               "2 for a bad option, EEPROM file, capture or link.");
    sim_settings s;
    for (const sim_option& o : sim_options()) {
        // s and the table's entry are held by reference; both outlive the parse call that runs
        // this.
        auto apply = [&s, &o](const std::string& value) {
            // rfind finds the long name behind a short one: -m,--mode gives mode. Keeping it lets
            // the replay check below name the option in its message.
            if (o.shapes_supply)
                s.model_option = o.names.substr(o.names.rfind("--") + 2);
            o.apply(s, value);
        };
        CLI::Option* opt;
        // A switch has no value to hand on, so apply gets an empty string, which the switch
        // entries ignore.
        if (o.value.empty())
            opt = app.add_flag_callback(
                o.names, [apply] { apply({}); }, o.help);
        else
            opt = app.add_option_function<std::string>(o.names, apply, o.help)->type_name(o.value);
        opt->group(o.section);
    }
    // CLI11's parse takes a vector in reverse order and consumes it from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
        // Checked after the parse, so the order of the options does not matter; the Line options
        // leave model_option empty and go with a replay.
        if (!s.replay.empty() && !s.model_option.empty())
            throw std::invalid_argument("--" + s.model_option +
                                        " cannot be used with --replay: the capture says what the supply does");
    } catch (const CLI::Success& e) {
        // Thrown for --help. Success derives from ParseError, so its handler has to stand first or
        // help would end as a usage error; exit prints the help to out and returns 0.
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        err << "ovax-sim: " << e.what() << "\nTry 'ovax-sim --help' for more information.\n";
        return sim_exit_usage;
    } catch (const std::invalid_argument& e) {
        err << "ovax-sim: " << e.what() << "\nTry 'ovax-sim --help' for more information.\n";
        return sim_exit_usage;
    }
    // Reached only when parsing and the replay check have passed, so half-filled settings do not
    // get out.
    return s;
}
