// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Register_map.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#ifndef BRONTEL_NO_YAML
#include <yaml-cpp/yaml.h>
#endif

#include "trace/Exchange_decode.h"

#ifndef BRONTEL_MAP_DIR
// Turns YAML register maps into lookup tables and uses them to render raw words as text. A folder
// search or a path leads to load_register_map(), which hands the file's bytes to
// parse_register_map(). There the entry parsers throw on the first problem in an entry, and the
// parser catches it, records the position and goes on with the next entry, so a map with errors
// can still be usable; only the failed flag means nothing was loaded. Lookups, model matching and
// register_value() then work on the finished map without changing it. The folder defined here
// applies when the build sets none.
#define BRONTEL_MAP_DIR "/usr/share/brontel/maps"
#endif

namespace {

// ASCII-style case folding, one char at a time. The sizes are compared first because std::equal
// gets no end for b, and the casts matter because std::tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Drops trailing blanks and NUL bytes, so a model text padded to a fixed length compares equal to
// the plain one. The result is a view into the caller's text and lives no longer than it.
std::string_view trim_right(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// The keys are the spellings parse_register() accepts for 'access', so a printed key can be
// written back into a map. A value outside the enumerators comes out as "rw".
std::string_view access_key(register_access a)
{
    switch (a) {
    case register_access::read_only: return "ro";
    case register_access::write_only: return "wo";
    case register_access::read_write: break;
    }
    return "rw";
}

std::string_view width_key(eeprom_width w)
{
    return w == eeprom_width::byte ? "byte" : "word";
}

std::string_view class_key(eeprom_class c)
{
    switch (c) {
    case eeprom_class::identity: return "identity";
    case eeprom_class::calibration: return "calibration";
    case eeprom_class::setting: break;
    }
    return "setting";
}

// Shifts the field down to bit 0 and masks off what lies above. With low_bit 4 and width 3, raw
// 0x00B5 becomes 0x000B after the shift and 3 after the mask.
std::uint16_t bit_field::extract(std::uint16_t raw) const
{
    // A full-width field takes the constant, which also keeps large widths out of the shift.
    const unsigned mask = width >= 16 ? 0xFFFFu : ((1u << width) - 1u);
    return static_cast<std::uint16_t>((static_cast<unsigned>(raw) >> low_bit) & mask);
}

// The cast through int16_t reinterprets the top bit as a sign: 0xFFFF gives -1 for a signed
// register and 65535 otherwise.
double word_register::numeric(std::uint16_t raw) const
{
    return is_signed ? static_cast<double>(static_cast<std::int16_t>(raw)) : static_cast<double>(raw);
}

double word_register::scaled(std::uint16_t raw) const
{
    // Multiplying before dividing keeps decimal steps exact: raw 12034 with divisor 1000 is 12034
    // / 1000, the double nearest to 12.034, whereas a factor of 0.001 would bring in its own
    // rounding.
    return numeric(raw) * factor / divisor + offset;
}

// Matches the unscaled, unsigned word, so a signed register's names are also keyed 0 to 0xFFFF.
// The pointer refers into this register's own list; null means the value has no name.
const named_value* word_register::value_name(std::uint16_t raw) const
{
    for (const auto& v : values)
        if (v.value == raw)
            return &v;
    return nullptr;
}

// The low byte is the major number and the high byte the minor one, so 0x0105 reads as 05.01.
firmware_revision revision_of(std::uint16_t firmware_word, std::string_view model)
{
    // The same digits as the window's revision text: a "U" model answers ASCII digits.
    int r = firmware_word;
    // Takes the ASCII '0' off both bytes at once: 0x3135 - 0x3030 = 0x0105, again 05.01.
    if (!model.empty() && model[0] == 'U')
        r -= 0x3030;
    return {r & 0xFF, (r >> 8) & 0xFF};
}

// The model text must agree in letter case too; only the padding is ignored. The firmware limits
// are both inclusive, and a missing one leaves that side open.
bool model_match::fits(std::string_view supply_model, std::uint16_t firmware) const
{
    if (trim_right(supply_model) != trim_right(model))
        return false;
    const firmware_revision rev = revision_of(firmware, supply_model);
    // firmware_revision compares major first and then minor as numbers, so 5.2 is below 5.10.
    if (firmware_min && rev < *firmware_min)
        return false;
    return !(firmware_max && rev > *firmware_max);
}

// Returns a pointer into the registers vector, or null. Adding to the vector or destroying the map
// makes it invalid.
const word_register* register_map::find(std::uint8_t code) const
{
    for (const auto& r : registers)
        if (r.code == code)
            return &r;
    return nullptr;
}

const word_register* register_map::find(std::string_view register_name) const
{
    for (const auto& r : registers)
        if (same_name(r.name, register_name))
            return &r;
    return nullptr;
}

const eeprom_entry* register_map::find_eeprom(std::uint8_t address) const
{
    for (const auto& e : eeprom)
        if (e.address == address)
            return &e;
    return nullptr;
}

const eeprom_entry* register_map::find_eeprom(std::string_view entry_name) const
{
    for (const auto& e : eeprom)
        if (same_name(e.name, entry_name))
            return &e;
    return nullptr;
}

// A map without models fits no supply, so find_map_for() passes it over; it can still be opened by
// name or path.
bool register_map::fits(std::string_view supply_model, std::uint16_t firmware) const
{
    return std::any_of(models.begin(), models.end(),
                       [&](const model_match& m) { return m.fits(supply_model, firmware); });
}

std::string map_error::text() const
{
    std::string s = file;
    if (line > 0)
        s += ":" + std::to_string(line) + ":" + std::to_string(column);
    return s + ": " + reason;
}

#ifdef BRONTEL_NO_YAML

map_load parse_register_map(std::string_view yaml, const std::string& file)
{
    map_load out;
    out.failed = true;
    out.map.text = std::string(yaml);
    out.errors.push_back({file, 0, 0, "register maps are not supported by this build"});
    return out;
}

#else

namespace {

// One bad entry: where and why.
struct entry_error {
    YAML::Mark mark;
    std::string reason;
};

// Abandons the current entry by throwing; parse_register_map() turns the exception into a
// map_error. Being noreturn, it can end functions that return a value, such as number() and
// required(), without a dummy return.
[[noreturn]] void fail(const YAML::Node& at, std::string reason)
{
    throw entry_error{at.Mark(), std::move(reason)};
}

std::string scalar_text(const YAML::Node& n, const std::string& key)
{
    if (!n.IsScalar())
        fail(n, "'" + key + "' must be a text");
    return n.Scalar();
}

// Decimal or 0x-hex, with an optional minus sign; nothing else.
std::optional<long long> parse_integer(const std::string& s)
{
    std::string_view v = s;
    bool negative = false;
    // A plus sign is accepted as well as a minus. A second sign fails later as a non-digit.
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one digit after the prefix, so a bare "0x" stays decimal and
    // is rejected at the 'x'. A leading zero does not mean octal: "010" is 10.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    // Twelve digits at most, counted without sign and prefix, keep the sum below within long long:
    // even twelve hex digits need just 48 bits.
    if (v.empty() || v.size() > 12)
        return std::nullopt;
    long long value = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + d;
    }
    return negative ? -value : value;
}

// Text that is no integer and a number out of range give the same message. Callers rely on the
// range check when they narrow the result to 8 or 16 bits.
long long integer(const YAML::Node& n, const std::string& key, long long low, long long high)
{
    std::optional<long long> v;
    if (n.IsScalar())
        v = parse_integer(n.Scalar());
    if (!v || *v < low || *v > high)
        fail(n, "'" + key + "' must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
    return *v;
}

double number(const YAML::Node& n, const std::string& key)
{
    if (n.IsScalar()) {
        // Integers go first so that hex and signs read the same as in integer(); the rest, such as
        // "0.5" or "1e3", goes to strtod.
        if (auto i = parse_integer(n.Scalar()))
            return static_cast<double>(*i);
        const std::string& s = n.Scalar();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // The whole text must be consumed, which rejects "1.5V", and the value must be finite,
        // since strtod also accepts "inf" and "nan".
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d))
            return d;
    }
    fail(n, "'" + key + "' must be a number");
}

// Just these two lowercase spellings count; other YAML forms such as "yes" or "True" are refused.
bool boolean(const YAML::Node& n, const std::string& key)
{
    if (n.IsScalar()) {
        if (n.Scalar() == "true")
            return true;
        if (n.Scalar() == "false")
            return false;
    }
    fail(n, "'" + key + "' must be true or false");
}

// The fields of a mapping, each checked against the ones the entry knows.
std::map<std::string, YAML::Node> fields_of(const YAML::Node& n, const std::string& what,
                                            std::initializer_list<std::string_view> known)
{
    if (!n.IsMap())
        fail(n, what + " must be a mapping");
    std::map<std::string, YAML::Node> out;
    for (auto it = n.begin(); it != n.end(); ++it) {
        // A key that is itself a list or mapping becomes an empty text, which is not among the
        // known fields and so is reported as unknown.
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (std::find(known.begin(), known.end(), key) == known.end())
            fail(it->first, "unknown field '" + key + "' in " + what);
        // Duplicates are refused here instead of letting one of the two values win silently.
        if (out.count(key))
            fail(it->first, "field '" + key + "' given twice in " + what);
        out.emplace(key, it->second);
    }
    return out;
}

// Null means the optional field is absent and the entry keeps its default. The pointer refers into
// f, so f must outlive its use; the parsers hold f as a local for that reason.
const YAML::Node* field(const std::map<std::string, YAML::Node>& f, const std::string& key)
{
    auto it = f.find(key);
    return it == f.end() ? nullptr : &it->second;
}

const YAML::Node& required(const std::map<std::string, YAML::Node>& f, const YAML::Node& entry, const std::string& key,
                           const std::string& what)
{
    if (auto* n = field(f, key))
        return *n;
    // There is no node to point at for a missing field, so the error carries the position of the
    // entry as a whole.
    fail(entry, what + " without '" + key + "'");
}

std::string name_field(const YAML::Node& n)
{
    // A name never reads as a number: the views take either where a register is asked for.
    std::string s = scalar_text(n, "name");
    // The digit rule keeps "0x10" from being a name; a leading underscore passes besides letters.
    // Casting to unsigned char is needed for bytes above 127.
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') ||
        std::any_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ','; }))
        fail(n, "'name' must be one word that starts with a letter, without blanks or commas");
    return s;
}

