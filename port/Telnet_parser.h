// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/Ovax_com.h"

// The telnet byte stream a terminal server sends, taken apart: data bytes (IAC IAC is one
// 0xFF), option negotiation (WILL/WONT/DO/DONT) and subnegotiations. Pure and bounded:
// it never waits, holds at most max_subnegotiation bytes of a subnegotiation between
// calls, and any input at all leaves it in a defined state.
namespace telnet {

inline constexpr std::uint8_t iac = 0xFF;
inline constexpr std::uint8_t dont_ = 0xFE;
inline constexpr std::uint8_t do_ = 0xFD;
inline constexpr std::uint8_t wont = 0xFC;
inline constexpr std::uint8_t will = 0xFB;
inline constexpr std::uint8_t sb = 0xFA;
inline constexpr std::uint8_t se = 0xF0;

inline constexpr std::uint8_t opt_binary = 0;
inline constexpr std::uint8_t opt_echo = 1;
inline constexpr std::uint8_t opt_sga = 3;
inline constexpr std::uint8_t opt_com_port = 44;

// No COM-PORT-OPTION answer is longer than a few bytes; anything past this is not one.
inline constexpr std::size_t max_subnegotiation = 64;

struct event {
    enum class kind : std::uint8_t {
        server_will,
        server_wont,
        server_do,
        server_dont,
        // A whole subnegotiation: option, then payload (unescaped).
        subnegotiation,
        // A subnegotiation that went past max_subnegotiation, said when it does; its bytes
        // up to IAC SE are dropped. option tells whose it was.
        subnegotiation_too_long,
    };
    kind what;
    std::uint8_t option = 0;
    vbyte payload;
    bool operator==(const event& o) const { return what == o.what && option == o.option && payload == o.payload; }
};

class parser {
public:
    // Takes size bytes of the stream: data bytes are appended to data, whatever else
    // they complete to events. A command the client has no use for (NOP, GA, a stray
    // IAC before a byte that is no command, SE outside a subnegotiation) is dropped.
    void feed(const std::uint8_t* bytes, std::size_t size, vbyte& data, std::vector<event>& events);

    // Whether the stream stopped inside a command, an escape or a subnegotiation.
    bool mid_command() const { return at != state::data; }

private:
    void keep_sub_byte(std::uint8_t b, std::vector<event>& events);

    enum class state : std::uint8_t { data, command, option, sub_option, sub_data, sub_iac };
    state at = state::data;
    std::uint8_t verb = 0;
    std::uint8_t sub_option = 0;
    bool sub_overflow = false;
    vbyte sub;
};

// Escapes a data block for sending: each 0xFF doubled.
vbyte escape(const vbyte& data);

} // namespace telnet
