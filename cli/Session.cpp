// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "cli/Values.h"
#include "port/Net_com.h"
#include "port/Ovax_ser_com.h"
#include "port/Port_open.h"
#include "port/Port_status_text.h"
#include "trace/Exchange_decode.h"
#include "trace/Monitor_text.h"
#include "trace/Session_header.h"
#include "trace/Words.h"

// Carries one command from the check of its capture file to the exit status. A command that needs
// the port has it opened first, and the ending helpers put the message on standard error and,
// under --json, an object on standard output. Exchange records reach the session through a
// subscription to the engine and wait in pending until the capture's header can be made, then go
// straight to the file. The flags for a failed capture, broken output and a written ending are
// never cleared once set, and the final status and closing object depend on them.
cli_session::cli_session(global_options options, std::ostream& o, std::ostream& e, const std::atomic<bool>* s)
    : opt(std::move(options)), out(o), err(e), stop(s)
{
    // The same factory for every name: a serial device, or a network port.
    engine.set_port_factory(
        any_port_factory(opt.device_folder.empty() ? ovax_ser_com::default_device_folder : opt.device_folder));
    if (opt.address)
        engine.address = *opt.address;
    bool timers = true, sums = true;
    // The engine's present modes are the defaults, so an option that was not given changes
    // nothing.
    engine.get_modes(timers, sums);
    timers = opt.bus_timers.value_or(timers);
    // Checksums go on only together with bus timers: with timers false, the second argument is
    // false whatever --checksums says.
    engine.apply_modes(timers, timers && opt.checksums.value_or(sums));
    // The callback uses this session's members. records_sub is the last member declared and so the
    // first destroyed, before the engine and the capture.
    if (opt.trace || !opt.capture.empty())
        records_sub = engine.subscribe_records([this](const exchange_record& r) { on_record(r); });
}

cli_session::~cli_session()
{
    // An ending by exception: what was captured is kept as far as it goes.
    if (capture.is_open())
        capture.close();
}

void cli_session::on_record(const exchange_record& r)
{
    // Tracing comes before the tests on the capture, so a capture that failed does not silence the
    // trace.
    if (opt.trace) {
        err << monitor_text(r.bytes, layout_for(r.bus_timers));
        err.flush();
    }
    if (opt.capture.empty() || capture_failed)
        return;
    if (!capture.is_open())
        pending.push_back(r);  // the header needs the supply's identification first
    else if (!capture.append(r)) {
        // Reported once: with capture_failed set, later records return before they get here, and
        // finish_capture passes the failure on.
        err << "brontel-cli: --capture: " << capture.error() << '\n';
        capture_failed = true;
    }
}

bool cli_session::start_capture()
{
    if (opt.capture.empty() || capture.is_open())
        return true;
    capture_header h = session_header(engine, "brontel-cli " BRONTEL_VERSION);
    if (h.port.empty())
        h.port = opt.port;
    // The map's name and text go into the header only at this point, which is why open_port loads
    // the map before it starts the capture.
    if (words) {
        h.map_name = words->name;
        h.map_text = words->text;
    }
    // The choice to replace or refuse is passed on again, because a file may have appeared since
    // check_capture_file looked.
    bool ok = capture.open(opt.capture, h, opt.force ? existing_file::replace : existing_file::refuse);
    // The waiting records are written in the order they came, and the first failure ends the loop.
    for (std::size_t i = 0; ok && i < pending.size(); ++i)
        ok = capture.append(pending[i]);
    // Cleared after a failure too; on_record adds nothing more once capture_failed is set.
    pending.clear();
    if (!ok) {
        err << "brontel-cli: --capture: " << capture.error() << '\n';
        capture_failed = true;
    }
    return ok;
}

bool cli_session::finish_capture()
{
    if (opt.capture.empty())
        return true;
    // A session that never connected has its exchanges still waiting.
    if (!capture_failed && !capture.is_open() && !pending.empty())
        start_capture();
    if (capture.is_open() && !capture.close()) {
        err << "brontel-cli: --capture: " << capture.error() << '\n';
        capture_failed = true;
    }
    // Returns the lasting flag, so a write that failed in the middle of the run counts here as
    // much as a close that fails now.
    return !capture_failed;
}