// Reads a value: name mapping whose keys run from 0 to high, in file order. The caller picks high
// to match the width of the word or bit field.
std::vector<named_value> named_values(const YAML::Node& n, long long high)
{
    if (!n.IsMap())
        fail(n, "'values' must be a mapping of value: name");
    std::vector<named_value> out;
    for (auto it = n.begin(); it != n.end(); ++it) {
        const auto v = static_cast<std::uint16_t>(integer(it->first, "values", 0, high));
        // Compares the parsed numbers, not the key texts, so 16 and 0x10 count as the same value.
        for (const auto& seen : out)
            if (seen.value == v)
                fail(it->first, "value " + std::to_string(v) + " named twice");
        out.push_back({v, scalar_text(it->second, "values")});
    }
    return out;
}

// Accepts one bit number or an inclusive [low, high] pair. [4, 6] gives low_bit 4 and width 6 - 4
// + 1 = 3, and [4, 4] means the same as plain 4.
bit_field parse_field(const YAML::Node& n)
{
    const auto f = fields_of(n, "bit field", {"name", "description", "bits", "values"});
    bit_field b;
    b.name = name_field(required(f, n, "name", "bit field"));
    if (auto* d = field(f, "description"))
        b.description = scalar_text(*d, "description");
    const YAML::Node& bits = required(f, n, "bits", "bit field");
    if (bits.IsSequence()) {
        if (bits.size() != 2)
            fail(bits, "'bits' must be a bit number or [low, high]");
        const long long lo = integer(bits[0], "bits", 0, 15);
        const long long hi = integer(bits[1], "bits", 0, 15);
        if (hi < lo)
            fail(bits, "bad range: bit " + std::to_string(hi) + " is below bit " + std::to_string(lo));
        b.low_bit = static_cast<int>(lo);
        b.width = static_cast<int>(hi - lo + 1);
    } else {
        b.low_bit = static_cast<int>(integer(bits, "bits", 0, 15));
        b.width = 1;
    }
    // The names belong to the shifted-down value, so the limit follows from the width: 3 bits
    // allow 0 to 7. This must come after the width is set.
    if (auto* v = field(f, "values"))
        b.values = named_values(*v, (1ll << b.width) - 1);
    return b;
}

