// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Eeprom_snapshot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "port/Ovax_com_except.h"
#include "protocol/Ovax_proto.h"
#include "trace/Capture_file.h"
#include "trace/Exchange_decode.h"
#include "trace/Words.h"

namespace {

constexpr const char* format_name = "brontel-eeprom-snapshot";
constexpr int format_version = 1;

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

std::string code_name(int code)
{
    return std::string(words_for_result(code).name);
}

// A text field of the supply for a reader of the file: up to its first zero byte.
std::string shown(const vbyte& b)
{
    return printable_dots(vbyte(b.begin(), std::find(b.begin(), b.end(), std::uint8_t{0})));
}

std::string now_utc()
{
    using namespace std::chrono;
    const auto t = floor<seconds>(system_clock::now());
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char s[32];
    std::snprintf(s, sizeof s, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return s;
}

std::optional<std::uint32_t> hex_value(const json& j, std::uint32_t max)
{
    if (!j.is_string())
        return std::nullopt;
    const std::string s = j.get<std::string>();
    if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i])))
            return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(std::stoul(std::string(1, s[i]), nullptr, 16));
        if (v > max)
            return std::nullopt;
    }
    return v;
}

eeprom_naming name_of(const eeprom_names& names, std::uint8_t a, std::optional<std::uint16_t> w)
{
    return names ? names(a, w) : eeprom_naming{};
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(); }

} // namespace

eeprom_names names_from(const register_map* map)
{
    if (!map)
        return {};
    return [map](std::uint8_t a, std::optional<std::uint16_t> w) {
        eeprom_naming n;
        if (const eeprom_entry* e = map->find_eeprom(a)) {
            n.name = e->name;
            n.cls = e->kind;
            if (w && e->width == eeprom_width::byte)
                n.value_text = hex_byte(static_cast<std::uint8_t>(*w & 0xFF));
        }
        return n;
    };
}

std::string map_hash(const register_map& map)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : map.text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char s[32];
    std::snprintf(s, sizeof s, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
    return s;
}

std::optional<eeprom_range> parse_eeprom_range(const std::string& text)
{
    auto number = [](const std::string& s) -> std::optional<unsigned> {
        if (s.empty() || s.size() > 6)
            return std::nullopt;
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::string digits = hex ? s.substr(2) : s;
        if (digits.empty())
            return std::nullopt;
        for (char c : digits)
            if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c)))
                return std::nullopt;
        const unsigned long v = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (v > 255)
            return std::nullopt;
        return static_cast<unsigned>(v);
    };
    const auto dash = text.find('-');
    const auto a = number(text.substr(0, dash));
    const auto b = dash == std::string::npos ? a : number(text.substr(dash + 1));
    if (!a || !b || *a > *b)
        return std::nullopt;
    return eeprom_range{static_cast<std::uint8_t>(*a), static_cast<std::uint8_t>(*b)};
}

int engine_eeprom_port::read_word(std::uint8_t address, std::optional<std::uint16_t>& word)
{
    word.reset();
    std::uint16_t w = 0;
    int code = err_none;
    try {
        code = engine.eeprom_word(address, true, w);
    } catch (const ovax_com_except& e) {
        // A device gone during the recovery: the code says so, the caller stops.
        return e.code;
    }
    if (code != err_none)
        return code;
    // The engine leaves the caller's value in place for a short reply.
    if (!engine.last_word_complete())
        return err_no_reply;
    word = w;
    return err_none;
}

int engine_eeprom_port::write_word(std::uint8_t address, std::uint16_t word)
{
    std::uint16_t w = word;
    try {
        return engine.eeprom_word(address, false, w);
    } catch (const ovax_com_except& e) {
        return e.code;
    }
}

snapshot_identity identity_of(const ovax_protocol& engine)
{
    snapshot_identity who;
    const supply_identity id = engine.identity();
    who.model = id.model_bytes();
    who.serial_number = id.serial_bytes();
    who.firmware = id.firmware.value_or(0);
    engine.get_modes(who.bus_timers, who.checksums);
    return who;
}