// Only looks and creates nothing, so the later open in start_capture can still fail and has its
// own report.
int cli_session::check_capture_file()
{
    if (opt.capture.empty())
        return exit_ok;
    namespace fs = std::filesystem;
    // With an error_code these calls do not throw; a question that cannot be answered counts as
    // no.
    std::error_code ec;
    const fs::path file(opt.capture);
    if (!opt.force && fs::exists(file, ec)) {
        err << "brontel-cli: --capture: " << opt.capture << " exists; give --force to replace it\n";
        return exit_usage;
    }
    // Whether the file can be made, before anything goes on the line.
    std::string why;
    if (fs::is_directory(file, ec)) {
        why = "is a directory";
    } else {
        // A bare file name has no parent path, so the current folder is the one to check.
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        // A new file needs write and search permission on its folder, and a file to be replaced
        // must also be writable itself. On Windows only the folder's existence is tested.
        if (!fs::is_directory(folder, ec))
            why = "no such folder: " + folder.string();
#ifndef _WIN32
        else if (::access(folder.c_str(), W_OK | X_OK) != 0)
            why = std::strerror(errno);
        else if (fs::exists(file, ec) && ::access(file.c_str(), W_OK) != 0)
            why = std::strerror(errno);
#endif
    }
    if (why.empty())
        return exit_ok;
    const std::string message = "--capture: cannot create " + opt.capture + ": " + why;
    err << "brontel-cli: " << message << '\n';
    write_json({{"command", command_name}, {"result", exit_cannot_create}, {"error", message}});
    capture_failed = true;
    return exit_cannot_create;
}

void cli_session::write_json(json j)
{
    if (!opt.json || output_broken)
        return;
    if (line > 0)
        j["line"] = line;
    // Tells execute that this ending has its object, so it does not add a second one.
    error_written = true;
    // An indent of -1 keeps the object on one line, as JSON Lines needs. The replace handler
    // substitutes bytes that are not valid UTF-8, which a file name may hold, where the default
    // handler would throw.
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out.flush();
    if (!out)
        output_broken = true;
}