// Starts from the defaults in word_register and overwrites what the entry gives; just code and
// name are mandatory. Fields are looked up by key, so their order in the file does not matter.
word_register parse_register(const YAML::Node& n)
{
    const auto f = fields_of(n, "register",
                             {"code", "name", "description", "access", "signed", "factor", "offset", "divisor", "unit",
                              "decimals", "values", "fields", "default"});
    word_register r;
    r.code = static_cast<std::uint8_t>(integer(required(f, n, "code", "register"), "code", 0, 255));
    r.name = name_field(required(f, n, "name", "register"));
    if (auto* d = field(f, "description"))
        r.description = scalar_text(*d, "description");
    if (auto* a = field(f, "access")) {
        const std::string s = a->IsScalar() ? a->Scalar() : std::string();
        if (s == "ro")
            r.access = register_access::read_only;
        else if (s == "rw")
            r.access = register_access::read_write;
        else if (s == "wo")
            r.access = register_access::write_only;
        else
            fail(*a, "'access' must be ro, rw or wo");
    }
    if (auto* s = field(f, "signed"))
        r.is_signed = boolean(*s, "signed");
    if (auto* x = field(f, "factor")) {
        r.factor = number(*x, "factor");
        // A zero factor would turn each raw value into the bare offset; a zero divisor, refused
        // below, would make scaled() divide by zero.
        if (r.factor == 0)
            fail(*x, "'factor' must not be 0");
    }
    if (auto* x = field(f, "divisor")) {
        r.divisor = number(*x, "divisor");
        if (r.divisor == 0)
            fail(*x, "'divisor' must not be 0");
    }
    if (auto* x = field(f, "offset"))
        r.offset = number(*x, "offset");
    if (auto* u = field(f, "unit"))
        r.unit = scalar_text(*u, "unit");
    if (auto* d = field(f, "decimals"))
        r.decimals = static_cast<int>(integer(*d, "decimals", 0, 9));
    if (auto* v = field(f, "values"))
        r.values = named_values(*v, 0xFFFF);
    if (auto* fl = field(f, "fields")) {
        if (!fl->IsSequence())
            fail(*fl, "'fields' must be a list of bit fields");
        // Holds the bits claimed so far. With [0, 3] taken, used is 0x000F; a field [3, 5] has
        // mask 0x0038, and the shared bit 0x0008 reports the overlap.
        unsigned used = 0;
        for (const auto& item : *fl) {
            bit_field b = parse_field(item);
            const unsigned mask = ((1u << b.width) - 1u) << b.low_bit;
            if (b.low_bit + b.width > 16)
                fail(item, "bad range: bits beyond bit 15");
            if (used & mask)
                fail(item, "bad range: bit field " + b.name + " overlaps another");
            used |= mask;
            r.fields.push_back(std::move(b));
        }
    }
    if (auto* d = field(f, "default")) {
        // The limits depend on 'signed', which has been read by now. A negative default is stored
        // as two's complement: -1 becomes 0xFFFF, which numeric() turns back into -1.
        const long long v = r.is_signed ? integer(*d, "default", -32768, 32767) : integer(*d, "default", 0, 0xFFFF);
        r.default_value = static_cast<std::uint16_t>(v);
    }
    return r;
}

