// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli's EEPROM snapshots: take one, compare two sides, restore one with its
// guards, undo file and verification.

#include "cli/Eeprom_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <io.h>
#define brontel_isatty _isatty
#define brontel_fileno _fileno
#else
#include <unistd.h>
#define brontel_isatty isatty
#define brontel_fileno fileno
#endif

#include "cli/Session.h"
#include "protocol/Ovax_proto.h"
#include "trace/Eeprom_snapshot.h"
#include "trace/Exchange_decode.h"

namespace {

using json = cli_session::json;
using steady = std::chrono::steady_clock;

prepared_command make_command(bool opens_port, std::function<command_outcome(cli_session&)> run)
{
    prepared_command c;
    c.opens_port = opens_port;
    c.run = std::move(run);
    return c;
}

// The map that names the supply's EEPROM, kept for the command's life.
struct naming {
    std::optional<register_map> map;
    eeprom_names names;
    std::string map_name, map_hash;
};

std::shared_ptr<naming> names_for(cli_session& s)
{
    auto n = std::make_shared<naming>();
    const supply_identity id = s.protocol().identity();
    const vbyte model = id.model_bytes();
    std::string text(model.begin(), model.end());
    text = text.substr(0, text.find('\0'));
    if (!text.empty())
        n->map = find_map_for(text, id.firmware.value_or(0));
    if (n->map) {
        n->names = names_from(&*n->map);
        n->map_name = n->map->name;
        n->map_hash = map_hash(*n->map);
    }
    return n;
}

bool on_terminal(cli_session& s)
{
    return !s.options().json && !s.options().quiet && brontel_isatty(brontel_fileno(stderr));
}

// "  32/256 words, 0x1F, 12 s left" on one line of the terminal, at most once a second.
class progress_line {
public:
    explicit progress_line(bool on) : shown(on) {}
    ~progress_line() { end(); }
    void update(const snapshot_progress& p, const std::string& what)
    {
        if (!shown || steady::now() - last < std::chrono::seconds(1))
            return;
        last = steady::now();
        std::fprintf(stderr, "\r%s %zu/%zu words, about %.0f s left   ", what.c_str(), p.done, p.total, p.remaining_s);
        std::fflush(stderr);
        drawn = true;
    }
    void end()
    {
        if (drawn)
            std::fprintf(stderr, "\r%60s\r", "");
        drawn = false;
    }

private:
    bool shown;
    bool drawn = false;
    steady::time_point last = steady::now();
};

// Reads the addresses (in order) with progress, stopping on Ctrl-C.
eeprom_snapshot read_live(cli_session& s, const naming& n, std::vector<std::uint8_t> addresses, const std::string& what)
{
    engine_eeprom_port port(s.protocol());
    snapshot_identity who = identity_of(s.protocol());
    who.map_name = n.map_name;
    who.map_hash = n.map_hash;
    snapshot_run run(port, who, std::move(addresses));
    progress_line line(on_terminal(s));
    while (!s.stop_requested() && run.step())
        line.update(run.progress(), what);
    return run.take();
}

// An ending that may be a success or not, with one object under --json either way.
command_outcome finish_with(cli_session& s, int status, json j, const std::string& text)
{
    if (status == exit_ok) {
        if (!s.result(j, text))
            return {exit_io_error};
        return {};
    }
    if (s.options().json) {
        j.erase("result");
        return {s.ended(status, text, j)};
    }
    if (!s.result({}, text))
        return {exit_io_error};
    return {status};
}

std::vector<std::uint8_t> every_address(eeprom_range r = {})
{
    std::vector<std::uint8_t> v;
    for (unsigned a = r.first; a <= r.last; ++a)
        v.push_back(static_cast<std::uint8_t>(a));
    return v;
}

std::vector<std::uint8_t> addresses_of(const eeprom_snapshot& s)
{
    std::vector<std::uint8_t> v;
    for (const auto& [a, c] : s.cells)
        v.push_back(a);
    return v;
}

const eeprom_cell* last_cell(const eeprom_snapshot& s)
{
    return s.cells.empty() ? nullptr : &s.cells.rbegin()->second;
}

bool gone(const eeprom_snapshot& s)
{
    const eeprom_cell* c = last_cell(s);
    return !s.complete && c && c->error == err_no_port;
}

std::string naming_text(const eeprom_naming& n)
{
    std::string t = n.name.empty() ? "-" : n.name;
    if (n.cls)
        t += " (" + std::string(class_key(*n.cls)) + ")";
    return t;
}

json cell_json(const std::optional<eeprom_cell>& c)
{
    if (!c)
        return nullptr;
    if (c->word)
        return hex_word(*c->word);
    return {{"unreadable", true}, {"error", c->error}};
}

std::string words(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " word" : " words");
}

