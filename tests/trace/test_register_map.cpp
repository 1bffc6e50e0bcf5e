// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/Temp_dir.h"
#include "trace/Register_map.h"

namespace {

// Loads register maps from YAML text and files, then checks the errors reported, the entries kept
// and the text made for raw words. A bad entry costs only itself, so a load can return both errors
// and usable registers. Further tests choose a map by model and firmware across folders, where the
// order of the folders decides. The last ones load the shipped map and the example in the
// documentation, so both must stay in step with the parser. This helper joins the messages one to
// a line, so a single comparison covers their number, order and positions.
std::string error_texts(const map_load& m)
{
    std::string s;
    for (const auto& e : m.errors)
        s += e.text() + "\n";
    return s;
}

struct load_case {
    const char* what;
    const char* yaml;
    const char* errors;     // every message, one per line
    std::size_t registers;  // how many still load
};

// One bad entry each (or none); its neighbours keep loading.
const load_case load_cases[] = {
    {"good", R"(name: t
registers:
  - {code: 0x21, name: VOUT, divisor: 1000, unit: V, decimals: 3}
  - {code: 0x22, name: IOUT}
)",
     "", 2},
    {"syntax error", "name: t\nregisters:\n  - {code: 0x21, name: VOUT\n",
     "m.yaml:4:1: syntax error: end of map flow not found\n", 0},
    {"unknown field", R"(registers:
  - code: 0x21
    name: VOUT
    colour: red
  - {code: 0x22, name: IOUT}
)",
     "m.yaml:4:5: unknown field 'colour' in register\n", 1},
    {"wrong type", R"(registers:
  - {code: 0x21, name: VOUT, decimals: three}
  - {code: 0x22, name: IOUT, signed: maybe}
  - {code: 0x23, name: TEMP}
)",
     "m.yaml:2:40: 'decimals' must be an integer from 0 to 9\n"
     "m.yaml:3:38: 'signed' must be true or false\n",
     1},
    {"code out of range, bad names",
     "registers:\n  - {code: 0x121, name: X}\n  - {code: 1, name: 2ND}\n  - {code: 2, name: a b}\n",
     "m.yaml:2:12: 'code' must be an integer from 0 to 255\n"
     "m.yaml:3:21: 'name' must be one word that starts with a letter, without blanks or commas\n"
     "m.yaml:4:21: 'name' must be one word that starts with a letter, without blanks or commas\n",
     0},
    {"duplicate code", R"(registers:
  - {code: 0x21, name: VOUT}
  - {code: 0x21, name: VOUT2}
  - {code: 0x22, name: vout}
)",
     "m.yaml:3:5: duplicate code 0x21 (first at line 2)\n"
     "m.yaml:4:5: duplicate name vout (code 0x21)\n",
     1},
    {"bad range", R"(models:
  - {model: OV-1200, firmware_min: "02.00", firmware_max: "01.10"}
  - {model: OV-1200, firmware_min: 0x0200}
registers:
  - code: 0x25
    name: STATUS
    fields:
      - {name: A, bits: [5, 4]}
  - code: 0x26
    name: S2
    fields:
      - {name: A, bits: [0, 3]}
      - {name: B, bits: 2}
)",
     "m.yaml:2:5: bad range: firmware_min 02.00 is above firmware_max 01.10\n"
     "m.yaml:3:36: 'firmware_min' must be a revision such as \"05.01\"\n"
     "m.yaml:8:25: bad range: bit 4 is below bit 5\n"
     "m.yaml:13:9: bad range: bit field B overlaps another\n",
     0},
    {"missing code, zero divisor", R"(registers:
  - {name: VOUT}
  - {code: 1, name: A, divisor: 0}
eeprom:
  - {address: 0x10, name: CAL, class: secret}
  - {address: 0x11, name: CAL2, class: calibration, width: byte}
)",
     "m.yaml:2:5: register without 'code'\n"
     "m.yaml:3:33: 'divisor' must not be 0\n"
     "m.yaml:5:39: 'class' must be identity, calibration or setting\n",
     0},
    {"not a mapping", "- a\n- b\n",
     "m.yaml:1:1: a register map must be a mapping with name, models, registers and eeprom\n", 0},
};

class map_loading : public testing::TestWithParam<load_case> {};