namespace {
std::vector<std::uint8_t> addresses_of(eeprom_range r)
{
    std::vector<std::uint8_t> v;
    for (unsigned a = r.first; a <= r.last; ++a)
        v.push_back(static_cast<std::uint8_t>(a));
    return v;
}
} // namespace

snapshot_run::snapshot_run(eeprom_port& p, const snapshot_identity& who, eeprom_range r)
    : snapshot_run(p, who, addresses_of(r))
{
}

snapshot_run::snapshot_run(eeprom_port& p, const snapshot_identity& who, std::vector<std::uint8_t> list)
    : port(p), addresses(std::move(list)), started(std::chrono::steady_clock::now())
{
    snap.tool = capture_tool();
    snap.time = now_utc();
    snap.model = who.model;
    snap.serial_number = who.serial_number;
    snap.firmware = who.firmware;
    snap.bus_timers = who.bus_timers;
    snap.checksums = who.checksums;
    snap.map_name = who.map_name;
    snap.map_hash = who.map_hash;
    snap.complete = addresses.empty();
    finished = addresses.empty();
}

bool snapshot_run::step()
{
    if (finished)
        return false;
    const std::uint8_t a = addresses[next];
    eeprom_cell cell;
    cell.error = port.read_word(a, cell.word);
    if (cell.word)
        cell.error = err_none;
    snap.cells[a] = cell;
    ++next;
    if (next == addresses.size()) {
        snap.complete = true;
        snap.time = now_utc();
        finished = true;
    } else if (cell.error == err_no_port)
        finished = true; // the device is gone: no address after it can be read
    return !finished;
}

snapshot_progress snapshot_run::progress() const
{
    snapshot_progress p;
    p.total = addresses.size();
    p.done = next;
    p.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (p.done)
        p.remaining_s = p.elapsed_s / static_cast<double>(p.done) * static_cast<double>(p.total - p.done);
    return p;
}

eeprom_snapshot take_snapshot(eeprom_port& port, const snapshot_identity& who, eeprom_range range,
                              const std::function<void(const snapshot_progress&)>& progress,
                              const std::atomic<bool>* stop)
{
    snapshot_run run(port, who, range);
    while (!stopped(stop) && run.step())
        if (progress)
            progress(run.progress());
    if (progress && run.done())
        progress(run.progress());
    return run.take();
}

std::string snapshot_json(const eeprom_snapshot& s, const eeprom_names& names)
{
    ordered j;
    j["format"] = format_name;
    j["version"] = format_version;
    j["tool"] = s.tool;
    j["time"] = s.time;
    j["complete"] = s.complete;
    j["supply"] = {{"model", shown(s.model)},
                   {"model_bytes", hex_bytes(s.model)},
                   {"serial_number", shown(s.serial_number)},
                   {"serial_number_bytes", hex_bytes(s.serial_number)},
                   {"firmware", hex_word(s.firmware)}};
    j["modes"] = {{"bus_timers", s.bus_timers}, {"checksums", s.checksums}};
    if (s.map_name.empty())
        j["map"] = nullptr;
    else
        j["map"] = {{"name", s.map_name}, {"hash", s.map_hash}};
    ordered words = ordered::array();
    for (const auto& [a, c] : s.cells) {
        ordered w;
        w["address"] = hex_byte(a);
        if (c.word)
            w["word"] = hex_word(*c.word);
        else {
            w["unreadable"] = true;
            w["error"] = c.error;
            w["error_name"] = code_name(c.error);
        }
        const eeprom_naming n = name_of(names, a, c.word);
        if (!n.name.empty())
            w["name"] = n.name;
        if (n.cls)
            w["class"] = std::string(class_key(*n.cls));
        if (!n.value_text.empty())
            w["value"] = n.value_text;
        words.push_back(std::move(w));
    }
    j["words"] = std::move(words);
    // One word a line: a snapshot is read and compared by people too.
    std::string out = "{\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out += first ? "  " : ",\n  ";
        first = false;
        out += ordered(it.key()).dump() + ": ";
        if (it.key() == "words") {
            out += "[";
            for (std::size_t i = 0; i < it->size(); ++i)
                out += (i ? ",\n    " : "\n    ") + (*it)[i].dump(-1, ' ', false, ordered::error_handler_t::replace);
            out += it->empty() ? "]" : "\n  ]";
        } else
            out += it->dump(-1, ' ', false, ordered::error_handler_t::replace);
    }
    out += "\n}\n";
    return out;
}