std::string list_text(const std::vector<std::uint8_t>& v)
{
    std::string t;
    for (std::uint8_t a : v)
        t += (t.empty() ? "" : ", ") + hex_byte(a);
    return t.empty() ? "none" : t;
}

// --- eeprom snapshot ----------------------------------------------------------------

command_outcome snapshot(cli_session& s, const std::string& file, eeprom_range range, bool force)
{
    const auto n = names_for(s);
    eeprom_snapshot snap = read_live(s, *n, every_address(range), "reading");
    const bool interrupted = s.stop_requested() && !snap.complete;
    std::string error;
    if (!snap.complete) {
        // What was read is kept, under a name that says it is not the whole.
        const std::string part = file + ".part";
        const bool saved = save_snapshot(part, snap, true, error, n->names);
        const std::string said = "stopped after " + std::to_string(snap.cells.size()) + " of " +
                                 std::to_string(range.size()) + " words; " +
                                 (saved ? "what was read is in " + part + " (marked incomplete)"
                                        : "nothing saved (" + error + ")");
        if (gone(snap))
            return {s.ended(err_no_port, "eeprom snapshot: the device is gone: " + said)};
        return {s.ended(interrupted ? exit_interrupted : err_no_port, "eeprom snapshot: " + said)};
    }
    if (!save_snapshot(file, snap, force, error, n->names))
        return {s.ended(exit_cannot_create, "eeprom snapshot: " + error)};
    std::size_t unreadable = 0;
    int first_code = err_none;
    for (const auto& [a, c] : snap.cells)
        if (!c.word) {
            ++unreadable;
            if (first_code == err_none)
                first_code = c.error;
        }
    json j = {{"command", "eeprom snapshot"},
              {"result", unreadable ? first_code : 0},
              {"file", file},
              {"words", snap.cells.size()},
              {"unreadable", unreadable},
              {"map", n->map_name.empty() ? json(nullptr) : json(n->map_name)}};
    std::string text = "saved " + std::to_string(snap.cells.size()) + " words (" + hex_byte(range.first) + " to " +
                       hex_byte(range.last) + ") to " + file;
    if (unreadable)
        text += "; " + std::to_string(unreadable) + " could not be read and are marked unreadable";
    return finish_with(s, unreadable ? first_code : exit_ok, j, text);
}

command_finish declare_snapshot(CLI::App& app)
{
    struct values {
        std::string file, range;
        bool force = false;
    };
    auto v = std::make_shared<values>();
    app.add_option("FILE", v->file, "the snapshot file to write (JSON)")->required();
    app.add_option("--range", v->range, "addresses A-B only (default 0-255)");
    app.add_flag("--force", v->force, "replace FILE when it exists");
    return [v] {
        eeprom_range range;
        if (!v->range.empty()) {
            auto r = parse_eeprom_range(v->range);
            if (!r)
                throw bad_argument("--range takes A-B with 0 <= A <= B <= 255 (0x hex allowed), not '" + v->range + "'",
                                   v->range);
            range = *r;
        }
        if (v->file.empty())
            throw bad_argument("FILE must not be empty", v->file);
        std::error_code ec;
        // Before anything goes on the line: a file that would be refused at the end.
        if (!v->force && std::filesystem::symlink_status(v->file, ec).type() != std::filesystem::file_type::not_found)
            throw bad_argument("'" + v->file + "' exists (--force replaces it)", v->file);
        return make_command(true, [file = v->file, range, force = v->force](cli_session& s) {
            return snapshot(s, file, range, force);
        });
    };
}

