// ovax-sim: a simulated OVAX supply on a pseudo-terminal.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include "sim/Eeprom_file.h"
#include "sim/Pty_supply.h"
#include "sim/Replay_supply.h"
#include "trace/Capture_file.h"
#include "trace/Register_map.h"

namespace {

constexpr int exit_usage = 2;

const char* const usage_text = R"(Usage: ovax-sim [OPTION]...
A simulated OVAX power supply on a pseudo-terminal. Prints the device's path as the
first line of standard output, then answers whatever opens it as a supply on a
9600-baud serial line would, until interrupted (Ctrl-C or SIGTERM).

Supply:
  -m, --mode MODE          timed (bus-timered, the default) or untimed
  -a, --address BYTE       bus address (default 0x12); frames to others go unanswered
      --model TEXT         model text, up to 7 characters (default OV-1200); a model
                           beginning with U uses the additive checksum, any other CRC-8
      --serial TEXT        serial-number text, up to 8 characters (default SIM00001)
      --firmware WORD      firmware revision word (default 0x0105, or 0x3135 for a model
                           beginning with U: revision 05.01 in two ASCII digits)
      --eeprom FILE        EEPROM contents: hexadecimal words (0x optional) in address
                           order from 0, separated by blanks, commas or new lines;
                           # starts a comment; at most 256; the rest stay 0xFFFF
      --replay CAPTURE     play a capture (brontel-cli --capture, or the window's) again:
                           each request gets the reply recorded for the same bytes, the
                           n-th time it comes the n-th reply recorded for it, starting
                           over with the first when they run out; a request the capture
                           does not hold gets no answer and one line on standard error
                           naming its bytes. Not with the supply options or faults.

Registers that move (for watches):
      --wave CMD=SHAPE:VALUES
                           the word at CMD follows a waveform over time; repeatable.
                           Values are raw words (negative: two's complement):
                             constant:VALUE
                             ramp:LOW:HIGH:PERIOD_MS     LOW to HIGH, again and again
                             sine:MIDDLE:AMPLITUDE:PERIOD_MS
                             noise:MIDDLE:AMPLITUDE      uniform, MIDDLE +- AMPLITUDE
                             step:LOW:HIGH:PERIOD_MS     LOW then HIGH, half a period each
                           e.g. --wave 0x21=sine:12000:500:2000
      --map FILE           start with the registers of a register map (YAML) holding
                           their default words

Line:
      --link PATH          also make a symbolic link PATH to the device (removed on
                           exit); PATH must not exist yet
      --line-rate BAUD     give every byte its time on an 8N1 line of BAUD bits per
                           second in both directions (9600: about 1.04 ms a byte;
                           0, the default: bytes pass as fast as they come)
      --trace              print every byte in and out, one a line, with the time in
                           ms since the start, in the tool's monitor notation:
                               12.345 ms  Host: <0x13>
                               12.398 ms  PSU : [0x00]

Faults (each may be combined with the others):
      --silent             hear nothing, answer nothing
      --wrong-ack N        wrong answer at frame offset N (an acknowledge: the frame is
                           refused; in a read's data: a corrupted byte)
      --wrong-checksum     wrong checksum byte in every word read
      --chatter            answer sync bytes with 0xF0 0x3C, never ending in 0xF0
      --extra-bytes N      send N bytes 0xEE after every frame
      --hang-up-after N    close the device once N bytes have arrived, then exit
      --delay MS           answer every byte MS milliseconds late
      --stop-write-at N    answer 0xFF at offset N of a bus-timered write (stop early)

  -h, --help               show this help and exit

Numbers may be decimal or hexadecimal with 0x. Exit status: 0 when stopped by a signal
or after a hang-up, 1 when the device cannot be made, 2 for a bad option, EEPROM file,
capture or link.
)";

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "ovax-sim: %s\nTry 'ovax-sim --help' for more information.\n", message.c_str());
    std::exit(exit_usage);
}

std::optional<unsigned long> parse_number(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size())
        return std::nullopt;
    return v;
}

unsigned long number_option(const char* option, const char* value, unsigned long max)
{
    auto v = parse_number(value);
    if (!v || *v > max)
        usage_error(std::string("invalid value '") + value + "' for --" + option + " (0 to " + std::to_string(max) +
                    ")");
    return *v;
}

