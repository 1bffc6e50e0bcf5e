// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Spy.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/Command_line.h"
#include "port/Ovax_ser_com.h"
#include "trace/Capture_file.h"
#include "trace/Exchange_decode.h"
#include "trace/Link_health.h"
#include "trace/Monitor_text.h"

#ifndef _WIN32
#include "spy/Link_spy.h"
#endif

namespace {

// The options before "spy" that take a value, so that the word after them is not taken
// for the command.
bool takes_value(const std::string& a)
{
    // A value-taking option left out here would have its value read as the command: in "-p COM3
    // spy", COM3 would be the first word without a dash. Flags such as --json must stay out, or
    // the word after them would be skipped.
    return a == "-p" || a == "--port" || a == "-a" || a == "--address" || a == "--bus-timers" || a == "--checksums" ||
           a == "--capture" || a == "--device-folder";
}

#ifndef _WIN32
// "12:00:01.234", local time.
std::string clock_text(std::int64_t us)
{
    const std::time_t s = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    // localtime_r fills the caller's own structure, where localtime would use a buffer shared by
    // the whole process.
    localtime_r(&s, &tm);
    char text[32];
    // The remainder keeps only the milliseconds within the second: 1234567 us is 1 s and 1234 ms,
    // which prints as 01.234 in the seconds field.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((us / 1000) % 1000));
    return text;
}

// One line that says what the exchange was, before its bytes in the monitor's notation.
std::string summary_line(const exchange_record& r)
{
    const decoded_exchange d = decode(r);
    std::string s = clock_text(r.start_us) + "  " + d.operation;
    if (d.has_command)
        s += " " + hex_byte(d.command);
    if (!d.value.empty())
        s += ": " + d.value;
    // An undecoded exchange shows the reason it was not decoded in the place of a result.
    s += "  " + (r.op == exchange_op::undecoded ? std::string(undecoded_reason_text(r.reason)) : d.result_text);
    if (d.checksum.kind != checksum_kind::none)
        s += "  " + checksum_text(d.checksum);
    if (d.latency_us)
        s += "  latency " + format_ms(*d.latency_us, 3) + " ms";
    return s;
}
#endif

}  // namespace

bool is_spy_command(const std::vector<std::string>& args)
{
    // Finds the first word that is neither an option nor an option's value. "--capture spy" alone
    // is therefore not the spy command, since spy is the file name there.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument counts as a word and answers false; testing for it first also keeps
        // a[0] from being read on an empty string.
        if (a.empty() || a[0] != '-')
            return a == "spy";
        // "--port=COM3" carries its value with it, so the next word is not skipped. An option at
        // the very end just moves i past the last argument and ends the loop.
        if (takes_value(a) && a.find('=') == std::string::npos)
            ++i;
    }
    return false;
}