TEST_P(map_loading, reports_each_bad_entry_and_keeps_the_good)
{
    const load_case& c = GetParam();
    const map_load m = parse_register_map(c.yaml, "m.yaml");
    // The whole text is compared, so an additional message or a shifted line or column fails the
    // row as well.
    EXPECT_EQ(error_texts(m), c.errors);
    EXPECT_EQ(m.map.registers.size(), c.registers);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "wrong type" becomes
// "wrong_type". The results must also stay distinct from one another.
INSTANTIATE_TEST_SUITE_P(files, map_loading, testing::ValuesIn(load_cases), [](const auto& row) {
    std::string n = row.param.what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

TEST(register_map, eeprom_entries_keep_width_and_class)
{
    const map_load m = parse_register_map(R"(eeprom:
  - {address: 0x10, name: CAL, class: calibration}
  - {address: 0x20, name: ADDR, class: setting, width: byte}
  - {address: 0x10, name: OTHER, class: setting}
)",
                                          "m.yaml");
    // The first entry for an address wins: 0x10 remains CAL with class calibration, and OTHER is
    // reported and dropped.
    EXPECT_EQ(error_texts(m), "m.yaml:4:5: duplicate address 0x10 (first at line 2)\n");
    ASSERT_EQ(m.map.eeprom.size(), 2u);
    // The argument's type selects the lookup: a string_view searches by name, ignoring case, and a
    // uint8_t searches by address.
    const eeprom_entry* a = m.map.find_eeprom(std::string_view("addr"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address, 0x20);
    EXPECT_EQ(a->width, eeprom_width::byte);
    EXPECT_EQ(m.map.find_eeprom(std::uint8_t{0x10})->kind, eeprom_class::calibration);
    // CAL gives no width, so this checks that word is the default.
    EXPECT_EQ(m.map.find_eeprom(std::uint8_t{0x10})->width, eeprom_width::word);
}

struct text_case {
    std::uint8_t code;
    std::uint16_t raw;
    const char* text;
    double scaled;
};

TEST(register_map, word_text_names_scales_and_shows_the_raw_word)
{
    const map_load m = parse_register_map(R"(registers:
  - {code: 0x21, name: VOUT, divisor: 1000, unit: V, decimals: 3}
  - {code: 0x23, name: TEMP, signed: true, divisor: 10, unit: °C, decimals: 1}
  - {code: 0x27, name: GAIN, factor: 0.5, offset: -3, decimals: 2}
  - {code: 0x26, name: OUTPUT, values: {0: off, 1: on}}
  - code: 0x25
    name: STATUS
    fields:
      - {name: ON, bits: 0}
      - {name: OVP, bits: 1}
      - {name: STATE, bits: [4, 5], values: {0: standby, 2: regulating}}
)",
                                          "m.yaml");
    ASSERT_TRUE(m.ok()) << error_texts(m);
    // Scaling is raw * factor / divisor + offset. 0x2F02 is 12034, over 1000 gives 12.034; 0xFFF6
    // read as signed is -10, over 10 gives -1.0; 10 * 0.5 - 3 gives 2.00. In 0x0023 bits 0 and 1
    // are set and bits 4 to 5 hold 2, hence ON, OVP and regulating. A clear single bit is left
    // out, a field with named values is still shown at 0, and a value without a name appears as
    // its number.
    const text_case cases[] = {
        {0x21, 0x2F02, "VOUT 12.034 V (0x2F02)", 12.034},
        {0x23, 0xFFF6, "TEMP -1.0 °C (0xFFF6)", -1.0},
        {0x23, 0x0000, "TEMP 0.0 °C (0x0000)", 0.0},
        {0x27, 10, "GAIN 2.00 (0x000A)", 2.0},
        {0x26, 1, "OUTPUT on (0x0001)", 1},
        {0x26, 7, "OUTPUT 7 (0x0007)", 7},
        {0x25, 0x0023, "STATUS ON|OVP|STATE=regulating (0x0023)", 0x23},
        {0x25, 0x0030, "STATUS STATE=3 (0x0030)", 0x30},
        {0x25, 0x0000, "STATUS STATE=standby (0x0000)", 0},
        {0x5A, 0x1234, "command 0x5A 0x1234", 0x1234},
    };
    for (const auto& c : cases) {
        const word_value v = register_value(&m.map, c.code, c.raw);
        EXPECT_EQ(v.text, c.text);
        EXPECT_DOUBLE_EQ(v.scaled, c.scaled) << c.text;
    }
    // Without a map, command 0x3E still has a built-in name.
    EXPECT_EQ(register_value(nullptr, 0x3E, 0x0105).text, "firmware revision 0x0105");
    const word_value v = register_value(&m.map, 0x21, 0x2F02);
    EXPECT_EQ(v.name, "VOUT");
    EXPECT_EQ(v.unit, "V");
    EXPECT_EQ(v.value, "12.034 V");
    EXPECT_TRUE(v.has_scaled);
}

TEST(register_map, chooses_by_model_and_firmware_user_folder_first)
{
    // The folders hold overlapping maps on purpose. broken.yaml doesn't parse and must not keep
    // the search from reaching the maps beside it.
    temp_dir user, installed;
    auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
    write(installed.path / "a.yaml", "name: general\nmodels: [{model: OV-1200}]\n");
    write(installed.path / "b.yaml", "name: newer\nmodels: [{model: OV-1200, firmware_min: '06.00'}]\n");
    write(user.path / "broken.yaml", "name: [\n");
    write(user.path / "mine.yaml", "name: mine\nmodels: [{model: OV-1200, firmware_min: '05.02'}]\n");
    write(user.path / "u.yaml", "name: u\nmodels: [{model: U-1200, firmware_min: '05.01', firmware_max: '05.01'}]\n");
    // The order is the precedence: a fitting map in the user's folder beats one in the installed
    // folder.
    const std::vector<std::filesystem::path> folders{user.path, installed.path};

    auto chosen = [&](const char* model, std::uint16_t fw) {
        auto m = find_map_for(model, fw, folders);
        return m ? m->name : std::string("none");
    };
    // The low byte is the major number, so 0x0105 is 05.01. That is below the minimum of both
    // "mine" and "newer", which leaves "general".
    EXPECT_EQ(chosen("OV-1200", 0x0105), "general");
    EXPECT_EQ(chosen("OV-1200", 0x0205), "mine");  // 05.02: minor in the high byte
    EXPECT_EQ(chosen("OV-1200", 0x0006), "mine");  // 06.00 fits both; the user's map comes first
    EXPECT_EQ(chosen("U-1200", 0x3135), "u");      // ASCII digits of a "U" model
    EXPECT_EQ(chosen("U-1200", 0x3235), "none");
    EXPECT_EQ(chosen("OV-1200 ", 0x0105), "general");  // a padded model text still fits
    EXPECT_EQ(chosen("OV-2400", 0x0105), "none");

    EXPECT_EQ(find_named_map("newer", folders).errors.size(), 1u);  // by file name, not map name
    EXPECT_EQ(find_named_map("b", folders).map.name, "newer");
    // A path to a file is accepted in place of a bare name, and the loaded map remembers where it
    // came from.
    const map_load direct = find_named_map((installed.path / "a.yaml").string(), folders);
    EXPECT_EQ(direct.map.source, (installed.path / "a.yaml").string());
    const map_load missing = find_named_map("nothing", folders);
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.errors.at(0).text(), "nothing: no such register map");
}

TEST(register_map, folders_follow_xdg_config_home)
{
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the setenv calls below may invalidate the string that getenv
    // returned. After this, old serves only to tell an unset variable from one set to an empty
    // value.
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(register_map_folders().front(), "/tmp/xdg-test/brontel/maps");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the base-directory rules say
    EXPECT_EQ(register_map_folders().front().filename(), "maps");
    EXPECT_NE(register_map_folders().front(), "relative/brontel/maps");
    // Other tests in this process share the environment, so it is put back. The checks above are
    // EXPECT and not ASSERT, since an ASSERT that fails would return before reaching this.
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(register_map, the_shipped_simulator_map_loads_cleanly)
{
    // BRONTEL_SOURCE_DIR must be a string literal, as it is joined to the path at compile time.
    const map_load m = load_register_map(BRONTEL_SOURCE_DIR "/packaging/maps/ovax-sim.yaml");
    EXPECT_TRUE(m.ok()) << error_texts(m);
    EXPECT_TRUE(m.map.fits("OV-1200", 0x0105));
    // Must come first and must be an ASSERT, because the next check dereferences the entry found
    // here.
    ASSERT_NE(m.map.find(std::string_view("VOUT")), nullptr);
    EXPECT_EQ(register_value(&m.map, 0x21, *m.map.find(std::string_view("VOUT"))->default_value).text,
              "VOUT 12.034 V (0x2F02)");
}

TEST(register_map, unreadable_file_is_one_error)
{
    const map_load m = load_register_map("/nonexistent/x.yaml");
    // The failed flag marks a file that gave no map at all. The message names the path without a
    // line or column, as nothing was parsed.
    EXPECT_TRUE(m.failed);
    EXPECT_EQ(error_texts(m), "/nonexistent/x.yaml: cannot open the file\n");
}

}  // namespace

namespace {

TEST(register_map, the_documented_example_loads_cleanly)
{
    std::ifstream in(BRONTEL_SOURCE_DIR "/docs/register-map.md");
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto start = doc.find("```yaml\n");
    // Also catches a document that couldn't be opened: its text is then empty and the search finds
    // nothing.
    ASSERT_NE(start, std::string::npos);
    // The opening fence with its line break is 8 characters long. The search starts behind it, or
    // it would find the opening fence again and not the closing one.
    const auto end = doc.find("```", start + 8);
    const map_load m = parse_register_map(doc.substr(start + 8, end - start - 8), "example");
    EXPECT_TRUE(m.ok()) << error_texts(m);
    // These counts follow the example in the document, so adding or removing an entry there means
    // changing them here.
    EXPECT_EQ(m.map.registers.size(), 5u);
    EXPECT_EQ(m.map.eeprom.size(), 3u);
    EXPECT_TRUE(m.map.fits("OV-2400", 0x0105));
    EXPECT_FALSE(m.map.fits("OV-2400", 0x0001));  // 01.00
}

}  // namespace
