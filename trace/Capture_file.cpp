#include "trace/Capture_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "trace/Exchange_decode.h"

#ifndef BRONTEL_VERSION
#define BRONTEL_VERSION "unknown"
#endif

namespace {

constexpr const char* format_name = "brontel-capture";
constexpr int format_version = 1;

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

std::string dump(const ordered& j)
{
    // Port names need not be UTF-8; everything else written here is ASCII.
    return j.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// "2026-12-16T06:01:02.123456Z", for a reader of the file.
std::string utc_text(std::int64_t us)
{
    using namespace std::chrono;
    const sys_time<microseconds> t{microseconds{us}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char s[48];
    std::snprintf(s, sizeof s, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                  static_cast<int>(hms.subseconds().count()));
    return s;
}

std::string system_error(const std::string& what, const std::string& path, int err)
{
    return what + " '" + path + "': " + std::strerror(err);
}

// Opens for writing; with refuse, only a file that does not exist yet (checked and
// created in one step, so nothing made meanwhile is lost).
std::FILE* create_file(const std::string& path, existing_file existing, std::string& error)
{
    int flags = O_WRONLY | O_CREAT | (existing == existing_file::refuse ? O_EXCL : O_TRUNC);
#ifdef O_BINARY
    flags |= O_BINARY;
#endif
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        error = errno == EEXIST ? "'" + path + "' already exists; it is replaced only when asked to."
                                : system_error("cannot create", path, errno);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        error = system_error("cannot write", path, errno);
        ::close(fd);
    }
    return f;
}

// The top-level members of a line whose values are not objects or arrays, gathered
// without building the whole document: the human-readable "decoded" object is lexed
// but never stored, which keeps opening a long capture fast.
class top_members : public nlohmann::json_sax<json> {
public:
    struct member {
        std::string key;
        json value;
    };

    // False when the line is not one JSON object. With skip_decoded, lexing stops at a
    // top-level "decoded" member, which reading never uses and which is most of a line;
    // the line must still end as a whole line does, so one cut short is never taken.
    bool parse(const std::string& line, bool skip_decoded)
    {
        members.clear();
        cursor = 0;
        depth = 0;
        started = false;
        stop_at_decoded = skip_decoded;
        stopped = false;
        const bool ok = json::sax_parse(line, this);
        if (stopped)
            return started && ends_whole(line);
        return ok && started;
    }
    // Whether parsing left out a "decoded" member.
    bool skipped() const { return stopped; }

    // Readers ask in the order the writer wrote, so the search starts after the last find.
    const json* find(std::string_view key) const
    {
        const std::size_t n = members.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (cursor + k) % n;
            if (members[i].key == key) {
                cursor = i + 1;
                return &members[i].value;
            }
        }
        return nullptr;
    }

    bool null() override { return put(json()); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return put(json()); }
    bool start_object(std::size_t) override
    {
        if (depth == 0 && started)
            return false;
        started = true;
        ++depth;
        return true;
    }
    bool key(string_t& k) override
    {
        if (depth == 1) {
            if (stop_at_decoded && k == "decoded") {
                stopped = true;
                return false;
            }
            current = std::move(k);
        }
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        ++depth;
        return started;
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool put(json v)
    {
        if (depth == 1)
            members.push_back({std::move(current), std::move(v)});
        return started;
    }

    // A record line ends with its "decoded" object closing and then its own brace.
    static bool ends_whole(const std::string& line)
    {
        const auto last = line.find_last_not_of(" \t");
        if (last == std::string::npos || last == 0 || line[last] != '}')
            return false;
        const auto before = line.find_last_not_of(" \t", last - 1);
        return before != std::string::npos && line[before] == '}';
    }

    std::vector<member> members;
    mutable std::size_t cursor = 0;
    std::string current;
    int depth = 0;
    bool started = false;
    bool stop_at_decoded = false;
    bool stopped = false;
};

// Builds one line of JSON member by member.
class line_builder {
public:
    line_builder() { out.reserve(768); }

    template <typename T>
    void number(std::string_view key, T v)
    {
        name(key);
        out += std::to_string(v);
    }
    void boolean(std::string_view key, bool v)
    {
        name(key);
        out += v ? "true" : "false";
    }
    void text(std::string_view key, std::string_view v)
    {
        name(key);
        // Everything decoded is ASCII; anything else is the library's to escape.
        if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
            out += '"';
            out += v;
            out += '"';
        } else {
            out += json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    void open_object(std::string_view key)
    {
        name(key);
        out += '{';
        first = true;
    }
    void close_object() { out += '}'; }
    std::string finish()
    {
        out += '}';
        return std::move(out);
    }

private:
    void name(std::string_view key)
    {
        out += first ? "\"" : ",\"";
        first = false;
        out += key;
        out += "\":";
    }

    std::string out = "{";
    bool first = true;
};

// A line's field, checked for presence, type and range.
class line_reader {
public:
    line_reader(const top_members& j, std::string& error) : obj(j), err(error) {}

    template <typename T>
    bool integer(const char* key, T& out)
    {
        const json* v = find(key);
        if (!v)
            return false;
        if (!v->is_number_integer())
            return fail(key, "is not a whole number");
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(key, "is out of range");
            out = static_cast<T>(u);
            return true;
        }
        const auto i = v->get<std::int64_t>();
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return fail(key, "is out of range");
        out = static_cast<T>(i);
        return true;
    }

    bool boolean(const char* key, bool& out) { return scalar(key, out, &json::is_boolean, "is not true or false"); }
    bool text(const char* key, std::string& out) { return scalar(key, out, &json::is_string, "is not a text"); }

    bool bytes(const char* key, vbyte& out)
    {
        std::string s;
        if (!text(key, s))
            return false;
        auto b = parse_hex_bytes(s);
        if (!b)
            return fail(key, "is not hex bytes like \"13 3E 02\"");
        out = std::move(*b);
        return true;
    }

    // A member newer writers add: absent is fine, present it must be right.
    bool optional_bytes(const char* key, vbyte& out)
    {
        if (!obj.find(key))
            return true;
        return bytes(key, out);
    }

    bool optional_word(const char* key, std::optional<std::uint16_t>& out)
    {
        if (!obj.find(key))
            return true;
        std::uint16_t w = 0;
        if (!integer(key, w))
            return false;
        out = w;
        return true;
    }

    bool checksum_kind(const char* key, bool& crc)
    {
        std::string s;
        if (!text(key, s))
            return false;
        if (s != "crc8" && s != "additive")
            return fail(key, "is neither \"crc8\" nor \"additive\"");
        crc = s == "crc8";
        return true;
    }

private:
    template <typename T>
    bool scalar(const char* key, T& out, bool (json::*is_kind)() const noexcept, const char* why)
    {
        const json* v = find(key);
        if (!v)
            return false;
        if (!(v->*is_kind)())
            return fail(key, why);
        out = v->get<T>();
        return true;
    }

    const json* find(const char* key)
    {
        const json* v = obj.find(key);
        if (!v)
            err = std::string("\"") + key + "\" is missing";
        return v;
    }

    bool fail(const char* key, const char* why)
    {
        err = std::string("\"") + key + "\" " + why;
        return false;
    }

    const top_members& obj;
    std::string& err;
};

bool read_header(const top_members& j, capture_header& h, std::string& error)
{
    line_reader in(j, error);
    std::string format;
    int version = 0;
    if (!in.text("format", format))
        return false;
    if (format != format_name) {
        error = "this is not a Brontel capture (format \"" + format + "\")";
        return false;
    }
    if (!in.integer("version", version))
        return false;
    if (version != format_version) {
        error = "capture format version " + std::to_string(version) + " is not one this tool reads (" +
                std::to_string(format_version) + ")";
        return false;
    }
    if (!(in.text("tool", h.tool) && in.text("port", h.port) && in.boolean("bus_timers", h.bus_timers) &&
          in.boolean("checksums", h.checksums) && in.checksum_kind("checksum", h.crc_checksum) &&
          in.bytes("model_bytes", h.model) && in.bytes("serial_number_bytes", h.serial_number) &&
          in.optional_bytes("identification_bytes", h.identification) && in.optional_word("firmware", h.firmware)))
        return false;
    // A capture made without a register map has none.
    if (j.find("map_text"))
        return in.text("map", h.map_name) && in.text("map_text", h.map_text);
    return true;
}

bool read_record(const top_members& j, exchange_record& r, std::string& error)
{
    line_reader in(j, error);
    std::string op, context;
    if (!(in.integer("n", r.number) && in.integer("start_us", r.start_us) &&
          in.integer("request_done_us", r.request_done_us) && in.integer("first_answer_us", r.first_answer_us) &&
          in.integer("last_answer_us", r.last_answer_us) && in.integer("max_gap_us", r.max_gap_us) &&
          in.integer("end_us", r.end_us) && in.text("op", op) && in.text("context", context)))
        return false;
    const auto o = operation_from_key(op);
    if (!o) {
        error = "\"op\" \"" + op + "\" is not an operation this tool knows";
        return false;
    }
    const auto c = context_from_key(context);
    if (!c) {
        error = "\"context\" \"" + context + "\" is not one this tool knows";
        return false;
    }
    r.op = *o;
    r.context = *c;
    return in.integer("command", r.command) && in.integer("eeprom_address", r.eeprom_address) &&
           in.integer("length", r.length) && in.integer("value", r.value) && in.boolean("value_valid", r.value_valid) &&
           in.boolean("bus_timers", r.bus_timers) && in.boolean("checksums", r.checksums) &&
           in.checksum_kind("checksum", r.crc_checksum) && in.integer("result", r.result) &&
           in.integer("recovery_cycles", r.recovery_cycles) && in.integer("recovery_bytes", r.recovery_bytes) &&
           in.bytes("sent", r.bytes.first) && in.bytes("answers", r.bytes.second) &&
           in.bytes("after", r.bytes.third);
}

} // namespace

std::FILE* create_output_file(const std::string& path, existing_file existing, std::string& error)
{
    return create_file(path, existing, error);
}

std::string capture_tool()
{
    return std::string("Brontel ") + BRONTEL_VERSION;
}

std::string capture_header_line(const capture_header& h)
{
    ordered j;
    j["format"] = format_name;
    j["version"] = format_version;
    j["tool"] = h.tool;
    j["port"] = h.port;
    j["bus_timers"] = h.bus_timers;
    j["checksums"] = h.checksums;
    j["checksum"] = h.crc_checksum ? "crc8" : "additive";
    j["model"] = printable_text(h.model);
    j["serial_number"] = printable_text(h.serial_number);
    j["model_bytes"] = hex_bytes(h.model);
    j["serial_number_bytes"] = hex_bytes(h.serial_number);
    if (!h.identification.empty())
        j["identification_bytes"] = hex_bytes(h.identification);
    if (h.firmware)
        j["firmware"] = *h.firmware;
    if (!h.map_text.empty()) {
        j["map"] = h.map_name;
        j["map_text"] = h.map_text;
    }
    return dump(j);
}

std::string capture_record_line(const exchange_record& r)
{
    // Written member by member rather than through a document: a capture of a long run
    // has to save in well under a second. Texts still go through the library's escaping.
    line_builder j;
    j.number("n", r.number);
    j.text("time", utc_text(r.start_us));
    j.number("start_us", r.start_us);
    j.number("request_done_us", r.request_done_us);
    j.number("first_answer_us", r.first_answer_us);
    j.number("last_answer_us", r.last_answer_us);
    j.number("max_gap_us", r.max_gap_us);
    j.number("end_us", r.end_us);
    j.text("op", operation_key(r.op));
    j.text("context", context_key(r.context));
    j.number("command", r.command);
    j.number("eeprom_address", r.eeprom_address);
    j.number("length", r.length);
    j.number("value", r.value);
    j.boolean("value_valid", r.value_valid);
    j.boolean("bus_timers", r.bus_timers);
    j.boolean("checksums", r.checksums);
    j.text("checksum", r.crc_checksum ? "crc8" : "additive");
    j.number("result", r.result);
    j.number("recovery_cycles", r.recovery_cycles);
    j.number("recovery_bytes", r.recovery_bytes);
    j.text("sent", hex_bytes(r.bytes.first));
    j.text("answers", hex_bytes(r.bytes.second));
    j.text("after", hex_bytes(r.bytes.third));
    j.open_object("decoded");
    // What the fields above already say, and verdicts with nothing to report, are left
    // out: the file stays small enough to open fast.
    for (const auto& f : decode(r).fields())
        if (f.label != "Operation" && f.label != "Address byte" && f.text != "all answers as expected" &&
            f.text != "Completed.")
            j.text(f.label, f.text);
    j.close_object();
    return j.finish();
}

capture_writer::~capture_writer()
{
    close();
}

capture_writer::capture_writer(capture_writer&& other) noexcept
    : file(std::exchange(other.file, nullptr)), path_(std::move(other.path_)), message(std::move(other.message))
{
}

capture_writer& capture_writer::operator=(capture_writer&& other) noexcept
{
    if (this != &other) {
        close();
        file = std::exchange(other.file, nullptr);
        path_ = std::move(other.path_);
        message = std::move(other.message);
    }
    return *this;
}

bool capture_writer::open(const std::string& path, const capture_header& h, existing_file existing)
{
    close();
    message.clear();
    file = create_file(path, existing, message);
    if (!file)
        return false;
    path_ = path;
    return put(capture_header_line(h));
}

bool capture_writer::append(const exchange_record& r)
{
    if (!file) {
        message = "no capture file is open";
        return false;
    }
    return put(capture_record_line(r));
}

bool capture_writer::put(const std::string& line)
{
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fputc('\n', file) == EOF ||
        std::fflush(file) != 0) {
        message = system_error("cannot write", path_, errno);
        return false;
    }
    return true;
}