// The width falls back to word when absent, but the class has to be spelled out, although
// eeprom_entry has a default for it.
eeprom_entry parse_eeprom(const YAML::Node& n)
{
    const auto f = fields_of(n, "EEPROM entry", {"address", "name", "description", "width", "class"});
    eeprom_entry e;
    e.address = static_cast<std::uint8_t>(integer(required(f, n, "address", "EEPROM entry"), "address", 0, 255));
    e.name = name_field(required(f, n, "name", "EEPROM entry"));
    if (auto* d = field(f, "description"))
        e.description = scalar_text(*d, "description");
    if (auto* w = field(f, "width")) {
        const std::string s = w->IsScalar() ? w->Scalar() : std::string();
        if (s == "word")
            e.width = eeprom_width::word;
        else if (s == "byte")
            e.width = eeprom_width::byte;
        else
            fail(*w, "'width' must be word or byte");
    }
    const YAML::Node& c = required(f, n, "class", "EEPROM entry");
    const std::string s = c.IsScalar() ? c.Scalar() : std::string();
    if (s == "identity")
        e.kind = eeprom_class::identity;
    else if (s == "calibration")
        e.kind = eeprom_class::calibration;
    else if (s == "setting")
        e.kind = eeprom_class::setting;
    else
        fail(c, "'class' must be identity, calibration or setting");
    return e;
}