int run_spy(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const cli_environment& env)
{
    CLI::App app("Watches a link that another program drives, decoded as the tool's own traffic.", "brontel-cli");
    std::string port, capture, device_folder, link;
    std::vector<std::string> taps;
    bool as_json = false, quiet = false, force = false;
    app.add_option("-p,--port", port, "the real port, to the supply (else $BRONTEL_PORT)");
    app.add_flag("--json", as_json, "records as JSON Lines on standard output (the capture format's lines)");
    app.add_option("--capture", capture, "every exchange to FILE in the capture format")->type_name("FILE");
    app.add_flag("--force", force, "let --capture replace a file, and --link replace a link that is there");
    app.add_flag("-q,--quiet", quiet, "one line per exchange, without its bytes");
    // The empty group keeps this option out of the help text.
    app.add_option("--device-folder", device_folder, "folder in which COMn names are looked up")->group("");
    auto* spy =
        app.add_subcommand("spy", "Pass-through: --port REAL --link NAME; tap: --tap HOST_SIDE --tap SUPPLY_SIDE");
    // Bound to the same variable as the option of the main app, so --port may stand before or
    // after the word spy. The shared flags and --capture below work the same way.
    spy->add_option("-p,--port", port, "the real port, to the supply");
    spy->add_option("--link", link, "make NAME a link to the pseudo-terminal the client opens")->type_name("NAME");
    spy->add_option("--tap", taps, "a receive-only port of a tap cable: first the host's side, then the supply's")
        ->type_name("PORT");
    spy->add_flag("--json", as_json, "records as JSON Lines (the capture format's lines), events as objects");
    spy->add_flag("-q,--quiet", quiet, "one line per exchange, without its bytes");
    spy->add_flag("--force", force, "let --capture replace a file, and --link replace a symbolic link");
    spy->add_option("--capture", capture, "every exchange to FILE in the capture format")->type_name("FILE");
    spy->footer("Ctrl-C stops the spy and prints the link's health. Exit status: 0 when stopped, 64 for a bad "
                "command line or link, 69 when a port cannot be opened or vanishes, 73 when the capture cannot "
                "be written.");
    app.footer(spy->get_footer());

    // The parser expects a program name in the first place. The other pointers refer into args,
    // which outlives the parse.
    std::vector<const char*> argv = {"brontel-cli"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        // The environment's port is taken only without --tap; otherwise a set BRONTEL_PORT would
        // make the next test refuse every tap.
        if (port.empty() && taps.empty())
            port = env.port;
        if (!taps.empty() && (taps.size() != 2 || !link.empty() || !port.empty()))
            throw CLI::ValidationError("spy", "a tap takes exactly two --tap ports and no --port or --link");
        if (taps.empty() && (port.empty() || link.empty()))
            throw CLI::ValidationError("spy", "needs --port REAL and --link NAME, or --tap twice");
    } catch (const CLI::Success& e) {
        // CLI11 ends --help by throwing Success, which derives from ParseError, so it has to be
        // caught before the general handler.
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        err << "brontel-cli: " << e.what() << "\nRun 'brontel-cli spy --help' for more information.\n";
        return exit_usage;
    }

#ifdef _WIN32
    err << "brontel-cli: spy needs pseudo-terminals, which this system does not have\n";
    return exit_unavailable;
#else
    // Once the spy runs, both callbacks and this function hold this lock while they touch the
    // health, the capture, the flags or standard output, which also keeps the lines of two reports
    // from mixing.
    std::mutex lock;
    link_health health;
    capture_writer file;
    std::vector<exchange_record> pending;
    bool capture_failed = false;
    bool gone = false;

    auto on_record = [&](exchange_record r) {
        std::lock_guard g(lock);
        // Counted before anything is written, so the final summary includes exchanges that the
        // capture missed.
        health.add(r);
        if (!capture.empty() && !file.is_open() && !capture_failed)
            pending.push_back(r);  // the header needs the spy's ports first
        else if (file.is_open() && !file.append(r) && !capture_failed) {
            // Said once only: capture_failed suppresses the message for later records, while the
            // display goes on.
            err << "brontel-cli: --capture: " << file.error() << '\n';
            capture_failed = true;
        }
        if (as_json) {
            out << capture_record_line(r) << '\n';
        } else {
            out << summary_line(r) << '\n';
            if (!quiet)
                out << monitor_text(r.bytes, layout_for(r.bus_timers));
        }
        out.flush();
    };
    auto on_event = [&](const spy_event& e) {
        std::lock_guard g(lock);
        // Remembered for the exit status, which is chosen after the summary.
        if (e.kind == spy_event_kind::device_gone)
            gone = true;
        // Indexed by the numeric value of spy_event_kind, so the names must keep the enumeration's
        // order, and a new kind needs its entry here.
        static constexpr const char* kinds[] = {"line_settings", "not_passed", "device_gone", "error", "notice"};
        if (as_json) {
            nlohmann::ordered_json j = {
                {"event", kinds[static_cast<int>(e.kind)]}, {"time_us", e.time_us}, {"text", e.text}};
            out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            out << clock_text(e.time_us) << "  -- " << e.text << '\n';
        }
        out.flush();
    };

    // Declared after the state that the callbacks capture by reference, so it is destroyed before
    // that state.
    std::unique_ptr<link_spy> s;
    // Unset, each side is the kind of port its name asks for (a network port too).
    const port_factory make = device_folder.empty() ? port_factory() : ovax_ser_com::factory(device_folder);
    std::error_code ec;
    if (!capture.empty() && !force && std::filesystem::exists(capture, ec)) {
        // Before any port is taken.
        err << "brontel-cli: --capture: " << capture << " exists; give --force to replace it\n";
        return exit_usage;
    }
    try {
        spy_callbacks cb{on_record, on_event};
        if (taps.empty())
            s = link_spy::pass_through({port, link, force, make}, cb);
        else
            s = link_spy::tap({taps[0], taps[1], make}, cb);
    } catch (const spy_error& e) {
        err << "brontel-cli: spy: " << e.what() << '\n';
        // Only a port that fails gives exit_unavailable; the other causes count as a bad command
        // line.
        return e.why == spy_error::cause::port ? exit_unavailable : exit_usage;
    }
    if (!capture.empty()) {
        // Records may have come in since the spy was made. Holding the lock from the open to the
        // clearing of pending keeps a new record from getting into the file ahead of the waiting
        // ones.
        std::lock_guard g(lock);
        capture_header h;
        h.tool = capture_tool();
        h.spy = s->mode();
        h.port = s->supply_side();
        h.client_side = s->host_side();
        h.latency_timer_ms = s->latency_timer_ms();
        bool ok = file.open(capture, h, force ? existing_file::replace : existing_file::refuse);
        for (std::size_t i = 0; ok && i < pending.size(); ++i)
            ok = file.append(pending[i]);
        // Cleared after a failure too; with capture_failed set, on_record queues nothing more.
        pending.clear();
        if (!ok) {
            err << "brontel-cli: --capture: " << file.error() << '\n';
            capture_failed = true;
        }
    }
    {
        // The spy is already at work, so an exchange may be printed before this line; a reader of
        // the JSON should not count on "started" coming first.
        std::lock_guard g(lock);
        if (as_json) {
            nlohmann::ordered_json j = {{"event", "started"},
                                        {"mode", s->mode()},
                                        {"supply_side", s->supply_side()},
                                        {"host_side", s->host_side()},
                                        {"client_device", s->client_device()}};
            out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else if (taps.empty()) {
            out << "spy: pass-through " << s->supply_side() << " <-> " << s->host_side() << " (" << s->client_device()
                << "), Ctrl-C to stop\n";
        } else {
            out << "spy: tap, host side " << s->host_side() << ", supply side " << s->supply_side()
                << ", Ctrl-C to stop\n";
        }
        out.flush();
    }
    // Ends when the spy stops running by itself or when the stop flag is set, which is noticed
    // within about 20 ms. env.stop may be null, and then only the spy itself ends the loop.
    while (s->running() && !(env.stop && env.stop->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Called without the lock, because the callbacks take it: a stop that waits for a running
    // callback would never return if the lock were held here.
    s->stop();

    std::lock_guard g(lock);
    if (as_json) {
        nlohmann::ordered_json j = {{"summary", true},
                                    {"exchanges", health.exchanges()},
                                    {"failed", health.failed()},
                                    {"checksum_failures", health.checksum_failures()},
                                    {"recoveries", health.recoveries()},
                                    {"text", health.text()}};
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        out << "--- link health ---\n" << health.text() << '\n';
    }
    out.flush();
    // close stands before the test of capture_failed, so an open file is closed in either case and
    // only the second message is left out.
    if (file.is_open() && !file.close() && !capture_failed) {
        err << "brontel-cli: --capture: " << file.error() << '\n';
        capture_failed = true;
    }
    // A failed capture outranks a lost port: when both happen, the status is exit_cannot_create.
    if (capture_failed)
        return exit_cannot_create;
    return gone ? exit_unavailable : exit_ok;
#endif
}
