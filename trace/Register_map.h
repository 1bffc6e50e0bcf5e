// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Register maps: what a supply's word registers and EEPROM addresses mean (names, units,
// scaling, named values, bit fields), read from YAML files that people write by hand
// (docs/register-map.md). Every view turns a raw word into text through register_value() and
// nothing else, so the transactions view, brontel-cli, the plots and the CSV agree.

enum class register_access : std::uint8_t { read_only, read_write, write_only };
enum class eeprom_width : std::uint8_t { word, byte };
enum class eeprom_class : std::uint8_t { identity, calibration, setting };

std::string_view access_key(register_access a);  // "ro", "rw", "wo"
std::string_view width_key(eeprom_width w);      // "word", "byte"
std::string_view class_key(eeprom_class c);      // "identity", "calibration", "setting"

struct named_value {
    std::uint16_t value = 0;
    std::string name;
};

// Bits low_bit .. low_bit + width - 1 of a word.
struct bit_field {
    std::string name;
    std::string description;
    int low_bit = 0;
    int width = 1;
    std::vector<named_value> values;  // names of the field's own values (shifted down)

    std::uint16_t extract(std::uint16_t raw) const;
};

struct word_register {
    std::uint8_t code = 0;
    std::string name;
    std::string description;
    register_access access = register_access::read_write;
    bool is_signed = false;  // the raw word is two's complement
    // scaled = raw × factor ÷ divisor + offset. A divisor keeps decimal steps exact
    // (÷ 1000 rather than × 0.001).
    double factor = 1.0;
    double divisor = 1.0;
    double offset = 0.0;
    std::string unit;
    int decimals = 0;
    std::vector<named_value> values;
    std::vector<bit_field> fields;
    std::optional<std::uint16_t> default_value;  // what a simulated supply starts with

    // The raw word as a number (signed when the register is), before scaling.
    double numeric(std::uint16_t raw) const;
    double scaled(std::uint16_t raw) const;
    bool readable() const { return access != register_access::write_only; }
    const named_value* value_name(std::uint16_t raw) const;
};

struct eeprom_entry {
    std::uint8_t address = 0;
    std::string name;
    std::string description;
    eeprom_width width = eeprom_width::word;
    eeprom_class kind = eeprom_class::setting;
};

// A firmware revision as the window shows it ("05.01"): major, minor.
struct firmware_revision {
    int major = 0;
    int minor = 0;
    auto operator<=>(const firmware_revision&) const = default;
};
// The revision a supply's firmware word (command 0x3E) stands for, by its model text.
firmware_revision revision_of(std::uint16_t firmware_word, std::string_view model);

// A model the map fits: its text as the supply reports it (exact, trailing blanks
// aside) and, optionally, a range of firmware revisions (inclusive).
struct model_match {
    std::string model;
    std::optional<firmware_revision> firmware_min;
    std::optional<firmware_revision> firmware_max;

    // firmware: the word the supply answered to command 0x3E.
    bool fits(std::string_view supply_model, std::uint16_t firmware) const;
};

struct register_map {
    std::string name;  // the map's own name ("ovax-sim")
    std::string description;
    std::string source;  // where it was read from: a path, or "" when from text
    std::string text;    // the YAML it was read from, byte for byte (captures keep it)
    std::vector<model_match> models;
    std::vector<word_register> registers;  // in file order; codes unique
    std::vector<eeprom_entry> eeprom;      // in file order; addresses unique

    const word_register* find(std::uint8_t code) const;
    // By name, case aside.
    const word_register* find(std::string_view name) const;
    const eeprom_entry* find_eeprom(std::uint8_t address) const;
    const eeprom_entry* find_eeprom(std::string_view name) const;
    bool fits(std::string_view supply_model, std::uint16_t firmware) const;
};

// One bad entry of a map file. line and column are 1-based; 0 when unknown.
struct map_error {
    std::string file;
    int line = 0;
    int column = 0;
    std::string reason;

    // "file:line:column: reason"
    std::string text() const;
};

struct map_load {
    register_map map;               // every good entry
    std::vector<map_error> errors;  // one per bad entry, in file order
    bool ok() const { return errors.empty(); }
    // The file could not be read or parsed at all: nothing loaded.
    bool failed = false;
};

// Reads a map from YAML text; file names the source in messages.
map_load parse_register_map(std::string_view yaml, const std::string& file);
map_load load_register_map(const std::filesystem::path& path);

// Where maps are looked for, in order: the user's own ($XDG_CONFIG_HOME/brontel/maps,
// else ~/.config/brontel/maps), then the installed ones (share/brontel/maps).
std::vector<std::filesystem::path> register_map_folders();

// The map the user named: a path when it names a file, else a name looked up as
// NAME.yaml in the folders. failed, with one error, when it is not found.
map_load find_named_map(const std::string& name_or_path,
                        const std::vector<std::filesystem::path>& folders = register_map_folders());

// The first map in the folders (user's first, files by name) that fits the supply;
// none when no map does. Files that do not parse are skipped.
std::optional<register_map> find_map_for(std::string_view supply_model, std::uint16_t firmware,
                                         const std::vector<std::filesystem::path>& folders = register_map_folders());

// A raw word as every view shows it.
struct word_value {
    std::uint16_t raw = 0;
    std::string name;         // "VOUT"; the decoder's name of the command without a map entry
    bool has_scaled = false;  // the register is numeric (no named value matched)
    double scaled = 0.0;
    std::string unit;   // "V"; empty when none
    std::string value;  // "12.034 V", "bus-timered", "BUS_TIMERS|FAN"; "0x2F02" without an entry
    std::string text;   // "VOUT 12.034 V (0x2F02)"
};

// The one function that turns a word read from (or written to) a command into text.
// map may be null.
word_value register_value(const register_map* map, std::uint8_t code, std::uint16_t raw);

// A number with the given decimals, as the views print scaled values: "12.034".
std::string format_scaled(double value, int decimals);
