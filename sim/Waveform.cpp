// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Waveform.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

std::optional<double> number(std::string_view s)
{
    const std::string t(s);
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    double v;
    const bool negative = t[0] == '-';
    const std::string digits = negative ? t.substr(1) : t;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        v = static_cast<double>(std::strtoul(digits.c_str() + 2, &end, 16));
        if (end != digits.c_str() + digits.size())
            return std::nullopt;
    } else {
        v = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size() || !std::isfinite(v))
            return std::nullopt;
    }
    return negative ? -v : v;
}

// A raw word from a value: rounded, and held to what 16 bits carry (signed or not).
std::uint16_t to_word(double v)
{
    const double r = std::round(v);
    if (r < -32768)
        return 0x8000;
    if (r > 65535)
        return 0xFFFF;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(r) & 0xFFFF);
}

// Noise that depends on the time alone: the same poll gets the same value.
double unit_noise(sim_time t)
{
    auto x = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<double>(x >> 11) / static_cast<double>(1ull << 53) * 2.0 - 1.0;
}

}  // namespace

std::uint16_t waveform::value_at(sim_time t) const
{
    const double phase =
        period > 0 ? static_cast<double>(((t % period) + period) % period) / static_cast<double>(period) : 0.0;
    switch (kind) {
    case shape::constant: return to_word(a);
    case shape::ramp: return to_word(a + (b - a) * phase);
    case shape::sine: return to_word(a + b * std::sin(2 * pi * phase));
    case shape::noise: return to_word(a + b * unit_noise(t));
    case shape::step: return to_word(phase < 0.5 ? a : b);
    }
    return 0;
}

std::optional<wave_option> parse_wave_option(std::string_view text, std::string& error)
{
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        error = "--wave needs CMD=SHAPE:VALUES, e.g. 0x21=sine:12000:500:2000";
        return std::nullopt;
    }
    wave_option out;
    const auto cmd = number(text.substr(0, eq));
    if (!cmd || *cmd < 0 || *cmd > 255 || *cmd != std::floor(*cmd)) {
        error = "--wave: '" + std::string(text.substr(0, eq)) + "' is not a command address (0 to 0xFF)";
        return std::nullopt;
    }
    out.command = static_cast<std::uint8_t>(*cmd);
    std::vector<std::string_view> parts;
    std::string_view rest = text.substr(eq + 1);
    for (;;) {
        const auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    struct shape_info {
        const char* name;
        waveform::shape kind;
        std::size_t values;
        const char* form;
    };
    static const shape_info shapes[] = {
        {"constant", waveform::shape::constant, 1, "constant:VALUE"},
        {"ramp", waveform::shape::ramp, 3, "ramp:LOW:HIGH:PERIOD_MS"},
        {"sine", waveform::shape::sine, 3, "sine:MIDDLE:AMPLITUDE:PERIOD_MS"},
        {"noise", waveform::shape::noise, 2, "noise:MIDDLE:AMPLITUDE"},
        {"step", waveform::shape::step, 3, "step:LOW:HIGH:PERIOD_MS"},
    };
    const shape_info* shape = nullptr;
    for (const auto& s : shapes)
        if (parts[0] == s.name)
            shape = &s;
    if (!shape) {
        error = "--wave: unknown shape '" + std::string(parts[0]) + "' (constant, ramp, sine, noise or step)";
        return std::nullopt;
    }
    std::vector<double> v;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto n = number(parts[i]);
        if (!n) {
            error = "--wave: '" + std::string(parts[i]) + "' is not a number";
            return std::nullopt;
        }
        v.push_back(*n);
    }
    if (v.size() != shape->values) {
        error = std::string("--wave: ") + shape->name + " takes " + shape->form;
        return std::nullopt;
    }
    out.wave.kind = shape->kind;
    out.wave.a = v[0];
    out.wave.b = v.size() > 1 ? v[1] : 0;
    if (v.size() > 2) {
        if (v[2] < 1 || v[2] > 86'400'000) {
            error = "--wave: the period must be 1 to 86400000 ms";
            return std::nullopt;
        }
        out.wave.period = static_cast<sim_time>(v[2] * static_cast<double>(sim_ms));
    }
    return out;
}
