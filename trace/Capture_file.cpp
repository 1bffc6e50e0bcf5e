// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Capture_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "trace/Exchange_decode.h"
#include "trace/Words.h"

#ifndef BRONTEL_VERSION
// Used when the build defines no version; capture_tool() then gives "Brontel unknown".
#define BRONTEL_VERSION "unknown"
#endif

namespace {

// read_header compares this name and the version below for equality, so changing either makes
// existing captures unreadable to the new build.
constexpr const char* format_name = "brontel-capture";
constexpr int format_version = 1;

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Bytes that are not valid UTF-8 become U+FFFD instead of making the library throw, so such a port
// name does not read back byte for byte.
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
    // Rounding down, not towards zero, keeps the time of day non-negative before 1970: -1 us falls
    // on 1969-12-31 and prints as 23:59:59.999999.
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
        const int e = errno;
        error = e == EEXIST ? "'" + path + "' already exists; it is replaced only when asked to."
                            : system_error("cannot create", path, e);
        errno = e;  // the caller may try another name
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
        // All state from the previous line is reset here, so one object can serve a whole file and
        // reuse the vector's storage.
        members.clear();
        cursor = 0;
        depth = 0;
        started = false;
        stop_at_decoded = skip_decoded;
        stopped = false;
        // A handler returning false makes sax_parse return false, so a deliberate stop at
        // "decoded" looks like a failure here; the stopped flag tells the two apart.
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
        // The search wraps round, so a key behind the cursor is still found, only more slowly.
        // With 20 members and the cursor at 5, the indexes tried are 5 to 19, then 0 to 4. With no
        // members the loop never runs, so the modulo never sees zero.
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

    // A null is stored like any other scalar, so "n": null is found and then refused by type ("is
    // not a whole number") rather than called missing.
    bool null() override { return put(json()); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return put(json()); }
    bool start_object(std::size_t) override
    {
        // Only one object may stand at the top level of a line.
        if (depth == 0 && started)
            return false;
        started = true;
        ++depth;
        return true;
    }
    // Keys of nested objects are dropped, and a "decoded" key deeper down does not stop the parse.
    // Members that come before the stop are already stored and stay usable.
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
        // An array as the outermost value arrives before any object has started, so this is false
        // and ends the parse.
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
        // Depth 1 means directly inside the line's own object. Scalars in nested objects and
        // arrays are passed over, so a member holding one of those is never stored and find()
        // reports it as absent.
        if (depth == 1)
            members.push_back({std::move(current), std::move(v)});
        // False for a bare scalar such as 42 on a line, which makes parse() refuse it.
        return started;
    }

    // Whether the line, read up to its top-level "decoded" key, is one whole record:
    // that member's value an object with balanced braces (its contents unread), then
    // only the record's own closing brace. Anything after it (a second record, garbage)
    // and the line is not one record.
    static bool ends_whole(const std::string& line)
    {
        const std::size_t n = line.size();
        std::size_t i = 0;
        int depth = 0;
        // Find the top-level key: strings skipped with their escapes, depth counted.
        for (;; ++i) {
            if (i >= n)
                return false;
            const char c = line[i];
            if (c == '"') {
                const std::size_t start = i;
                if (!skip_string(line, i))
                    return false;
                if (depth == 1 && line.compare(start, i - start + 1, "\"decoded\"") == 0) {
                    ++i;
                    break;
                }
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
        }
        i = skip_blanks(line, i);
        if (i >= n || line[i] != ':')
            return false;
        i = skip_blanks(line, i + 1);
        if (i >= n || line[i] != '{')
            return false;
        for (int inner = 0; i < n; ++i) {
            const char c = line[i];
            if (c == '"') {
                if (!skip_string(line, i))
                    return false;
            } else if (c == '{' || c == '[') {
                ++inner;
            } else if ((c == '}' || c == ']') && --inner == 0) {
                break;
            }
        }
        if (i >= n)
            return false;
        i = skip_blanks(line, i + 1);
        if (i >= n || line[i] != '}')
            return false;
        return skip_blanks(line, i + 1) == n;
    }

    // From the opening quote at i to its closing quote; false when the line ends first.
    static bool skip_string(const std::string& line, std::size_t& i)
    {
        for (++i; i < line.size(); ++i) {
            if (line[i] == '\\')
                ++i;
            else if (line[i] == '"')
                return true;
        }
        return false;
    }

    static std::size_t skip_blanks(const std::string& line, std::size_t i)
    {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        return i;
    }

    std::vector<member> members;
    // Mutable because find() is const yet moves it. It is only a hint for speed and may equal the
    // member count, which the modulo in find() brings back to 0.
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
        // The first member inside the new object must not be preceded by a comma.
        first = true;
    }
    void close_object() { out += '}'; }
    std::string finish()
    {
        out += '}';
        // Moves the text out, so the builder is spent after this call.
        return std::move(out);
    }