std::string revision_text(const firmware_revision& r)
{
    char s[32];
    std::snprintf(s, sizeof s, "%02i.%02i", r.major, r.minor);
    return s;
}

// "05.01": two numbers 0-255 and a point, as the window shows a revision.
firmware_revision revision(const YAML::Node& n, const std::string& key)
{
    // Works on the scalar's text, so quoted and unquoted revisions read alike and no digits get
    // lost as they would in a floating-point number: 5.1 and 5.10 stay different.
    if (n.IsScalar()) {
        const std::string& s = n.Scalar();
        const auto dot = s.find('.');
        // One to three digits on either side of a single point. These checks also guarantee that
        // the stoi calls neither throw nor overflow.
        if (dot != std::string::npos && dot > 0 && dot < 4 && s.size() - dot - 1 > 0 && s.size() - dot - 1 < 4 &&
            std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
            s.find('.', dot + 1) == std::string::npos) {
            const int major = std::stoi(s.substr(0, dot));
            const int minor = std::stoi(s.substr(dot + 1));
            if (major < 256 && minor < 256)
                return {major, minor};
        }
    }
    fail(n, "'" + key + "' must be a revision such as \"05.01\"");
}

model_match parse_model(const YAML::Node& n)
{
    const auto f = fields_of(n, "model", {"model", "firmware_min", "firmware_max"});
    model_match m;
    m.model = scalar_text(required(f, n, "model", "model entry"), "model");
    if (auto* lo = field(f, "firmware_min"))
        m.firmware_min = revision(*lo, "firmware_min");
    if (auto* hi = field(f, "firmware_max"))
        m.firmware_max = revision(*hi, "firmware_max");
    // Equal limits are allowed and pin the entry to a single revision.
    if (m.firmware_min && m.firmware_max && *m.firmware_min > *m.firmware_max)
        fail(n, "bad range: firmware_min " + revision_text(*m.firmware_min) + " is above firmware_max " +
                    revision_text(*m.firmware_max));
    return m;
}

}  // namespace