std::string text_option(const char* option, const char* value, std::size_t max)
{
    std::string s = value;
    if (s.size() > max)
        usage_error(std::string("--") + option + " takes at most " + std::to_string(max) + " characters");
    return s;
}

enum long_only {
    opt_model = 256,
    opt_serial,
    opt_firmware,
    opt_eeprom,
    opt_link,
    opt_line_rate,
    opt_trace,
    opt_silent,
    opt_wrong_ack,
    opt_wrong_checksum,
    opt_chatter,
    opt_extra_bytes,
    opt_hang_up_after,
    opt_delay,
    opt_stop_write_at,
    opt_replay,
    opt_wave,
    opt_map,
};

const option long_options[] = {
    {"mode", required_argument, nullptr, 'm'},
    {"address", required_argument, nullptr, 'a'},
    {"model", required_argument, nullptr, opt_model},
    {"serial", required_argument, nullptr, opt_serial},
    {"firmware", required_argument, nullptr, opt_firmware},
    {"eeprom", required_argument, nullptr, opt_eeprom},
    {"link", required_argument, nullptr, opt_link},
    {"line-rate", required_argument, nullptr, opt_line_rate},
    {"trace", no_argument, nullptr, opt_trace},
    {"silent", no_argument, nullptr, opt_silent},
    {"wrong-ack", required_argument, nullptr, opt_wrong_ack},
    {"wrong-checksum", no_argument, nullptr, opt_wrong_checksum},
    {"chatter", no_argument, nullptr, opt_chatter},
    {"extra-bytes", required_argument, nullptr, opt_extra_bytes},
    {"hang-up-after", required_argument, nullptr, opt_hang_up_after},
    {"delay", required_argument, nullptr, opt_delay},
    {"stop-write-at", required_argument, nullptr, opt_stop_write_at},
    {"replay", required_argument, nullptr, opt_replay},
    {"wave", required_argument, nullptr, opt_wave},
    {"map", required_argument, nullptr, opt_map},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

struct settings {
    supply_config supply;
    pty_supply_options line;
    bool trace = false;
    std::string replay;        // the capture to play, if any
    std::string model_option;  // the last supply or fault option given, if any
};

bool is_line_option(int c)
{
    return c == opt_link || c == opt_line_rate || c == opt_trace || c == opt_replay || c == 'h' || c == ':' ||
           c == '?';
}

// --wave and --map: registers that move, and registers seeded from a map's defaults.
void add_wave(supply_config& supply, const char* text)
{
    std::string error;
    const auto w = parse_wave_option(text, error);
    if (!w)
        usage_error(error);
    supply.waves[w->command] = w->wave;
}

void seed_from_map(supply_config& supply, const char* path)
{
    const map_load m = load_register_map(path);
    if (!m.ok())
        usage_error(m.errors.front().text());
    for (const word_register& r : m.map.registers)
        if (r.default_value)
            supply.words[r.code] = *r.default_value;
}

settings parse_command_line(int argc, char** argv)
{
    settings s;
    opterr = 0;  // our own messages, with the hint to --help
    int c;
    while ((c = getopt_long(argc, argv, ":m:a:h", long_options, nullptr)) != -1) {
        const char* name = nullptr;
        for (const option& o : long_options)
            if (o.name && o.val == c)
                name = o.name;
        if (name && !is_line_option(c))
            s.model_option = name;
        switch (c) {
        case 'm':
            if (std::strcmp(optarg, "timed") == 0)
                s.supply.bus_timered = true;
            else if (std::strcmp(optarg, "untimed") == 0)
                s.supply.bus_timered = false;
            else
                usage_error(std::string("invalid mode '") + optarg + "' (timed or untimed)");
            break;
        case 'a': s.supply.address = static_cast<std::uint8_t>(number_option(name, optarg, 0xFF)); break;
        case opt_model: s.supply.model = text_option(name, optarg, 7); break;
        case opt_serial: s.supply.serial = text_option(name, optarg, 8); break;
        case opt_firmware: s.supply.firmware = static_cast<std::uint16_t>(number_option(name, optarg, 0xFFFF)); break;
        case opt_eeprom:
            try {
                s.supply.eeprom = load_eeprom_file(optarg);
            } catch (const std::exception& e) {
                usage_error(e.what());
            }
            break;
        case opt_link:
            if (*optarg == '\0')
                usage_error("--link needs a path");
            s.line.link = optarg;
            break;
        case opt_line_rate: s.line.line_rate = static_cast<long>(number_option(name, optarg, 4'000'000)); break;
        case opt_trace: s.trace = true; break;
        case opt_replay:
            if (*optarg == '\0')
                usage_error("--replay needs a capture file");
            s.replay = optarg;
            break;
        case opt_wave: add_wave(s.supply, optarg); break;
        case opt_map: seed_from_map(s.supply, optarg); break;
        case opt_silent: s.supply.faults.silent = true; break;
        case opt_wrong_ack: s.supply.faults.wrong_ack_at = static_cast<int>(number_option(name, optarg, 0xFFFF)); break;
        case opt_wrong_checksum: s.supply.faults.wrong_checksum = true; break;
        case opt_chatter: s.supply.faults.chatter = true; break;
        case opt_extra_bytes: s.supply.faults.extra_bytes = static_cast<int>(number_option(name, optarg, 255)); break;
        case opt_hang_up_after:
            s.supply.faults.hang_up_after = number_option(name, optarg, 1'000'000'000);
            if (s.supply.faults.hang_up_after == 0)
                usage_error("--hang-up-after needs at least 1 byte");
            break;
        case opt_delay:
            s.supply.faults.delay = static_cast<sim_time>(number_option(name, optarg, 60'000)) * sim_ms;
            break;
        case opt_stop_write_at:
            s.supply.faults.stop_write_at = static_cast<int>(number_option(name, optarg, 0xFFFF));
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            std::exit(0);
        case ':': usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            if (optopt != 0)
                usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (!s.replay.empty() && !s.model_option.empty())
        usage_error("--" + s.model_option + " cannot be used with --replay: the capture says what the supply does");
    return s;
}

sim_bytes to_sim(const vbyte& v)
{
    return sim_bytes(v.begin(), v.end());
}

// The recorded exchanges, or exit 2 with the reader's message naming the bad line.
std::vector<replay_exchange> load_replay(const std::string& path)
{
    const capture_contents c = open_capture(path);
    if (!c.ok())
        usage_error(path + ": " + c.error);
    std::vector<replay_exchange> out;
    out.reserve(c.records.size());
    for (const exchange_record& r : c.records) {
        replay_exchange ex;
        ex.bus_timers = r.bus_timers;
        ex.stray = r.op == exchange_op::stray;
        ex.sent = to_sim(r.bytes.first);
        ex.answers = to_sim(r.bytes.second);
        ex.after = to_sim(r.bytes.third);
        ex.recovery_cycles = r.recovery_cycles;
        ex.recovery_bytes = r.recovery_bytes;
        out.push_back(std::move(ex));
    }
    return out;
}

std::string hex_bytes(const sim_bytes& bytes)
{
    std::string text;
    char hex[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        if (!text.empty())
            text += ' ';
        text += hex;
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    settings s = parse_command_line(argc, argv);

    // Signals are taken by sigwait below; the server thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (s.trace)
        s.line.trace = [](const trace_entry& e) {
            std::printf("%s\n", format_trace(e).c_str());
            std::fflush(stdout);
        };
    // The hang-up is reported to the waiting main thread like a signal.
    s.line.on_hang_up = [] { kill(getpid(), SIGUSR1); };

    std::unique_ptr<simulated_peer> peer;
    if (!s.replay.empty())
        peer = std::make_unique<replay_supply>(load_replay(s.replay), [](const sim_bytes& heard, std::size_t count) {
            std::string more;
            if (count > heard.size())
                more = " and " + std::to_string(count - heard.size()) + " bytes more";
            std::fprintf(stderr, "ovax-sim: not in the capture, left unanswered: %s%s\n", hex_bytes(heard).c_str(),
                         more.c_str());
        });
    else
        peer = std::make_unique<simulated_supply>(s.supply);

    try {
        pty_supply supply(std::move(peer), s.line);
        std::printf("%s\n", supply.slave_path().c_str());
        std::fflush(stdout);
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        if (sig == SIGUSR1)
            std::fprintf(stderr, "ovax-sim: hung up after %llu bytes\n",
                         static_cast<unsigned long long>(s.supply.faults.hang_up_after));
        supply.stop();
    } catch (const link_error& e) {
        std::fprintf(stderr, "ovax-sim: %s\n", e.what());
        return exit_usage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ovax-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