// --- eeprom diff --------------------------------------------------------------------

struct side {
    std::string name;  // a file, or "live"
    std::optional<eeprom_snapshot> snap;
};

command_outcome diff(cli_session& s, const std::string& a_name, const std::string& b_name, bool all)
{
    side a{a_name, {}}, b{b_name, {}};
    for (side* x : {&a, &b}) {
        if (x->name == "live")
            continue;
        std::string error;
        x->snap = load_snapshot(x->name, error);
        if (!x->snap)
            return {s.ended(exit_no_input, "eeprom diff: cannot read " + error)};
    }
    const auto n = s.protocol().is_open() ? names_for(s) : std::make_shared<naming>();
    for (side* x : {&a, &b}) {
        if (x->snap)
            continue;
        // The supply at the addresses the other side holds (all of them when both are live).
        const side& other = x == &a ? b : a;
        x->snap = read_live(s, *n, other.snap ? addresses_of(*other.snap) : every_address(), "reading");
        if (!x->snap->complete) {
            if (gone(*x->snap))
                return {s.device_gone()};
            return {s.ended(exit_interrupted, "eeprom diff: stopped while reading the supply")};
        }
    }
    const eeprom_diff d = compare_snapshots(*a.snap, *b.snap, n->names, all);
    const bool json_out = s.options().json;
    auto line = [&](const eeprom_difference& x, const char* kind) {
        json j = {{"command", "eeprom diff"}, {"kind", kind},     {"address", hex_byte(x.address)},
                  {"name", x.naming.name},    {"a", cell_json(x.a)}, {"b", cell_json(x.b)}};
        if (x.naming.cls)
            j["class"] = std::string(class_key(*x.naming.cls));
        char t[160];
        std::snprintf(t, sizeof t, "%s  %-24s  %-22s  %s", hex_byte(x.address).c_str(), naming_text(x.naming).c_str(),
                      cell_text(x.a).c_str(), cell_text(x.b).c_str());
        return s.result(j, t);
    };
    if (!json_out && (!d.differing.empty() || !d.only_a.empty() || !d.only_b.empty() || !d.unit_specific.empty())) {
        char head[320];
        std::snprintf(head, sizeof head, "%-4s  %-24s  %-22s  %s", "", "name", ("A: " + a.name).c_str(),
                      ("B: " + b.name).c_str());
        if (!s.result({}, head))
            return {exit_io_error};
    }
    for (const auto& x : d.differing)
        if (!line(x, "differs"))
            return {exit_io_error};
    for (const auto& x : d.only_a)
        if (!line(x, "only_a"))
            return {exit_io_error};
    for (const auto& x : d.only_b)
        if (!line(x, "only_b"))
            return {exit_io_error};
    if (!d.unit_specific.empty()) {
        if (!json_out && !s.result({}, "expected to differ between units (identity, calibration; --all counts them):"))
            return {exit_io_error};
        for (const auto& x : d.unit_specific)
            if (!line(x, "unit_specific"))
                return {exit_io_error};
    }
    const bool same = d.same(all);
    const std::size_t differing = d.differing.size();
    std::string text = std::to_string(d.compared) + " addresses compared: " + std::to_string(d.equal) + " equal, " +
                       std::to_string(differing) + " differ";
    if (!d.unit_specific.empty())
        text += ", " + std::to_string(d.unit_specific.size()) + " expected to differ between units";
    if (!d.only_a.empty() || !d.only_b.empty())
        text += "; " + std::to_string(d.only_a.size()) + " only in A, " + std::to_string(d.only_b.size()) + " only in B";
    text += same ? " (the same)" : "";
    return finish_with(s, same ? exit_ok : 1,
                       {{"command", "eeprom diff"},
                        {"summary", true},
                        {"result", same ? 0 : 1},
                        {"compared", d.compared},
                        {"equal", d.equal},
                        {"differ", differing},
                        {"unit_specific", d.unit_specific.size()},
                        {"only_a", d.only_a.size()},
                        {"only_b", d.only_b.size()}},
                       text);
}