// Two levels of failure: text that is not YAML, or whose top level is not a mapping, sets failed
// and returns at once; a bad entry or field just adds an error and the rest still loads.
map_load parse_register_map(std::string_view yaml, const std::string& file)
{
    map_load out;
    out.map.text = std::string(yaml);
    auto add_error = [&](const YAML::Mark& m, std::string reason) {
        // yaml-cpp counts lines and columns from 0 and map_error from 1, with 0 kept for a null
        // mark.
        out.errors.push_back({file, m.is_null() ? 0 : m.line + 1, m.is_null() ? 0 : m.column + 1, std::move(reason)});
    };

    YAML::Node root;
    try {
        root = YAML::Load(out.map.text);
    } catch (const YAML::ParserException& e) {
        out.failed = true;
        add_error(e.mark, "syntax error: " + e.msg);
        return out;
    } catch (const YAML::Exception& e) {
        out.failed = true;
        add_error(e.mark, "cannot read the map: " + e.msg);
        return out;
    }
    // Empty text loads as a null node and ends up here as well.
    if (!root.IsMap()) {
        out.failed = true;
        add_error(root.Mark(), "a register map must be a mapping with name, models, registers and eeprom");
        return out;
    }

    // Each list entry on its own: a bad one is reported and skipped, the rest load.
    auto each = [&](const YAML::Node& list, const std::string& key, auto&& take) {
        if (!list.IsSequence()) {
            add_error(list.Mark(), "'" + key + "' must be a list");
            return;
        }
        for (const auto& item : list) {
            // The try sits inside the loop so that an exception ends one item and not the whole
            // list. The callbacks append to the map as their last step, so a rejected item leaves
            // nothing behind.
            try {
                take(item);
            } catch (const entry_error& e) {
                add_error(e.mark, e.reason);
            } catch (const YAML::Exception& e) {
                add_error(e.mark, e.msg);
            }
        }
    };

    std::set<std::string> seen_keys;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        const YAML::Node& value = it->second;
        // The first occurrence of a key counts; a repeated one is reported and its content is not
        // looked at.
        if (!seen_keys.insert(key).second) {
            add_error(it->first.Mark(), "field '" + key + "' given twice in the map");
            continue;
        }
        try {
            if (key == "name") {
                out.map.name = scalar_text(value, "name");
            } else if (key == "description") {
                out.map.description = scalar_text(value, "description");
            } else if (key == "models") {
                each(value, key, [&](const YAML::Node& n) { out.map.models.push_back(parse_model(n)); });
            } else if (key == "registers") {
                // Remembers the line of each accepted code for the duplicate message. Rejected
                // entries are not recorded, so a later entry may still use their code.
                std::map<std::uint8_t, int> code_line;
                each(value, key, [&](const YAML::Node& n) {
                    word_register r = parse_register(n);
                    if (auto it2 = code_line.find(r.code); it2 != code_line.end())
                        fail(n, "duplicate code " + hex_byte(r.code) + " (first at line " +
                                    std::to_string(it2->second) + ")");
                    // find() ignores case, so "VOUT" and "vout" clash. This keeps lookups by name
                    // unambiguous.
                    if (const auto* other = out.map.find(std::string_view(r.name)))
                        fail(n, "duplicate name " + r.name + " (code " + hex_byte(other->code) + ")");
                    code_line[r.code] = n.Mark().line + 1;
                    out.map.registers.push_back(std::move(r));
                });
            } else if (key == "eeprom") {
                std::map<std::uint8_t, int> address_line;
                each(value, key, [&](const YAML::Node& n) {
                    eeprom_entry e = parse_eeprom(n);
                    if (auto it2 = address_line.find(e.address); it2 != address_line.end())
                        fail(n, "duplicate address " + hex_byte(e.address) + " (first at line " +
                                    std::to_string(it2->second) + ")");
                    if (const auto* other = out.map.find_eeprom(std::string_view(e.name)))
                        fail(n, "duplicate name " + e.name + " (address " + hex_byte(other->address) + ")");
                    address_line[e.address] = n.Mark().line + 1;
                    out.map.eeprom.push_back(std::move(e));
                });
            } else {
                fail(it->first, "unknown field '" + key + "' in the map");
            }
        } catch (const entry_error& e) {
            add_error(e.mark, e.reason);
        }
    }
    // Each list is checked in file order, but the lists themselves may come in any order.
    std::stable_sort(out.errors.begin(), out.errors.end(), [](const map_error& a, const map_error& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    return out;
}

#endif

map_load load_register_map(const std::filesystem::path& path)
{
    // Binary mode keeps line endings as they are, since map.text has to match the file byte for
    // byte.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        map_load out;
        out.failed = true;
        out.errors.push_back({path.string(), 0, 0, "cannot open the file"});
        return out;
    }
    std::ostringstream text;
    text << in.rdbuf();
    map_load out = parse_register_map(text.str(), path.string());
    out.map.source = path.string();
    // An unnamed map takes the file name without its extension: "ovax-sim.yaml" becomes
    // "ovax-sim".
    if (out.map.name.empty())
        out.map.name = path.stem().string();
    return out;
}