bool capture_writer::close()
{
    if (!file)
        return true;
    const bool ok = std::fclose(file) == 0;
    file = nullptr;
    if (!ok && message.empty())
        message = system_error("cannot write", path_, errno);
    return ok;
}

bool save_capture(const std::string& path, const capture_header& h, const std::vector<exchange_record>& records,
                  existing_file existing, std::string& error)
{
    // A file being replaced is kept until the new one is complete.
    const std::string target = existing == existing_file::replace ? path + ".part" : path;
    std::FILE* f = create_file(target, existing, error);
    if (!f)
        return false;
    std::string line = capture_header_line(h);
    line += '\n';
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    for (std::size_t i = 0; ok && i < records.size(); ++i) {
        line = capture_record_line(records[i]);
        line += '\n';
        ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    const int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        error = system_error("cannot write", target, err ? err : errno);
        std::remove(target.c_str());
        return false;
    }
    if (target != path) {
        std::error_code ec;
        std::filesystem::rename(target, path, ec);
        if (ec) {
            error = "cannot replace '" + path + "': " + ec.message();
            std::remove(target.c_str());
            return false;
        }
    }
    return true;
}

capture_contents read_capture(std::istream& in)
{
    capture_contents c;
    std::string line;
    std::size_t number = 0;
    bool have_header = false;
    top_members j;
    while (std::getline(in, line)) {
        ++number;
        const bool cut = in.eof();  // the last line, without its line end
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::string why;
        // A line that does not read with its "decoded" member skipped is read again whole,
        // so that whatever is wrong with it is named as it would be without the shortcut.
        const bool skipping = have_header;
        bool parsed = j.parse(line, skipping);
        exchange_record r;
        if (parsed && skipping && !read_record(j, r, why)) {
            why.clear();
            parsed = j.parse(line, false);
        } else if (parsed && skipping) {
            c.records.push_back(std::move(r));
            continue;
        } else if (!parsed && skipping) {
            parsed = j.parse(line, false);
        }
        if (!parsed) {
            why = cut ? "the file ends in the middle of this line (it was cut short)" : "this line is not a JSON object";
        } else if (!have_header) {
            have_header = read_header(j, c.header, why);
        } else if (read_record(j, r, why)) {
            c.records.push_back(std::move(r));
        }
        if (!why.empty()) {
            c.error_line = number;
            const std::size_t n = c.records.size();
            c.error = "line " + std::to_string(number) + ": " + why + "; " +
                      (n == 0   ? std::string("no exchange came before it.")
                       : n == 1 ? std::string("the exchange before it is kept.")
                                : "the " + std::to_string(n) + " exchanges before it are kept.");
            return c;
        }
    }
    if (!have_header)
        c.error = "the file is empty: it holds no capture header.";
    return c;
}

capture_contents open_capture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        capture_contents c;
        c.error = system_error("cannot open", path, errno);
        return c;
    }
    return read_capture(in);
}