command_finish declare_diff(CLI::App& app)
{
    struct values {
        std::string a, b;
        bool all = false;
    };
    auto v = std::make_shared<values>();
    app.add_option("A", v->a, "a snapshot file, or live (the connected supply)")->required();
    app.add_option("B", v->b, "a snapshot file, or live")->required();
    app.add_flag("--all", v->all, "count identity and calibration addresses as any other");
    return [v] {
        const bool live = v->a == "live" || v->b == "live";
        return make_command(live, [a = v->a, b = v->b, all = v->all](cli_session& s) { return diff(s, a, b, all); });
    };
}

// --- eeprom restore -----------------------------------------------------------------

struct restore_request {
    std::string file;
    std::string undo;
    bool write = false;
    restore_permissions allowed;
};

std::string undo_path_for(const std::string& file)
{
    const std::filesystem::path p(file);
    const std::time_t now = std::time(nullptr);
    std::tm t{};
#ifdef _WIN32
    gmtime_s(&t, &now);
#else
    gmtime_r(&now, &t);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    // Two restores within a second get names of their own: an undo file is never replaced.
    std::error_code ec;
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        const std::filesystem::path undo = p.parent_path() / (p.stem().string() + "-undo-" + stamp + suffix + ".json");
        if (std::filesystem::symlink_status(undo, ec).type() == std::filesystem::file_type::not_found)
            return undo.string();
    }
}

std::string write_text(const planned_write& w)
{
    char t[160];
    std::snprintf(t, sizeof t, "%s  %-24s  %s -> %s", hex_byte(w.address).c_str(), naming_text(w.naming).c_str(),
                  hex_word(w.from).c_str(), hex_word(w.to).c_str());
    return t;
}

