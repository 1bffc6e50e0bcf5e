// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Telnet_parser.h"

namespace telnet {

// Takes one payload byte from feed with its escaping already removed. The 64th byte still fits;
// the 65th empties sub and emits the too-long event.
void parser::keep_sub_byte(std::uint8_t b, std::vector<event>& events)
{
    // Without this return the emptied buffer would fill again and report the same subnegotiation
    // twice.
    if (sub_overflow)
        return;
    if (sub.size() < max_subnegotiation) {
        sub.push_back(b);
    } else {
        // Said at once, not at its end: an endless one has none.
        sub_overflow = true;
        sub.clear();
        events.push_back({event::kind::subnegotiation_too_long, sub_option, {}});
    }
}

// Everything unfinished stays in the members, so a sequence may be split between calls at any
// byte. data and events are only appended to: 41 FF FF 42 adds 41 FF 42 to data.
void parser::feed(const std::uint8_t* bytes, std::size_t size, vbyte& data, std::vector<event>& events)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = bytes[i];
        switch (at) {
        case state::data:
            if (b == iac)
                at = state::command;
            else
                data.push_back(b);
            break;
        case state::command:
            if (b == iac) {
                data.push_back(iac);
                at = state::data;
            } else if (b == will || b == wont || b == do_ || b == dont_) {
                // Kept in a member because the option byte may come in a later call.
                verb = b;
                at = state::option;
            } else if (b == sb) {
                at = state::sub_option;
            } else {
                at = state::data;  // NOP, GA, AYT, SE out of place, or no command at all
            }
            break;
        case state::option: {
            event::kind k = verb == will   ? event::kind::server_will
                            : verb == wont ? event::kind::server_wont
                            : verb == do_  ? event::kind::server_do
                                           : event::kind::server_dont;
            events.push_back({k, b, {}});
            at = state::data;
            break;
        }
        case state::sub_option:
            sub_option = b;
            sub.clear();
            // Cleared at the start of a subnegotiation, so the flag still holds when IAC SE
            // arrives.
            sub_overflow = false;
            at = state::sub_data;
            break;
        case state::sub_data:
            if (b == iac) {
                at = state::sub_iac;
            } else {
                keep_sub_byte(b, events);
            }
            break;
        case state::sub_iac:
            if (b == iac) {
                keep_sub_byte(iac, events);
                at = state::sub_data;
            } else if (b == se) {
                // After an overflow the event has already gone out. Otherwise even an empty
                // payload is reported: FF FA 2C 07 FF F0 gives option 44 with payload 07.
                if (!sub_overflow)
                    events.push_back({event::kind::subnegotiation, sub_option, sub});
                sub.clear();
                at = state::data;
            } else {
                // IAC and a command inside a subnegotiation: not well formed. The
                // subnegotiation ends here unheard and the command byte is dropped.
                sub.clear();
                at = state::data;
            }
            break;
        }
    }
}

// For data only: doubling the IAC of a command would turn it into a data byte.
vbyte escape(const vbyte& data)
{
    vbyte out;
    // Room for four escapes; with more, the vector grows.
    out.reserve(data.size() + 4);
    for (std::uint8_t b : data) {
        out.push_back(b);
        if (b == iac)
            out.push_back(iac);
    }
    return out;
}

} // namespace telnet
