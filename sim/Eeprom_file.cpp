// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Eeprom_file.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Turns a text of hexadecimal words into a 256-word memory image. The loader reads the file into
// one string with a size limit and hands it to the parser, which walks it once, counting lines so
// that fail() can name the place. Bad input ends in an exception, so a partly filled image is
// never returned.
[[noreturn]] void fail(const std::string& source, int line, const std::string& what)
{
    throw std::runtime_error(source + ":" + std::to_string(line) + ": " + what);
}

bool separator(char c)
{
    // The cast matters because isspace is undefined for negative char values.
    return c == ',' || std::isspace(static_cast<unsigned char>(c));
}

} // namespace

eeprom_words parse_eeprom_text(std::string_view text, const std::string& source)
{
    eeprom_words words;
    words.fill(0xFFFF);
    std::size_t next = 0;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Tested before separator(), which also accepts a newline and would leave the line
        // uncounted.
        if (c == '\n') {
            ++line;
            ++i;
        } else if (separator(c)) {
            ++i;
        } else if (c == '#') {
            // Stops on the newline itself, so the main loop still counts it.
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && !separator(text[end]) && text[end] != '#')
                ++end;
            std::string_view token = text.substr(i, end - i);
            std::string_view digits = token;
            // A bare "0x" keeps its prefix and is then refused at the x.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits.remove_prefix(2);
            unsigned value = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            // Parsing must consume the whole token: "12G4" stops at G and fails. Length counts
            // too, so "00012" is refused although its value would fit.
            if (digits.empty() || digits.size() > 4 || ec != std::errc{} || p != digits.data() + digits.size())
                fail(source, line, "'" + std::string(token) + "' is not a hexadecimal word (0 to FFFF)");
            if (next >= words.size())
                fail(source, line, "more than 256 words");
            words[next++] = static_cast<std::uint16_t>(value);
            i = end;
        }
    }
    return words;
}

eeprom_words load_eeprom_file(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::runtime_error("cannot read EEPROM file " + path + ": it is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read EEPROM file " + path);
    // 256 words never need much text; the cap keeps a device such as /dev/zero from
    // holding the program for ever.
    constexpr std::size_t cap = 1 << 20;
    std::string text;
    char buf[4096];
    // The last, short read sets the fail state but still delivers bytes: 5000 bytes arrive as 4096
    // and then 904.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > cap)
            throw std::runtime_error("EEPROM file " + path + " is too large");
    }
    if (in.bad())
        throw std::runtime_error("cannot read EEPROM file " + path);
    return parse_eeprom_text(text, path);
}