command_outcome restore(cli_session& s, const restore_request& r)
{
    std::string error;
    const auto file = load_snapshot(r.file, error);
    if (!file)
        return {s.ended(exit_no_input, "eeprom restore: cannot read " + error)};
    const auto n = names_for(s);
    const eeprom_snapshot live = read_live(s, *n, addresses_of(*file), "reading");
    if (!live.complete) {
        if (gone(live))
            return {s.device_gone()};
        return {s.ended(exit_interrupted, "eeprom restore: stopped while reading the supply; nothing was written")};
    }
    const restore_plan plan = plan_restore(*file, live, n->names, r.allowed);
    if (!plan.refusal.empty())
        return {s.ended(exit_refused, "eeprom restore: refused: " + plan.refusal + " (" +
                                          (plan.other_model ? "--allow-other-model" : "--allow-other-serial") +
                                          " writes anyway); nothing was written")};

    for (const planned_write& w : plan.writes)
        if (!s.result({{"command", "eeprom restore"},
                       {"kind", r.write ? "write" : "would_write"},
                       {"address", hex_byte(w.address)},
                       {"name", w.naming.name},
                       {"from", hex_word(w.from)},
                       {"to", hex_word(w.to)}},
                      (r.write ? "write  " : "would write  ") + write_text(w)))
            return {exit_io_error};
    for (const planned_write& w : plan.refused) {
        const std::string cls(class_key(*w.naming.cls));
        if (!s.result({{"command", "eeprom restore"},
                       {"kind", "refused"},
                       {"address", hex_byte(w.address)},
                       {"name", w.naming.name},
                       {"from", hex_word(w.from)},
                       {"to", hex_word(w.to)},
                       {"class", cls}},
                      "refused  " + write_text(w) + "  (" + cls + ": --allow-" + cls + " writes it)"))
            return {exit_io_error};
    }
    if (!plan.unreadable.empty())
        s.note("left alone, unreadable in the file or on the supply: " + list_text(plan.unreadable));

    json summary = {{"command", "eeprom restore"}, {"summary", true}, {"writes", plan.writes.size()},
                    {"refused", plan.refused.size()}, {"dry_run", !r.write}};
    if (plan.writes.empty()) {
        summary["result"] = 0;
        if (!s.result(summary, "the supply already holds the file's words: nothing to write"))
            return {exit_io_error};
        return {};
    }
    if (!r.write) {
        summary["result"] = 0;
        if (!s.result(summary, "dry run: " + words(plan.writes.size()) + " would be written; nothing was written (--write writes them)"))
            return {exit_io_error};
        return {};
    }

    const std::string undo = r.undo.empty() ? undo_path_for(r.file) : r.undo;
    if (!save_snapshot(undo, undo_snapshot(live, plan), false, error, n->names))
        return {s.ended(exit_cannot_create, "eeprom restore: the undo snapshot cannot be saved (" + error +
                                                "); nothing was written")};
    summary["undo"] = undo;
    engine_eeprom_port port(s.protocol());
    restore_run run(port, plan, *file);
    while (run.step())
        if (s.stop_requested())
            run.stop();
    const restore_report& rep = run.report();
    summary["verified"] = rep.verified.size();
    if (rep.ok()) {
        summary["result"] = 0;
        if (!s.result(summary, "restored and verified " + words(rep.verified.size()) + "; a full re-read matches " + r.file + "; undo snapshot: " + undo))
            return {exit_io_error};
        return {};
    }
    std::string text = "eeprom restore: stopped";
    if (rep.failed)
        text += " at " + hex_byte(*rep.failed);
    text += ": " + rep.failure + "\n  written and verified: " + list_text(rep.verified) +
            "\n  not written: " + list_text(rep.not_written);
    if (rep.failed)
        text += "\n  " + hex_byte(*rep.failed) + " may or may not hold its new word";
    for (const eeprom_difference& d : rep.final_differences)
        text += "\n  after the restore " + hex_byte(d.address) + " holds " + cell_text(d.b) + ", the file " +
                cell_text(d.a);
    text += "\n  undo snapshot: " + undo + " (eeprom restore " + undo + " --write puts back what was there)";
    int status = s.stop_requested() ? exit_interrupted : rep.code != err_none ? rep.code : exit_verify_failed;
    summary.erase("summary");
    summary["verified_addresses"] = list_text(rep.verified);
    summary["not_written"] = list_text(rep.not_written);
    return {s.ended(status, text, summary)};
}

command_finish declare_restore(CLI::App& app)
{
    auto v = std::make_shared<restore_request>();
    app.add_option("FILE", v->file, "the snapshot to restore")->required();
    app.add_flag("--write", v->write, "carry it out (without: a dry run that only reads)");
    app.add_flag("--allow-other-model", v->allowed.other_model, "write a snapshot of another model");
    app.add_flag("--allow-other-serial", v->allowed.other_serial, "write a snapshot of another serial number");
    app.add_flag("--allow-identity", v->allowed.identity, "write addresses of the class identity too");
    app.add_flag("--allow-calibration", v->allowed.calibration, "write addresses of the class calibration too");
    app.add_option("--undo", v->undo, "where the undo snapshot goes (default: FILE-undo-TIME.json beside FILE)");
    return [v] {
        std::error_code ec;
        if (!v->undo.empty() &&
            std::filesystem::symlink_status(v->undo, ec).type() != std::filesystem::file_type::not_found)
            throw bad_argument("'" + v->undo + "' exists: an undo snapshot never replaces a file", v->undo);
        return make_command(true, [r = *v](cli_session& s) { return restore(s, r); });
    };
}

} // namespace

command_finish declare_eeprom_snapshot(CLI::App& app)
{
    return declare_snapshot(app);
}

command_finish declare_eeprom_diff(CLI::App& app)
{
    return declare_diff(app);
}

command_finish declare_eeprom_restore(CLI::App& app)
{
    return declare_restore(app);
}