bool save_snapshot(const std::string& path, const eeprom_snapshot& s, bool replace, std::string& error,
                   const eeprom_names& names)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(path);
    if (fs::is_directory(target, ec)) {
        error = "'" + path + "' is a directory";
        return false;
    }
    if (!replace && fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        error = "'" + path + "' exists (--force replaces it)";
        return false;
    }
    // A fresh name beside the target, so that rename replaces it in one step and a file of
    // the same name that belongs to someone else is never touched.
    std::random_device rd;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; ++tries) {
        temp = folder / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
#ifdef _WIN32
        fd = ::_open(temp.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0644);
#else
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = "cannot create a file in '" + folder.string() + "': " + std::strerror(errno);
        return false;
    }
    const std::string text = snapshot_json(s, names);
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
#ifdef _WIN32
        const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
#ifdef _WIN32
    if (::_close(fd) != 0)
        ok = false;
#else
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
#endif
    if (!ok) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        fs::remove(temp, ec);
        return false;
    }
    if (!replace && fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        fs::remove(temp, ec);
        error = "'" + path + "' exists (--force replaces it)";
        return false;
    }
    fs::rename(temp, target, ec);
    if (ec) {
        error = "cannot write '" + path + "': " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

std::optional<eeprom_snapshot> parse_snapshot(const std::string& text, const std::string& source,
                                              std::string& error)
{
    const json j = json::parse(text, nullptr, false);
    auto bad = [&](const std::string& why) {
        error = source + ": " + why;
        return std::nullopt;
    };
    if (j.is_discarded())
        return bad("not JSON");
    if (!j.is_object() || j.value("format", std::string()) != format_name)
        return bad("not an EEPROM snapshot (no \"format\": \"" + std::string(format_name) + "\")");
    if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int>() != format_version)
        return bad("snapshot version " + (j.contains("version") ? j["version"].dump() : std::string("missing")) +
                   " is not one this tool reads (1)");
    eeprom_snapshot s;
    s.tool = j.value("tool", std::string());
    s.time = j.value("time", std::string());
    s.complete = j.value("complete", false);
    if (!j.contains("supply") || !j["supply"].is_object())
        return bad("no \"supply\"");
    const json& sup = j["supply"];
    const auto model = parse_hex_bytes(sup.value("model_bytes", std::string()));
    const auto serial = parse_hex_bytes(sup.value("serial_number_bytes", std::string()));
    if (!model || !serial)
        return bad("\"model_bytes\" and \"serial_number_bytes\" must be hex byte pairs");
    s.model = *model;
    s.serial_number = *serial;
    const auto fw = sup.contains("firmware") ? hex_value(sup["firmware"], 0xFFFF) : std::nullopt;
    if (!fw)
        return bad("\"firmware\" must be a word like \"0x0105\"");
    s.firmware = static_cast<std::uint16_t>(*fw);
    if (j.contains("modes") && j["modes"].is_object()) {
        s.bus_timers = j["modes"].value("bus_timers", true);
        s.checksums = j["modes"].value("checksums", true);
    }
    if (j.contains("map") && j["map"].is_object()) {
        s.map_name = j["map"].value("name", std::string());
        s.map_hash = j["map"].value("hash", std::string());
    }
    if (!j.contains("words") || !j["words"].is_array())
        return bad("no \"words\" list");
    std::size_t index = 0;
    for (const json& w : j["words"]) {
        ++index;
        const std::string where = "word " + std::to_string(index) + ": ";
        if (!w.is_object())
            return bad(where + "not an object");
        const auto a = w.contains("address") ? hex_value(w["address"], 0xFF) : std::nullopt;
        if (!a)
            return bad(where + "\"address\" must be a byte like \"0x1A\"");
        const auto addr = static_cast<std::uint8_t>(*a);
        if (s.cells.count(addr))
            return bad(where + "address " + hex_byte(addr) + " appears twice");
        eeprom_cell c;
        if (w.contains("word")) {
            const auto v = hex_value(w["word"], 0xFFFF);
            if (!v)
                return bad(where + "\"word\" must be a word like \"0x1234\"");
            c.word = static_cast<std::uint16_t>(*v);
        } else if (w.value("unreadable", false)) {
            c.error = w.contains("error") && w["error"].is_number_integer() ? w["error"].get<int>() : err_no_reply;
        } else
            return bad(where + "neither \"word\" nor \"unreadable\"");
        s.cells[addr] = c;
    }
    return s;
}

