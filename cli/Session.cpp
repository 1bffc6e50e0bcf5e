#include "cli/Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "cli/Values.h"
#include "port/Ovax_ser_com.h"
#include "port/Port_holder.h"
#include "port/Port_status_text.h"
#include "port/Serial_discovery.h"
#include "protocol/Commands.h"
#include "trace/Exchange_decode.h"
#include "trace/Monitor_text.h"
#include "trace/Watch_data.h"
#include "trace/Watch_poller.h"
#include "trace/Session_header.h"

namespace {

using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

const char* code_name(int code)
{
    switch (code) {
    case err_crc: return "crc";
    case err_ack: return "ack";
    case err_no_port: return "no_port";
    case err_timeout: return "timeout";
    case err_unsupported: return "unsupported";
    case err_no_reply: return "no_reply";
    default: return "error";
    }
}

std::string code_message(int code)
{
    if (code == err_no_reply)
        return "No reply, or an incomplete one, from power supply.";
    return ovax_com_except::message_for(static_cast<std::int8_t>(code));
}

// The texts as the window shows them: up to the first zero byte.
std::string shown_text(const std::string& s)
{
    std::string t = s.substr(0, s.find('\0'));
    return printable(vbyte(t.begin(), t.end()));
}

// Local time of day for people ("06:12:03.456"), or a UTC stamp for JSON
// ("2026-12-16T06:12:03.456Z").
std::string time_text(wall::time_point t, bool utc)
{
    std::time_t secs = wall::to_time_t(t);
    std::tm parts{};
#ifdef _WIN32
    utc ? gmtime_s(&parts, &secs) : localtime_s(&parts, &secs);
#else
    utc ? gmtime_r(&secs, &parts) : localtime_r(&secs, &parts);
#endif
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const int ms = static_cast<int>(since_epoch.count() % 1000);
    char s[64];
    if (utc)
        std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    else
        std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return s;
}

std::string ms_text(double ms)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", ms);
    return s;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

cli_session::cli_session(global_options options, std::ostream& o, std::ostream& e, const std::atomic<bool>* s)
    : opt(std::move(options)), out(o), err(e), stop(s)
{
    if (!opt.device_folder.empty())
        engine.set_port_factory(ovax_ser_com::factory(opt.device_folder));
    if (opt.address)
        engine.address = *opt.address;
    bool timers = true, sums = true;
    engine.get_modes(timers, sums);
    timers = opt.bus_timers.value_or(timers);
    engine.apply_modes(timers, timers && opt.checksums.value_or(sums));
    if (opt.trace || !opt.capture.empty())
        records_sub = engine.subscribe_records([this](const exchange_record& r) { on_record(r); });
}

cli_session::~cli_session()
{
    // A session that never connected (scan) has its exchanges still waiting.
    if (!capture_failed && !capture.is_open() && !pending.empty())
        start_capture();
    if (capture.is_open() && !capture.close())
        err << "brontel-cli: --capture: " << capture.error() << '\n';
}

void cli_session::on_record(const exchange_record& r)
{
    if (opt.trace) {
        err << monitor_text(r.bytes, layout_for(r.bus_timers));
        err.flush();
    }
    if (opt.capture.empty() || capture_failed)
        return;
    if (!capture.is_open())
        pending.push_back(r);  // the header needs the supply's identification first
    else if (!capture.append(r)) {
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
    if (words) {
        h.map_name = words->name;
        h.map_text = words->text;
    }
    bool ok = capture.open(opt.capture, h, opt.force ? existing_file::replace : existing_file::refuse);
    for (std::size_t i = 0; ok && i < pending.size(); ++i)
        ok = capture.append(pending[i]);
    pending.clear();
    if (!ok) {
        err << "brontel-cli: --capture: " << capture.error() << '\n';
        capture_failed = true;
    }
    return ok;
}


void cli_session::result(json j, const std::string& text, bool confirmation)
{
    if (opt.json) {
        if (line > 0)
            j["line"] = line;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else if (!(confirmation && opt.quiet)) {
        out << text << '\n';
    }
    out.flush();
}

void cli_session::note(const std::string& text)
{
    if (!opt.quiet)
        err << "brontel-cli: " << where << text << '\n';
}

int cli_session::failed(const cli_command& c, int code, const std::string& detail)
{
    std::string message = code_message(code);
    if (!detail.empty())
        message = detail + ": " + message;
    err << "brontel-cli: " << where << c.name << ": error " << code << " (" << code_name(code) << "): " << message
        << '\n';
    if (opt.json) {
        json j = {{"command", c.name}, {"result", code}, {"error", message}};
        if (line > 0)
            j["line"] = line;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    return code;
}

int cli_session::execute(const cli_command& c)
{
    std::error_code ec;
    if (!opt.capture.empty() && !opt.force && std::filesystem::exists(opt.capture, ec)) {
        err << "brontel-cli: --capture: " << opt.capture << " exists; give --force to replace it\n";
        return exit_usage;
    }
    if (c.kind == command_kind::watch && !c.csv.empty() && !opt.force && std::filesystem::exists(c.csv, ec)) {
        err << "brontel-cli: --csv: " << c.csv << " exists; give --force to replace it\n";
        return exit_usage;
    }
    switch (c.kind) {
    case command_kind::ports: return ports(c);
    case command_kind::scan: return scan(c);
    case command_kind::run: return run_script(c);
    default: return perform(c).status;
    }
}

int cli_session::open_port(const cli_command& c)
{
    if (engine.is_open())
        return exit_ok;
    if (opt.port.empty()) {
        err << "brontel-cli: no port: give --port NAME or set BRONTEL_PORT\n";
        return exit_usage;
    }
    try {
        engine.connect(opt.port);
    } catch (const ovax_com_except& e) {
        start_capture();
        return failed(c, e.code, opt.port + ": device gone");
    }
    const connect_outcome& how = engine.last_connect();
    if (!how.port_open()) {
        const open_failure why = how.why;
        std::optional<port_holder> holder;
        if (why.reason == open_reason::held_by_another)
            holder = find_port_holder(device_path(opt.port));
        err << "brontel-cli: cannot open " << open_failure_text(opt.port, why, holder) << '\n';
        return exit_unavailable;
    }
    if (int s = load_map(how.identified()); s != exit_ok)
        return s;
    if (!start_capture())
        return exit_cannot_create;
    // An identification that came back short is no answer, as a silent supply's.
    return how.identified() ? exit_ok : failed(c, how.code, no_answer_text(opt.port));
}

int cli_session::load_map(bool identified)
{
    if (!opt.map.empty()) {
        map_load m = find_named_map(opt.map);
        for (const map_error& e : m.errors)
            err << "brontel-cli: --map: " << e.text() << '\n';
        if (m.failed)
            return exit_no_input;
        words = std::make_shared<const register_map>(std::move(m.map));
    } else if (identified) {
        // Asked only now: before, the engine would read them from the line.
        if (auto m = find_map_for(engine.model(), engine.firmware_revision()))
            words = std::make_shared<const register_map>(std::move(*m));
    }
    return exit_ok;
}

std::string cli_session::device_path(const std::string& name) const
{
    return ovax_ser_com(opt.device_folder.empty() ? ovax_ser_com::default_device_folder : opt.device_folder)
        .device_path(name);
}

cli_session::outcome cli_session::perform(const cli_command& c)
{
    if (int s = open_port(c); s != exit_ok)
        return {s};
    outcome o;
    try {
        switch (c.kind) {
        case command_kind::identify: o = identify(c); break;
        case command_kind::read: o = read_word(c); break;
        case command_kind::write: o = write_word(c); break;
        case command_kind::eeprom_read:
        case command_kind::eeprom_write: o = eeprom(c); break;
        case command_kind::block_read:
        case command_kind::block_write: o = block(c); break;
        case command_kind::modes:
        case command_kind::modes_set: o = modes(c); break;
        case command_kind::watch: o = watch(c); break;
        default: break;
        }
    } catch (const ovax_com_except& e) {
        // Only a recovery that cannot write its sync byte gets here: the device is gone.
        o = {failed(c, e.code, opt.port + ": device gone")};
    }
    return o;
}

cli_session::outcome cli_session::identify(const cli_command& c)
{
    // What the open read: values that never came are not shown as read.
    const supply_identity id = engine.identity();
    if (!id.complete())
        return {failed(c, err_no_reply, no_answer_text(opt.port))};
    const std::uint16_t fw = *id.firmware;
    const vbyte model_bytes = id.model_bytes(), serial_bytes = id.serial_bytes();
    const std::string model(model_bytes.begin(), model_bytes.end());
    const std::string serial(serial_bytes.begin(), serial_bytes.end());
    const char* kind = id.crc_checksum ? "CRC-8" : "additive";
    json j = {{"command", "identify"}, {"result", 0},          {"firmware", fw},
              {"firmware_text", model_firmware_text(fw, model)},    {"model", shown_text(model)},
              {"serial", shown_text(serial)},                 {"checksum", kind}};
    result(j, "Firmware revision: " + model_firmware_text(fw, model) + " (" + hex_word(fw) + ")\nModel: " +
                  shown_text(model) + "\nSerial number: " + shown_text(serial) + "\nChecksum: " + kind);
    return {};
}

cli_session::outcome cli_session::read_word(const cli_command& c)
{
    const std::optional<std::uint16_t> got = engine.read_word(c.cmd);
    if (!got)
        return {failed(c, engine.last_error, "read " + hex_byte(c.cmd))};
    const std::uint16_t w = *got;
    json j = {{"command", "read"}, {"result", 0}, {"cmd", c.cmd}, {"value", w}, {"hex", hex_word(w)}};
    // A register the map describes: its name, scaled value and unit, as every view shows them.
    if (words && words->find(c.cmd)) {
        const word_value v = register_value(words.get(), c.cmd, w);
        j["register"] = v.name;
        j["scaled"] = v.scaled;
        j["unit"] = v.unit;
        j["text"] = v.text;
        result(j, v.text);
    } else {
        result(j, hex_word(w));
    }
    return {exit_ok, w};
}

cli_session::outcome cli_session::write_word(const cli_command& c)
{
    std::uint16_t w = c.value;
    int rc = engine.word_command(c.cmd, false, w);
    if (rc != err_none)
        return {failed(c, rc, "write " + hex_byte(c.cmd))};
    result({{"command", "write"}, {"result", 0}, {"cmd", c.cmd}, {"value", c.value}},
           "wrote " + hex_word(c.value) + " to " + hex_byte(c.cmd), true);
    return {};
}

cli_session::outcome cli_session::eeprom(const cli_command& c)
{
    const bool read = c.kind == command_kind::eeprom_read;
    int rc;
    std::uint16_t value = c.value;
    if (c.byte) {
        std::uint8_t b = static_cast<std::uint8_t>(c.value);
        rc = engine.eeprom_byte(c.eeprom_address, read, b);
        value = b;
    } else {
        rc = engine.eeprom_word(c.eeprom_address, read, value);
    }
    if (rc == err_none && read && !engine.last_word_complete())
        rc = err_no_reply;
    const std::string where_text = "EEPROM " + hex_byte(c.eeprom_address);
    if (rc != err_none)
        return {failed(c, rc, where_text)};
    const std::string shown = c.byte ? hex_byte(static_cast<std::uint8_t>(value)) : hex_word(value);
    json j = {{"command", c.name},  {"result", 0},      {"address", c.eeprom_address},
              {"byte", c.byte},     {"value", value},   {"hex", shown}};
    if (read) {
        result(j, shown);
        return {exit_ok, value};
    }
    result(j, "wrote " + shown + " to " + where_text, true);
    return {};
}

cli_session::outcome cli_session::block(const cli_command& c)
{
    const bool read = c.kind == command_kind::block_read;
    vbyte data = read ? vbyte{} : c.data;
    int rc = engine.block_command(c.cmd, read, data, read ? c.length : 0);
    if (rc != err_none)
        return {failed(c, rc, "block " + hex_byte(c.cmd))};
    if (!read) {
        result({{"command", c.name}, {"result", 0}, {"cmd", c.cmd}, {"length", c.data.size()},
                {"bytes", hex_bytes(c.data)}},
               "wrote " + std::to_string(c.data.size()) + " bytes to " + hex_byte(c.cmd), true);
        return {};
    }
    if (data.size() < c.length)
        note("block read " + hex_byte(c.cmd) + ": " + std::to_string(data.size()) + " of " +
             std::to_string(c.length) + " bytes came back");
    result({{"command", c.name}, {"result", 0}, {"cmd", c.cmd}, {"length", data.size()}, {"bytes", hex_bytes(data)},
            {"text", printable(data)}},
           hex_bytes(data) + "  " + printable(data));
    return {exit_ok, std::nullopt, data};
}

int cli_session::read_mode_word(std::uint16_t& word)
{
    const std::optional<std::uint16_t> got = engine.read_word(ovax_cmd::modes);
    if (got)
        word = *got;
    return got ? int{err_none} : engine.last_error;
}

cli_session::outcome cli_session::modes(const cli_command& c)
{
    bool timers = true, sums = true;
    engine.get_modes(timers, sums);
    if (c.kind == command_kind::modes_set) {
        // The host's modes as the command leaves them keep the engine's rule, or nothing
        // changes.
        if (c.set_checksums && !ovax_protocol::modes_allowed(c.set_bus_timers.value_or(timers), *c.set_checksums)) {
            err << "brontel-cli: " << where << c.name << ": --checksums on needs --bus-timers on\n";
            return {exit_usage};
        }
        if (c.set_bus_timers) {
            const bool on = *c.set_bus_timers;
            // As the window's switch: checksums need bus timers, and the supply is
            // switched with the host's modes as they stand, before the host follows.
            if (!on)
                sums = false;
            engine.set_modes(timers, sums);
            if (int rc = engine.set_supply_bus_timers(on); rc != err_none)
                return {failed(c, rc, "switch of the supply's bus timers")};
            timers = on;
        }
        if (c.set_checksums)
            sums = *c.set_checksums && timers;
        engine.set_modes(timers, sums);
    }
    std::uint16_t word = 0;
    int rc = read_mode_word(word);
    if (rc != err_none)
        return {failed(c, rc, "read of the mode word")};
    const bool supply_timers = word & ovax_cmd::mode_bus_timers;
    const char* kind = engine.uses_crc_checksum() ? "CRC-8" : "additive";
    result({{"command", c.name},
            {"result", 0},
            {"bus_timers", timers},
            {"checksums", sums},
            {"checksum_kind", kind},
            {"mode_word", word},
            {"supply_bus_timers", supply_timers}},
           std::string("Host: bus timers ") + (timers ? "on" : "off") + ", checksums " + (sums ? "on" : "off") +
               " (" + kind + ")\nSupply: mode word " + hex_word(word) + ", " +
               (supply_timers ? "bus-timered" : "non-bus-timered"));
    return {exit_ok, word};
}

cli_session::outcome cli_session::watch(const cli_command& c)
{
    // Registers by number, or by name from the map.
    std::vector<std::uint8_t> codes;
    for (const std::string& r : c.registers) {
        if (auto v = parse_value(r, 0xFF)) {
            codes.push_back(static_cast<std::uint8_t>(*v));
        } else if (const word_register* reg = words ? words->find(std::string_view(r)) : nullptr) {
            codes.push_back(reg->code);
        } else {
            err << "brontel-cli: " << where << "watch: no register '" << r << "' in "
                << (words ? "the map " + words->name : std::string("any map (give --map FILE)")) << '\n';
            return {exit_usage};
        }
    }
    if (codes.empty())
        codes.push_back(c.cmd);
    const bool several = codes.size() > 1;
    auto described = [&](std::uint8_t code) { return words && words->find(code); };
    auto label = [&](std::uint8_t code) {
        return described(code) ? register_value(words.get(), code, 0).name : hex_byte(code);
    };
    std::string names;
    for (std::uint8_t code : codes)
        names += (names.empty() ? "" : ", ") + label(code);

    watch_subject subject;
    subject.tool = "brontel-cli " BRONTEL_VERSION;
    subject.port = opt.port;
    subject.model = shown_text(engine.model());
    subject.serial_number = shown_text(engine.serial_number());
    subject.firmware = model_firmware_text(engine.firmware_revision(), engine.model());
    subject.map = words;
    subject.codes = codes;
    subject.start_us = std::chrono::duration_cast<std::chrono::microseconds>(wall::now().time_since_epoch()).count();
    watch_csv_writer csv;
    if (!c.csv.empty() && !csv.open(c.csv, subject, opt.force ? existing_file::replace : existing_file::refuse)) {
        err << "brontel-cli: --csv: " << csv.error() << '\n';
        return {exit_cannot_create};
    }

    if (!opt.json && !opt.quiet)
        result({}, "watch " + names + " on " + opt.port + " every " + std::to_string(c.interval_ms) +
                       " ms (Ctrl-C to stop)");
    struct tally {
        std::uint64_t sent = 0, answered = 0;
    };
    std::map<std::uint8_t, tally> per_register;
    std::uint64_t sent = 0, answered = 0;
    std::map<int, std::uint64_t> failures;
    std::vector<double> latencies;
    int last_failure = exit_ok;
    bool csv_failed = false;
    std::deque<exchange_record> polls; // the reads' records, to pair with their samples
    std::exception_ptr gone;

    auto take = [&](watch_poller::batch b) {
        for (const exchange_record& r : b.records) {
            if (opt.trace || !opt.capture.empty())
                on_record(r);
            if (r.op == exchange_op::word_read)
                polls.push_back(r);
        }
        for (const watch_sample& x : b.samples) {
            double ms = 0;
            if (!polls.empty()) {
                ms = polls.front().end_us / 1000.0;
                polls.pop_front();
            }
            ++sent;
            ++per_register[x.code].sent;
            const auto started = wall::time_point(std::chrono::microseconds(x.time_us));
            json j = {{"command", "watch"}, {"seq", sent}, {"time", time_text(started, true)}, {"cmd", x.code}};
            std::string text = "seq=" + std::to_string(sent) + " time=" + time_text(started, false);
            const word_value v = register_value(words.get(), x.code, x.raw);
            if (several || described(x.code)) {
                j["register"] = v.name;
                text += " reg=" + label(x.code);
            }
            if (x.ok()) {
                ++answered;
                ++per_register[x.code].answered;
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
                ++failures[x.result];
                last_failure = x.result;
                j["result"] = x.result;
                j["error"] = code_message(x.result);
                text += " error " + std::to_string(x.result) + " (" + code_name(x.result) + ")";
            }
            j["latency_ms"] = ms;
            text += " latency=" + ms_text(ms) + " ms";
            if (opt.json || !opt.quiet)
                result(j, text);
            if (csv.is_open() && !csv_failed && !csv.append(x)) {
                err << "brontel-cli: --csv: " << csv.error() << '\n';
                csv_failed = true;
            }
        }
        if (csv.is_open() && !csv_failed && !b.samples.empty() && !csv.flush()) {
            err << "brontel-cli: --csv: " << csv.error() << '\n';
            csv_failed = true;
        }
        if (!b.errors.empty() && !gone)
            gone = b.errors.front();
    };

    {
        // The poller hands the records over on this thread.
        records_sub.reset();
        watch_poller poller(engine);
        watch_poller::plan plan;
        plan.codes = codes;
        plan.interval = std::chrono::milliseconds(c.interval_ms);
        if (c.count)
            plan.cycles = *c.count;
        poller.start(plan);
        // Ctrl-C is seen within a slice.
        while (!stop_requested() && !poller.finished())
            take(poller.wait_take(std::chrono::milliseconds(20)));
        poller.stop();
        take(poller.take());
    }
    if (opt.trace || !opt.capture.empty())
        records_sub = engine.subscribe_records([this](const exchange_record& r) { on_record(r); });
    if (csv.is_open() && !csv.close() && !csv_failed) {
        err << "brontel-cli: --csv: " << csv.error() << '\n';
        csv_failed = true;
    }
    if (gone)
        std::rethrow_exception(gone);

    const std::uint64_t failed_count = sent - answered;
    json summary = {{"command", "watch"}, {"summary", true},  {"cmd", codes.front()},
                    {"sent", sent},       {"answered", answered}, {"failed", failed_count}};
    if (several) {
        json regs = json::array();
        for (std::uint8_t code : codes)
            regs.push_back({{"cmd", code}, {"register", label(code)}, {"sent", per_register[code].sent},
                            {"answered", per_register[code].answered}});
        summary["registers"] = regs;
    }
    json by_code = json::object();
    std::string text = "--- " + names + " on " + opt.port + " watch statistics ---\n" + std::to_string(sent) +
                       " sent, " + std::to_string(answered) + " answered, " + std::to_string(failed_count) +
                       " failed";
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
    if (!latencies.empty()) {
        const auto [lo, hi] = std::minmax_element(latencies.begin(), latencies.end());
        const double med = median_of(latencies);
        summary["latency_ms"] = {{"min", *lo}, {"median", med}, {"max", *hi}};
        text += "\nlatency min/median/max = " + ms_text(*lo) + "/" + ms_text(med) + "/" + ms_text(*hi) + " ms";
    }
    result(summary, text);
    if (csv_failed && last_failure == exit_ok)
        return {exit_cannot_create};
    return {last_failure};
}

int cli_session::ports(const cli_command&)
{
    const std::vector<serial_device> devices = list_serial_devices();
    for (const serial_device& d : devices) {
        // The COM name that opens it, where there is one.
        std::string com;
#ifndef _WIN32
        for (const std::string& name : port_names)
            if (device_path(name) == d.path)
                com = name;
#endif
        json j = {{"command", "ports"}, {"path", d.path},       {"name", com},
                  {"by_id", d.by_id},   {"vendor_id", d.vendor_id}, {"product_id", d.product_id},
                  {"product", d.product}, {"serial", d.serial},   {"description", d.description()}};
        std::string text = d.path;
        if (!com.empty())
            text += " (" + com + ")";
        if (!d.by_id.empty())
            text += "  " + d.by_id;
        text += "  " + d.description();
        result(j, text);
    }
    if (devices.empty())
        note("no serial devices found");
    return exit_ok;
}

int cli_session::scan(const cli_command&)
{
    std::vector<std::string> found = engine.scan_ports();
    for (const std::string& name : found)
        result({{"command", "scan"}, {"port", name}}, name);
    if (found.empty())
        note("no supply found on COM1 ... COM15");
    return exit_ok;
}

int cli_session::run_script(const cli_command& c)
{
    std::ifstream in(c.file);
    if (!in) {
        err << "brontel-cli: cannot read script " << c.file << "\n";
        return exit_no_input;
    }
    // Every line is checked before anything is sent.
    std::vector<std::pair<int, script_line>> lines;
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        try {
            if (auto l = parse_script_line(text))
                lines.emplace_back(n, std::move(*l));
        } catch (const script_error& e) {
            err << "brontel-cli: " << c.file << ":" << n << ": " << e.what() << "\n";
            return exit_mismatch;
        }
    }
    for (const auto& [n, l] : lines) {
        if (stop_requested())
            break;
        line = n;
        where = c.file + ":" + std::to_string(n) + ": ";
        outcome o = perform(l.command);
        if (o.status != exit_ok)
            return o.status;
        if (!l.expect)
            continue;
        const expectation& e = *l.expect;
        const bool same = e.word ? o.word == e.word : o.bytes == e.bytes;
        if (same)
            continue;
        std::string got = o.word ? (l.command.byte ? hex_byte(static_cast<std::uint8_t>(*o.word))
                                                   : hex_word(static_cast<std::uint16_t>(*o.word)))
                                 : hex_bytes(o.bytes.value_or(vbyte{}));
        std::string wanted = e.word ? (l.command.byte ? hex_byte(static_cast<std::uint8_t>(*e.word))
                                                      : hex_word(static_cast<std::uint16_t>(*e.word)))
                                    : hex_bytes(*e.bytes);
        err << "brontel-cli: " << where << l.command.name << " gave " << got << ", expected " << wanted << "\n";
        if (opt.json)
            result({{"command", "run"}, {"mismatch", true}, {"expected", wanted}, {"got", got}}, "");
        return exit_mismatch;
    }
    return exit_ok;
}