bool cli_session::result(json j, const std::string& text, bool confirmation)
{
    if (output_broken)
        return false;
    // Cleared so that the value read after the flush belongs to this write. If it is still 0 then,
    // the message goes out without a reason.
    errno = 0;
    if (opt.json) {
        if (line > 0)
            j["line"] = line;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else if (!(confirmation && opt.quiet)) {
        out << text << '\n';
    }
    // Flushed for each result, so that a closed pipe shows at this result and not at some later
    // one.
    out.flush();
    if (out)
        return true;
    // As a filter on a closed pipe: the first result that cannot be written ends the run.
    const int e = errno;
    output_broken = true;
    err << "brontel-cli: cannot write standard output" << (e ? std::string(": ") + std::strerror(e) : "") << '\n';
    return false;
}

void cli_session::note(const std::string& text)
{
    if (!opt.quiet)
        err << "brontel-cli: " << where << text << '\n';
}

int cli_session::failed(int code, const std::string& detail, json extra)
{
    std::string message = result_code_sentence(code);
    if (!detail.empty())
        message = detail + ": " + message;
    err << "brontel-cli: " << where << command_name << ": error " << code << " (" << result_code_name(code)
        << "): " << message << '\n';
    json j = {{"command", command_name}, {"result", code}, {"error", message}};
    // update overwrites keys that are already there, so a key in extra wins over the three set
    // above.
    j.update(extra);
    write_json(std::move(j));
    return code;
}

int cli_session::device_gone()
{
    const std::string message = device_gone_text(opt.port);
    err << "brontel-cli: " << where << command_name << ": error " << int{err_no_port} << " ("
        << result_code_name(err_no_port) << "): " << message << '\n';
    write_json({{"command", command_name}, {"result", int{err_no_port}}, {"error", message}});
    return err_no_port;
}

int cli_session::ended(int status, const std::string& message, json extra)
{
    err << "brontel-cli: " << where << message << '\n';
    json j = {{"command", command_name}, {"result", status}, {"error", message}};
    j.update(extra);
    write_json(std::move(j));
    return status;
}

int cli_session::execute(const prepared_command& c)
{
    // Set before the check of the capture file, whose JSON object names the command.
    command_name = c.name;
    int status = check_capture_file();
    if (status == exit_ok)
        status = perform(c).status;
    // finish_capture stands first in the condition so that it runs after a failed command too; its
    // own failure counts only if the command succeeded.
    if (!finish_capture() && status == exit_ok)
        status = exit_cannot_create;
    // Broken output outranks the other statuses, an engine code included.
    if (output_broken)
        status = exit_io_error;
    // One object for every ending under --json.
    if (status != exit_ok && !error_written)
        write_json({{"command", command_name}, {"result", status}});
    return status;
}

int cli_session::open_port()
{
    // In a script only the first command that needs the port connects; the later ones return here.
    if (engine.is_open())
        return exit_ok;
    if (opt.port.empty())
        return ended(exit_usage, "no port: give --port NAME or set BRONTEL_PORT");
    try {
        engine.connect(opt.port);
    } catch (const ovax_com_except&) {
        // Opens the file even with no exchange waiting, which finish_capture would not do. A
        // failure is remembered in capture_failed, while the lost device still decides the status.
        start_capture();
        return device_gone();
    }
    const connect_outcome& how = engine.last_connect();
    if (how.state == connect_state::gone) {
        start_capture();
        return device_gone();
    }
    if (!how.port_open())
        return ended(exit_unavailable,
                     "cannot open " + device_open_failure_text(opt.port, how.why, device_path(opt.port)));
    // The engine's port becomes the kind each name asks for: look at the serial one behind.
    if (const auto* serial = serial_port_of(engine.attached_port()); serial && serial->took_stale_lock())
        note(stale_lock_text(opt.port));
    // Written directly and not through note, so --quiet does not hide it.
    if (const auto rtt = network_round_trip(engine.attached_port()); rtt && *rtt >= ovax_net_com::slow_round_trip)
        err << "brontel-cli: " << opt.port << ": " << round_trip_text(*rtt) << '\n';
    if (int s = load_map(how.identified()); s != exit_ok)
        return s;
    if (!start_capture())
        return exit_cannot_create;
    // An identification that came back short is no answer, as a silent supply's.
    return how.identified() ? exit_ok : failed(how.code, no_answer_text(opt.port));
}

int cli_session::load_map(bool identified)
{
    if (!opt.map.empty()) {
        map_load m = find_named_map(opt.map);
        for (const map_error& e : m.errors)
            err << "brontel-cli: --map: " << e.text() << '\n';
        // A failed load must bring at least one error, since front() on an empty list is
        // undefined.
        if (m.failed) {
            error_written = true;
            write_json({{"command", command_name}, {"result", exit_no_input}, {"error", m.errors.front().text()}});
            return exit_no_input;
        }
        words = std::make_shared<const register_map>(std::move(m.map));
    } else if (identified) {
        // The identification as it came: asking the engine for the texts could send a request.
        const supply_identity id = engine.identity();
        if (id.complete()) {
            const vbyte bytes = id.model_bytes();
            if (auto m = find_map_for(up_to_zero(std::string(bytes.begin(), bytes.end())), *id.firmware))
                words = std::make_shared<const register_map>(std::move(*m));
        }
    }
    // A supply that no map fits is not an error: words stays null and the session goes on.
    return exit_ok;
}

void cli_session::stop_listening()
{
    records_sub.reset();
}

void cli_session::resume_listening()
{
    // Repeats the constructor's condition and callback; without --trace or --capture there is
    // nothing to resume.
    if (opt.trace || !opt.capture.empty())
        records_sub = engine.subscribe_records([this](const exchange_record& r) { on_record(r); });
}

void cli_session::take_record(const exchange_record& r)
{
    if (opt.trace || !opt.capture.empty())
        on_record(r);
}

std::string cli_session::device_path(const std::string& name) const
{
    // Uses the same choice of folder as the constructor's port factory, so that messages name the
    // device looked up there.
    return ovax_ser_com(opt.device_folder.empty() ? ovax_ser_com::default_device_folder : opt.device_folder)
        .device_path(name);
}

command_outcome cli_session::perform(const prepared_command& c)
{
    command_name = c.name;
    // Stands outside the try block because open_port itself turns a device lost while connecting
    // into a status.
    if (c.opens_port)
        if (int s = open_port(); s != exit_ok)
            return {s};
    command_outcome o;
    try {
        o = c.run(*this);
    } catch (const ovax_com_except&) {
        // Only a recovery that cannot write its sync byte gets here: the device is gone.
        o = {device_gone()};
    } catch (const std::invalid_argument& e) {
        // A request the engine refuses; the command line's checks should have caught it.
        o = {ended(exit_usage, c.name + ": " + e.what())};
    }
    return o;
}

int cli_session::run_script(const std::string& file)
{
    std::error_code ec;
    // Asked separately because on some systems a directory opens as a stream and fails only when
    // read.
    if (std::filesystem::is_directory(file, ec))
        return ended(exit_no_input, "cannot read script " + file + ": is a directory");
    std::ifstream in(file);
    if (!in)
        return ended(exit_no_input, "cannot read script " + file);
    // Every line is checked before anything is sent.
    std::vector<std::pair<int, script_line>> lines;
    std::string text;
    int n = 1;
    for (; std::getline(in, text); ++n) {
        // A byte-order mark, as some editors write at the start of a UTF-8 file.
        if (n == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0)
            text.erase(0, 3);
        try {
            // A line with nothing to run gives no value; it is skipped but still counts in n, so
            // reported numbers match the file.
            if (auto l = parse_script_line(text))
                lines.emplace_back(n, std::move(*l));
        } catch (const script_error& e) {
            return ended(exit_mismatch, file + ":" + std::to_string(n) + ": " + e.what());
        }
    }
    if (in.bad())
        return ended(exit_no_input, "cannot read script " + file + " after line " + std::to_string(n - 1));

    // perform overwrites command_name with each line's command; endings that concern the script
    // itself put this name back.
    const std::string script_command = command_name;
    auto interrupted = [&](bool ran) {
        command_name = script_command;
        return ended(exit_interrupted,
                     std::string("interrupted by Ctrl-C; the script stopped ") + (ran ? "after" : "before") +
                         " this line",
                     {{"interrupted", true}});
    };
    for (const auto& [number, l] : lines) {
        line = number;
        where = file + ":" + std::to_string(number) + ": ";
        if (stop_requested())
            return interrupted(false);
        command_outcome o = perform(l.command);
        // An interrupt during the command outranks the command's own status, but broken output is
        // left for execute to report.
        if (stop_requested() && !output_broken)
            return interrupted(true);
        if (o.status != exit_ok)
            return o.status;
        if (!l.expect)
            continue;
        const expectation& e = *l.expect;
        // These are optionals, so a command that gave no word differs from any expected word. An
        // expectation without a word must hold bytes, which are dereferenced below.
        const bool same = e.word ? o.word == e.word : o.bytes == e.bytes;
        if (same)
            continue;
        // With a largest expected value of 0xFF the result is a byte, and both sides are printed
        // as bytes to compare alike.
        const bool byte = l.command.expect_max == 0xFF;
        std::string got = o.word ? (byte ? hex_byte(static_cast<std::uint8_t>(*o.word))
                                         : hex_word(static_cast<std::uint16_t>(*o.word)))
                                 : hex_bytes(o.bytes.value_or(vbyte{}));
        std::string wanted = e.word ? (byte ? hex_byte(static_cast<std::uint8_t>(*e.word))
                                            : hex_word(static_cast<std::uint16_t>(*e.word)))
                                    : hex_bytes(*e.bytes);
        err << "brontel-cli: " << where << l.command.name << " gave " << got << ", expected " << wanted << "\n";
        command_name = script_command;
        write_json({{"command", script_command},
                    {"mismatch", true},
                    {"expected", wanted},
                    {"got", got},
                    {"result", exit_mismatch}});
        return exit_mismatch;
    }
    return exit_ok;
}