std::vector<std::filesystem::path> register_map_folders()
{
    std::vector<std::filesystem::path> out;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, and HOME is used instead. With neither
    // usable, only the installed folder remains.
    if (xdg && *xdg == '/')
        out.emplace_back(std::filesystem::path(xdg) / "brontel" / "maps");
    else if (home && *home)
        out.emplace_back(std::filesystem::path(home) / ".config" / "brontel" / "maps");
    out.emplace_back(BRONTEL_MAP_DIR);
    return out;
}

map_load find_named_map(const std::string& name_or_path, const std::vector<std::filesystem::path>& folders)
{
    std::error_code ec;
    // An existing file wins over a map of the same name in the folders. The overload with ec
    // returns false on errors instead of throwing.
    if (std::filesystem::is_regular_file(name_or_path, ec))
        return load_register_map(name_or_path);
    // A text with a slash is taken as a path only and is not searched for in the folders.
    if (name_or_path.find('/') == std::string::npos) {
        for (const auto& folder : folders) {
            const auto p = folder / (name_or_path + ".yaml");
            if (std::filesystem::is_regular_file(p, ec))
                return load_register_map(p);
        }
    }
    map_load out;
    out.failed = true;
    out.errors.push_back({name_or_path, 0, 0, "no such register map"});
    return out;
}

std::optional<register_map> find_map_for(std::string_view supply_model, std::uint16_t firmware,
                                         const std::vector<std::filesystem::path>& folders)
{
    for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        // A missing or unreadable folder sets ec, which skips the loop and moves on to the next
        // folder.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".yaml" && it->is_regular_file(ec))
                files.push_back(it->path());
        // Directory order is unspecified; sorting makes the choice repeatable when several maps
        // fit.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            map_load m = load_register_map(f);
            // Only failed rules a file out. A map with some bad entries can still be chosen, and
            // its errors are not passed on to the caller.
            if (!m.failed && m.map.fits(supply_model, firmware))
                return std::move(m.map);
        }
    }
    return std::nullopt;
}

std::string format_scaled(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s = buf;
    // No "-0.000" for a value that rounds to zero.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)
        s.erase(0, 1);
    return s;
}

// Picks the first form that applies: no entry, a name for the whole word, bit fields, then a
// scaled number. The raw word stays in the result whichever one is used.
word_value register_value(const register_map* map, std::uint8_t code, std::uint16_t raw)
{
    word_value v;
    v.raw = raw;
    const word_register* r = map ? map->find(code) : nullptr;
    if (!r) {
        v.name = command_name(code);
        // Without an entry there is no sign or scale to apply, so the number is the unsigned word.
        // The text gets no hex suffix, as the value is already hex.
        v.scaled = raw;
        v.value = hex_word(raw);
        v.text = v.name + " " + v.value;
        return v;
    }
    v.name = r->name;
    // Filled in for named values and bit fields too; has_scaled tells whether the number is what
    // the value text shows.
    v.scaled = r->scaled(raw);
    v.unit = r->unit;
    if (const named_value* n = r->value_name(raw)) {
        v.value = n->name;
    } else if (!r->fields.empty()) {
        for (const auto& f : r->fields) {
            // Field names are matched against the shifted-down value, the same range parse_field()
            // checked them against.
            const std::uint16_t x = f.extract(raw);
            std::string part;
            const auto named =
                std::find_if(f.values.begin(), f.values.end(), [&](const named_value& nv) { return nv.value == x; });
            // A named value prints as "MODE=auto". An unnamed single bit prints its bare name when
            // set and nothing when clear. Other cases print the number, as in "LEVEL=3".
            if (named != f.values.end())
                part = f.name + "=" + named->name;
            else if (f.width == 1 && f.values.empty())
                part = x ? f.name : "";
            else
                part = f.name + "=" + std::to_string(x);
            if (!part.empty())
                v.value += (v.value.empty() ? "" : "|") + part;
        }
        // Reached when the fields are all plain flags and none is set, so the value text is not
        // left empty.
        if (v.value.empty())
            v.value = "none";
    } else {
        v.has_scaled = true;
        v.value = format_scaled(v.scaled, r->decimals);
        if (!v.unit.empty())
            v.value += " " + v.unit;
    }
    v.text = v.name + " " + v.value + " (" + hex_word(raw) + ")";
    return v;
}