std::optional<eeprom_snapshot> load_snapshot(const std::string& path, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = path + ": is a directory";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A snapshot of 256 words is some 30 KB; anything far larger is not one.
    constexpr std::streamsize limit = 4 << 20;
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    in.read(text.data(), limit + 1);
    if (in.gcount() > limit) {
        error = path + ": larger than 4 MiB, not an EEPROM snapshot";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_snapshot(text, path, error);
}

eeprom_diff compare_snapshots(const eeprom_snapshot& a, const eeprom_snapshot& b, const eeprom_names& names, bool all)
{
    eeprom_diff d;
    for (const auto& [addr, ca] : a.cells) {
        const auto it = b.cells.find(addr);
        if (it == b.cells.end()) {
            d.only_a.push_back({addr, ca, std::nullopt, name_of(names, addr, ca.word)});
            continue;
        }
        ++d.compared;
        const eeprom_cell& cb = it->second;
        if (ca.word && cb.word && *ca.word == *cb.word) {
            ++d.equal;
            continue;
        }
        eeprom_difference diff{addr, ca, cb, name_of(names, addr, ca.word ? ca.word : cb.word)};
        if (!all && diff.naming.unit_specific() && ca.word && cb.word)
            d.unit_specific.push_back(std::move(diff));
        else
            d.differing.push_back(std::move(diff));
    }
    for (const auto& [addr, cb] : b.cells)
        if (!a.cells.count(addr))
            d.only_b.push_back({addr, std::nullopt, cb, name_of(names, addr, cb.word)});
    return d;
}

restore_plan plan_restore(const eeprom_snapshot& file, const eeprom_snapshot& live, const eeprom_names& names,
                          const restore_permissions& allowed)
{
    restore_plan p;
    p.other_model = file.model != live.model && !allowed.other_model;
    if (p.other_model)
        p.refusal = "the snapshot is of model '" + shown(file.model) + "', the supply is '" + shown(live.model) + "'";
    else if (file.serial_number != live.serial_number && !allowed.other_serial)
        p.refusal = "the snapshot is of serial number '" + shown(file.serial_number) + "', the supply's is '" +
                    shown(live.serial_number) + "'";
    for (const auto& [addr, want] : file.cells) {
        const auto it = live.cells.find(addr);
        if (!want.word || it == live.cells.end() || !it->second.word) {
            p.unreadable.push_back(addr);
            continue;
        }
        if (*it->second.word == *want.word)
            continue;
        planned_write w{addr, *it->second.word, *want.word, name_of(names, addr, want.word)};
        const bool permitted = (w.naming.cls != eeprom_class::identity || allowed.identity) &&
                               (w.naming.cls != eeprom_class::calibration || allowed.calibration);
        (permitted ? p.writes : p.refused).push_back(std::move(w));
    }
    return p;
}

eeprom_snapshot undo_snapshot(const eeprom_snapshot& live, const restore_plan& plan)
{
    eeprom_snapshot u = live;
    u.cells.clear();
    for (const planned_write& w : plan.writes)
        u.cells[w.address] = eeprom_cell{w.from, 0};
    u.complete = true;
    return u;
}

restore_run::restore_run(eeprom_port& p, restore_plan pl, const eeprom_snapshot& f)
    : port(p), plan(std::move(pl)), file(f)
{
    // The whole file is read once more at the end: a supply that took a write elsewhere,
    // or a word that changed after its own check, shows there.
    std::vector<std::uint8_t> skip;
    for (const auto& w : plan.refused)
        skip.push_back(w.address);
    skip.insert(skip.end(), plan.unreadable.begin(), plan.unreadable.end());
    for (const auto& [addr, want] : file.cells)
        if (std::find(skip.begin(), skip.end(), addr) == skip.end())
            final_addresses.push_back(addr);
    finished = !plan.refusal.empty();
    if (finished)
        rep.failure = plan.refusal;
}

void restore_run::fail_at(std::uint8_t address, std::string why, int code)
{
    rep.failed = address;
    rep.failure = std::move(why);
    rep.code = code;
    for (std::size_t k = write_index + 1; k < plan.writes.size(); ++k)
        rep.not_written.push_back(plan.writes[k].address);
    finished = true;
}

void restore_run::stop()
{
    if (finished)
        return;
    if (write_index < plan.writes.size()) {
        rep.failure = "stopped before " + address_text(plan.writes[write_index].address);
        for (std::size_t k = write_index; k < plan.writes.size(); ++k)
            rep.not_written.push_back(plan.writes[k].address);
    } else
        rep.failure = "stopped during the final read";
    finished = true;
}

bool restore_run::step()
{
    if (finished)
        return false;
    if (write_index < plan.writes.size()) {
        const planned_write& w = plan.writes[write_index];
        const int code = port.write_word(w.address, w.to);
        if (code != err_none) {
            fail_at(w.address, "the write of " + hex_word(w.to) + " failed (" + code_name(code) + ")", code);
            return false;
        }
        std::optional<std::uint16_t> back;
        const int rc = port.read_word(w.address, back);
        if (!back) {
            fail_at(w.address, "written, but the read-back failed (" + code_name(rc) + ")", rc);
            return false;
        }
        if (*back != w.to) {
            fail_at(w.address, "wrote " + hex_word(w.to) + ", read back " + hex_word(*back), 0);
            return false;
        }
        rep.verified.push_back(w.address);
        ++write_index;
        return true;
    }
    if (final_index < final_addresses.size()) {
        rep.final_read = true;
        const std::uint8_t addr = final_addresses[final_index++];
        const eeprom_cell& want = file.cells.at(addr);
        eeprom_cell now;
        now.error = port.read_word(addr, now.word);
        if (!(now.word && want.word && *now.word == *want.word))
            rep.final_differences.push_back({addr, want, now, {}});
        if (now.error == err_no_port) {
            rep.failure = "the device is gone during the final read";
            finished = true;
            return false;
        }
        if (final_index < final_addresses.size())
            return true;
    }
    rep.final_read = true;
    if (!rep.final_differences.empty())
        rep.failure = std::to_string(rep.final_differences.size()) + " address(es) differ from the file after the restore";
    finished = true;
    return false;
}

restore_report carry_out_restore(eeprom_port& port, const restore_plan& plan, const eeprom_snapshot& file,
                                 const std::atomic<bool>* stop)
{
    restore_run run(port, plan, file);
    while (run.step())
        if (stopped(stop))
            run.stop();
    return run.report();
}

std::string address_text(std::uint8_t a) { return hex_byte(a); }

std::string cell_text(const std::optional<eeprom_cell>& c)
{
    if (!c)
        return "-";
    if (c->word)
        return hex_word(*c->word);
    return "unreadable (" + code_name(c->error) + ")";
}
