// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Monitor_text.h"

namespace {

void put_field(std::string& s, char open, std::uint8_t b, char close)
{
    static const char digits[] = "0123456789ABCDEF";
    // The array has no terminating zero, so the append passes its size. The byte 0x3F picks
    // digits[3] and digits[15].
    const char field[6] = {open, '0', 'x', digits[b >> 4], digits[b & 0x0F], close};
    s.append(field, sizeof field);
}

} // namespace

void append_monitor_lines(std::string& out, const transaction& t, monitor_layout layout)
{
    const bool interleaved = layout == monitor_layout::interleaved;
    const std::size_t hl = t.first.size(), al = t.second.size(), el = t.third.size();
    std::string host = "Host:";
    std::string psu = "PSU :";
    if (!interleaved)
        psu.append(6 * hl, ' ');
    // The pass that finds no byte on either side ends the loop, so an empty transaction leaves
    // just the two prefixes. Interleaved, one host byte and one answer give a field then six
    // spaces above, and six spaces then a field below.
    for (std::size_t i = 0;; ++i) {
        bool written = false;
        if (i < hl) {
            put_field(host, '<', t.first[i], '>');
            if (interleaved)
                psu.append(6, ' ');
            written = true;
        }
        if (i < al) {
            put_field(psu, '[', t.second[i], ']');
            if (interleaved)
                host.append(6, ' ');
            written = true;
        } else if (i < al + el) {
            put_field(psu, '{', t.third[i - al], '}');
            written = true;
        }
        if (!written)
            break;
    }
    out.append(host).append("\n").append(psu).append("\n");
}

std::string monitor_text(const transaction& t, monitor_layout layout)
{
    std::string out;
    append_monitor_lines(out, t, layout);
    out += '\n';
    return out;
}