private:
    // Writes the separating comma when needed, then the key exactly as given: keys are not
    // escaped, so they must hold no quote, backslash or control character.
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
    // Keeps references only, so both arguments must outlive the reader. The error text is written
    // only on a failure, which lets callers take an empty text as success.
    line_reader(const top_members& j, std::string& error) : obj(j), err(error) {}

    template <typename T>
    bool integer(const char* key, T& out)
    {
        const json* v = find(key);
        if (!v)
            return false;
        // A number with a fraction or exponent, or one too large for 64 bits, is held by the
        // library as floating point and is refused here.
        if (!v->is_number_integer())
            return fail(key, "is not a whole number");
        // The parser stores non-negative integers as unsigned and negative ones as signed, so each
        // needs its own check. For a 16-bit unsigned T, 65535 is taken, 65536 is refused here, and
        // -1 is refused below because it is under the minimum of 0.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return fail(key, "is out of range");
            out = static_cast<T>(u);
            return true;
        }
        const auto i = v->get<std::int64_t>();
        // The i > 0 test must come before the cast to unsigned, which would turn a negative value
        // into a huge one and refuse it wrongly.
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
        // The output is set only after the whole text has parsed; on a failure it keeps its former
        // value.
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
        if (s != checksum_kind_key(checksum_kind::crc8) && s != checksum_kind_key(checksum_kind::additive))
            return fail(key, "is neither \"crc8\" nor \"additive\"");
        crc = s == checksum_kind_key(checksum_kind::crc8);
        return true;
    }

    // One field of the record's list. A field the list does not require keeps its
    // default when the line lacks it: a capture written before the field existed.
    template <typename T>
    bool field(const field_info& f, T& out)
    {
        if (!f.required && !obj.find(f.key))
            return true;
        if constexpr (std::is_same_v<T, bool>) {
            return f.form == field_form::checksum_kind ? checksum_kind(f.key, out) : boolean(f.key, out);
        } else if constexpr (std::is_same_v<T, exchange_op>) {
            std::string key;
            if (!text(f.key, key))
                return false;
            const auto o = operation_from_key(key);
            if (!o) {
                err = std::string("\"") + f.key + "\" \"" + key + "\" is not an operation this tool knows";
                return false;
            }
            out = *o;
            return true;
        } else if constexpr (std::is_same_v<T, exchange_context>) {
            std::string key;
            if (!text(f.key, key))
                return false;
            const auto c = context_from_key(key);
            if (!c) {
                err = std::string("\"") + f.key + "\" \"" + key + "\" is not one this tool knows";
                return false;
            }
            out = *c;
            return true;
        } else if constexpr (std::is_same_v<T, undecoded_reason>) {
            std::string key;
            if (!text(f.key, key))
                return false;
            const auto why = undecoded_reason_from_key(key);
            if (!why) {
                err = std::string("\"") + f.key + "\" \"" + key + "\" is not one this tool knows";
                return false;
            }
            out = *why;
            return true;
        } else {
            return integer(f.key, out);
        }
    }

private:
    template <typename T>
    bool scalar(const char* key, T& out, bool (json::*is_kind)() const noexcept, const char* why)
    {
        const json* v = find(key);
        if (!v)
            return false;
        // The type is tested before get<T>(), which throws on a mismatch; a malformed file must
        // end in an error text, not an exception.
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

bool read_spy_header(const top_members& j, capture_header& h, std::string& error)
{
    const json* spy = j.find("spy");
    if (!spy)
        return true;
    const json* client = j.find("client_side");
    if (!spy->is_string() || !client || !client->is_string()) {
        error = "\"spy\" and \"client_side\" must both be texts";
        return false;
    }
    h.spy = spy->get<std::string>();
    h.client_side = client->get<std::string>();
    if (const json* t = j.find("latency_timer_ms")) {
        if (!t->is_number_integer() || t->get<std::int64_t>() < 0 || t->get<std::int64_t>() > 1000) {
            error = "\"latency_timer_ms\" is not a whole number of milliseconds";
            return false;
        }
        h.latency_timer_ms = t->get<int>();
    }
    return true;
}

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
          in.optional_bytes("identification_bytes", h.identification) && in.optional_word("firmware", h.firmware) &&
          read_spy_header(j, h, error)))
        return false;
    // A capture made without a register map has none.
    if (j.find("map_text"))
        return in.text("map", h.map_name) && in.text("map_text", h.map_text);
    return true;
}

bool read_record(const top_members& j, exchange_record& r, std::string& error)
{
    line_reader in(j, error);
    bool ok = true;
    visit_fields(r, [&](const field_info& f, auto& v) { ok = ok && in.field(f, v); });
    return ok && in.bytes("sent", r.bytes.first) && in.bytes("answers", r.bytes.second) &&
           in.bytes("after", r.bytes.third);
}

std::string kept_text(std::size_t n)
{
    return n == 0   ? std::string("no exchange came before it.")
           : n == 1 ? std::string("the exchange before it is kept.")
                    : "the " + std::to_string(n) + " exchanges before it are kept.";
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
    j["checksum"] = checksum_kind_key(kind_of(h.crc_checksum));
    j["model"] = printable_text(h.model);
    j["serial_number"] = printable_text(h.serial_number);
    j["model_bytes"] = hex_bytes(h.model);
    j["serial_number_bytes"] = hex_bytes(h.serial_number);
    if (!h.identification.empty())
        j["identification_bytes"] = hex_bytes(h.identification);
    if (h.firmware)
        j["firmware"] = *h.firmware;
    if (!h.spy.empty()) {
        j["spy"] = h.spy;
        j["client_side"] = h.client_side;
        if (h.latency_timer_ms >= 0)
            j["latency_timer_ms"] = h.latency_timer_ms;
    }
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
    visit_fields(r, [&](const field_info& f, const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if (std::string_view(f.key) == "start_us")
            j.text("time", utc_text(r.start_us));  // for a reader of the file
        if constexpr (std::is_same_v<T, bool>) {
            if (f.form == field_form::checksum_kind)
                j.text(f.key, checksum_kind_key(kind_of(v)));
            else
                j.boolean(f.key, v);
        } else if constexpr (std::is_same_v<T, exchange_op>) {
            j.text(f.key, operation_key(v));
        } else if constexpr (std::is_same_v<T, exchange_context>) {
            j.text(f.key, context_key(v));
        } else if constexpr (std::is_same_v<T, undecoded_reason>) {
            j.text(f.key, undecoded_reason_key(v));
        } else {
            j.number(f.key, v);
        }
    });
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
    // On self-assignment, close() would shut the very file that is to be kept.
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
    // Any earlier capture is closed first, and the message is cleared after that so that an error
    // from closing it is not taken for one about the new file.
    close();
    message.clear();
    file = create_file(path, existing, message);
    if (!file)
        return false;
    // Set before the header is written, because put() names this path in its error.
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
    // Takes the line without its line end. The flush hands each line to the operating system at
    // once, and it also brings out write errors that would otherwise stay hidden in the buffer
    // until a later call.
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fputc('\n', file) == EOF ||
        std::fflush(file) != 0) {
        message = system_error("cannot write", path_, errno);
        return false;
    }
    return true;
}

bool capture_writer::close()
{
    // Closing twice is harmless and counts as success, so the destructor may call this after an
    // explicit close().
    if (!file)
        return true;
    const bool ok = std::fclose(file) == 0;
    // The stream is gone after fclose even if that failed, so the pointer must not be used again.
    file = nullptr;
    // An earlier write error is kept, as it tells where the trouble began.
    if (!ok && message.empty())
        message = system_error("cannot write", path_, errno);
    return ok;
}

namespace {

// Where a replace writes: the file the name leads to (through a symbolic link, to its
// target) and that file's permissions, if it is there. False, with error, for a name
// that cannot be replaced as a file.
bool replace_target(const std::string& path, std::string& target, int& mode, std::string& error)
{
    target = path;
    mode = -1;
#ifndef _WIN32
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return true;  // nothing there yet
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(path, ec);
        const auto real = std::filesystem::canonical(path, ec);
        if (ec) {
            error = "cannot replace '" + path + "': it is a symbolic link to '" + link.string() +
                    "', which cannot be followed (" + ec.message() + ")";
            return false;
        }
        target = real.string();
        if (::stat(target.c_str(), &st) != 0) {
            error = system_error("cannot replace", path, errno);
            return false;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot replace '" + path + "': it is not a regular file";
        return false;
    }
    mode = static_cast<int>(st.st_mode & 07777);
#else
    (void)error;
#endif
    return true;
}

// A new file beside target under a name nobody else has: NAME.part-XXXXXXXX, made
// with O_EXCL so that a file of that name already there is never touched.
std::FILE* create_temporary(const std::string& target, int mode, std::string& name, std::string& error)
{
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()) ^ counter.fetch_add(1));
        name = target + ".part-" + suffix;
        std::string why;
        std::FILE* f = create_file(name, existing_file::refuse, why);
        if (f) {
#ifndef _WIN32
            if (mode >= 0 && ::fchmod(::fileno(f), static_cast<mode_t>(mode)) != 0) {
                error = system_error("cannot keep the permissions of", target, errno);
                std::fclose(f);
                std::remove(name.c_str());
                return nullptr;
            }
#else
            (void)mode;
#endif
            return f;
        }
        if (errno != EEXIST) {
            error = why;
            return nullptr;
        }
    }
    error = "cannot create a temporary file beside '" + target + "'";
    return nullptr;
}

}  // namespace

bool save_capture(const std::string& path, const capture_header& h, const std::vector<exchange_record>& records,
                  existing_file existing, std::string& error)
{
    // A file being replaced is kept until the new one is complete: the new one is
    // written under a fresh name beside it (with its permissions) and renamed over it.
    std::string target = path, temporary = path;
    std::FILE* f = nullptr;
    if (existing == existing_file::replace) {
        int mode = -1;
        if (!replace_target(path, target, mode, error))
            return false;
        f = create_temporary(target, mode, temporary, error);
    } else {
        f = create_file(path, existing, error);
    }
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
        error = system_error("cannot write", temporary, err ? err : errno);
        std::remove(temporary.c_str());
        return false;
    }
    if (temporary != target) {
        std::error_code ec;
        std::filesystem::rename(temporary, target, ec);
        if (ec) {
            error = "cannot replace '" + path + "': " + ec.message();
            std::remove(temporary.c_str());
            return false;
        }
    }
    return true;
}

namespace {

enum class line_end { feed, end_of_file, too_long, none };

// One line without its line feed, read in pieces so that a file with no line feed (a
// device, a binary file) costs no more than the longest line a capture can hold.
line_end next_line(std::istream& in, std::string& line)
{
    line.clear();
    char piece[64 * 1024];
    for (;;) {
        in.getline(piece, sizeof piece);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad())
            return line_end::none;
        if (in.eof()) {
            line.append(piece, got);
            return line.empty() ? line_end::none : line_end::end_of_file;
        }
        if (!in.fail()) {
            line.append(piece, got - 1);  // the feed counts but is not stored
            return line_end::feed;
        }
        // The piece is full: the line goes on.
        line.append(piece, got);
        in.clear();
        if (line.size() > max_capture_line)
            return line_end::too_long;
    }
}

}  // namespace

capture_contents read_capture(std::istream& in)
{
    capture_contents c;
    std::string line;
    std::size_t number = 0;
    bool have_header = false;
    top_members j;
    for (line_end end; (end = next_line(in, line)) != line_end::none;) {
        ++number;
        const bool cut = end == line_end::end_of_file;  // the last line, without its line end
        if (end == line_end::too_long) {
            c.error_line = number;
            c.problem = "line " + std::to_string(number) + ": longer than " +
                        std::to_string(max_capture_line / (1024 * 1024)) +
                        " MiB without a line end: this is not a capture";
            c.error = c.problem + "; " + kept_text(c.records.size());
            return c;
        }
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
            c.problem = "line " + std::to_string(number) + ": " + why;
            c.error = c.problem + "; " + kept_text(c.records.size());
            return c;
        }
    }
    if (in.bad()) {
        c.error = c.problem = "the file could not be read to its end";
        return c;
    }
    if (!have_header)
        c.error = c.problem = "the file is empty: it holds no capture header.";
    return c;
}

capture_contents open_capture(const std::string& path)
{
    // Before the open: a directory opens as a stream that reads nothing on some systems,
    // and fails as "permission denied" on others.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        capture_contents c;
        c.error = c.problem = "cannot open '" + path + "': is a directory";
        return c;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        capture_contents c;
        c.error = c.problem = system_error("cannot open", path, errno);
        return c;
    }
    return read_capture(in);
}
