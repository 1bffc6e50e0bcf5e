// SPDX-License-Identifier: GPL-3.0-or-later
// The network port, the same on every platform; Net_socket_posix.cpp and
// Net_socket_win32.cpp give the TCP stream.

#include "port/Net_com.h"

#include <algorithm>
#include <cctype>

#include "port/Net_socket.h"
#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"

using port_timing::instant;

namespace {

constexpr const char* rfc2217_prefix = "rfc2217://";
constexpr const char* tcp_prefix = "tcp://";

bool starts_with(const std::string& s, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the name is
    // never scanned.
    return s.rfind(prefix, 0) == 0;
}

// COM-PORT-OPTION commands the client sends; the server answers each with 100 more.
enum : std::uint8_t {
    // For example, a set_baudrate request goes out as 1 and its answer comes back as 101; answer()
    // takes the offset off again.
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
    notify_linestate = 6,
    notify_modemstate = 7,
    purge_data = 12,
    server_offset = 100,
};
constexpr std::uint8_t parity_none = 1;
constexpr std::uint8_t stop_bits_1 = 1;
constexpr std::uint8_t control_no_flow = 1;
constexpr std::uint8_t control_dtr_off = 10;
constexpr std::uint8_t control_rts_off = 13;
constexpr std::uint8_t purge_both = 3;
constexpr std::uint32_t line_baud = 9600;

// The settings whose answers the open waits for and checks, with the value asked.
struct setting {
    std::uint8_t command;
    vbyte value;
};
// The table drives three steps of negotiate(): what is sent, which answers are waited for, and
// what they are compared with. A setting added here needs a command no greater than purge_data, or
// its answer would find no slot.
const std::vector<setting>& line_settings()
{
    // The baud rate travels as four bytes, highest first: 9600 is 0x2580, so the value is 0, 0,
    // 0x25, 0x80.
    static const std::vector<setting> s = {
        {set_baudrate, {0, 0, line_baud >> 8, line_baud & 0xFF}},
        {set_datasize, {8}},
        {set_parity, {parity_none}},
        {set_stopsize, {stop_bits_1}},
        {set_control, {control_no_flow}},
    };
    return s;
}

// Options this side is willing to perform. The COM-PORT-OPTION is only in this list because the
// client offers it and the server accepts; a server that offers it itself is answered with DONT.
bool supported_here(std::uint8_t option)
{
    return option == telnet::opt_binary || option == telnet::opt_sga || option == telnet::opt_com_port;
}
bool supported_there(std::uint8_t option)
{
    return option == telnet::opt_binary || option == telnet::opt_sga;
}

bool holds(const std::vector<std::uint8_t>& v, std::uint8_t x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}
void drop(std::vector<std::uint8_t>& v, std::uint8_t x)
{
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

// Only the value is escaped: a 0xFF inside it would otherwise be read as the start of a telnet
// command, while the framing bytes must stay as they are. The baud rate request becomes FF FA 2C
// 01 00 00 25 80 FF F0.
vbyte subnegotiation(std::uint8_t command, const vbyte& value)
{
    vbyte out = {telnet::iac, telnet::sb, telnet::opt_com_port, command};
    const vbyte escaped = telnet::escape(value);
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(telnet::iac);
    out.push_back(telnet::se);
    return out;
}

// Matches the whole last label, in any letter case and with one trailing dot allowed: "invalid"
// and "Box.INVALID." match, "notinvalid" does not because no dot stands before the ending. The
// size comparison comes first, so the positions counted back from the end stay inside the string.
bool is_invalid_domain(std::string host)
{
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    const std::string tld = "invalid";
    return host == tld || (host.size() > tld.size() && host.compare(host.size() - tld.size(), tld.size(), tld) == 0 &&
                           host[host.size() - tld.size() - 1] == '.');
}

} // namespace

bool is_network_port_name(const std::string& name)
{
    return starts_with(name, rfc2217_prefix) || starts_with(name, tcp_prefix);
}

// Splits host from port and checks both, without any lookup. The port stays text, as net_connect()
// takes it, and the number is computed for the range check alone.
std::optional<net_address> parse_network_port_name(const std::string& name)
{
    net_address a;
    std::string rest;
    if (starts_with(name, rfc2217_prefix)) {
        a.proto = net_address::protocol::rfc2217;
        rest = name.substr(std::char_traits<char>::length(rfc2217_prefix));
    } else if (starts_with(name, tcp_prefix)) {
        a.proto = net_address::protocol::tcp;
        rest = name.substr(std::char_traits<char>::length(tcp_prefix));
    } else {
        return std::nullopt;
    }
    std::string::size_type colon;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        // The bound is tested before the character after the bracket is looked at. With
        // "[::1]:4000" the bracket closes at 4, the host is the three characters from 1, and the
        // colon at 5 starts the port.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        a.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon is taken, so "fe80::1:4000" yields the host "fe80::1", which the check
        // below then turns down for its colons.
        colon = rest.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        a.host = rest.substr(0, colon);
        // An IPv6 address must come in brackets: its colons would hide the port.
        if (a.host.find(':') != std::string::npos)
            return std::nullopt;
    }
    a.port = rest.substr(colon + 1);
    // Five characters at most, and digits only by the loop below, keep std::stol from overflowing
    // or throwing. The range check still has work to do: 70000 has five digits.
    if (a.host.empty() || a.port.empty() || a.port.size() > 5)
        return std::nullopt;
    for (char c : a.host)
        if (c == '\0' || std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '[' || c == ']')
            return std::nullopt;
    for (char c : a.port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    const long number = std::stol(a.port);
    if (number < 1 || number > 65535)
        return std::nullopt;
    return a;
}

ovax_net_com::ovax_net_com()
{
    kind = "NET";
}

ovax_net_com::~ovax_net_com()
{
    close();
}

// May be called any number of times. Only the socket and the opened flag change here; buffered
// bytes and the lost flag stay until the next open() resets them.
void ovax_net_com::close()
{
    if (!opened)
        return;
    sock.reset();
    opened = false;
}

// Starts from a clean state, then goes through address, connection and a first exchange with the
// server. Every failure leaves its reason in open_failed and the port closed. The opened flag is
// set last, so the public reads and writes do nothing while the negotiation uses the socket
// through pull() and send_raw().
bool ovax_net_com::open(std::string name)
{
    // close() returns early when the port is not open, so the socket is released separately. The
    // parser and the buffer must be reset too, or half a telnet command or old data from the last
    // connection would run into the new one.
    close();
    sock.reset();
    open_failed = {};
    lost = false;
    parser = {};
    pending.clear();
    pending_at = 0;
    rtt = {};
    line_state_byte.reset();
    modem_state_byte.reset();
    we_will.clear();
    we_do.clear();
    com_port_accepted = com_port_refused = false;
    // Slots 0 to 12, indexed by the command as sent, so answer 112 to the purge lands in slot 12.
    // An empty slot means no answer yet, which is different from an answer with an empty value.
    settings_answer.assign(purge_data + 1, std::nullopt);

    const auto address = parse_network_port_name(name);
    if (!address) {
        open_failed.reason = open_reason::bad_address;
        return false;
    }
    // Must be set before the first byte moves: pull() and send_data() decide by it whether the
    // stream is telnet or bare.
    telnet_mode = address->proto == net_address::protocol::rfc2217;
    kind = telnet_mode ? "RFC2217" : "TCP";
    // Names under .invalid never resolve: no lookup leaves the machine for one.
    if (is_invalid_domain(address->host)) {
        open_failed.reason = open_reason::host_not_found;
        return false;
    }
    net_connect_result c = net_connect(address->host, address->port, answer_limit);
    switch (c.error) {
    case net_connect_error::none: break;
    case net_connect_error::host_not_found: open_failed = {open_reason::host_not_found, c.system_code}; return false;
    case net_connect_error::refused: open_failed = {open_reason::connection_refused, c.system_code}; return false;
    case net_connect_error::no_answer: open_failed = {open_reason::no_answer, c.system_code}; return false;
    case net_connect_error::other: open_failed = {open_reason::other, c.system_code}; return false;
    }
    sock = std::move(c.socket);
    rtt = c.connect_time;
    bool ok = true;
    if (telnet_mode) {
        ok = negotiate(open_failed);
    } else {
        // A server that serves someone else says so at once and hangs up: look for that
        // a little while, a few round trips and no less than 20 ms.
        const instant until = net_now() + std::max<instant>(4 * rtt, std::chrono::milliseconds(20));
        // Silence until the limit counts as success, as a bare server has nothing to confirm. With
        // a round trip of 2 ms the wait is 20 ms, with 10 ms it is 40 ms. Data alone does not end
        // the loop, since the refusal text may arrive before the hang-up.
        for (;;) {
            const pulled p = pull(until);
            if (p == pulled::deadline || net_now() >= until)
                break;
            keep_open_junk_bounded();
            if (p == pulled::closed) {
                const std::string said(pending.begin(), pending.end());
                open_failed.reason =
                    refused_by_in_use(said) ? open_reason::in_use_by_client : open_reason::connection_lost;
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        sock.reset();
        return false;
    }
    opened = true;
    return true;
}

void ovax_net_com::keep_open_junk_bounded()
{
    // Before the open completes, only the server's last words matter (ser2net's "in
    // use" line); a flood of anything else must not grow without bound.
    constexpr std::size_t kept = 4096;
    // Trimming waits until more than 8192 bytes are held and then keeps the last 4096, so bytes
    // are not shifted on each small arrival. One pull() adds at most 4096, which bounds the buffer
    // at 12288 during the open.
    if (pending.size() > 2 * kept)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kept));
    pending_at = 0;
}

bool ovax_net_com::refused_by_in_use(const std::string& said) const
{
    // ser2net: "Port already in use" when its accepter has a client, "Port's device
    // already in use" when another accepter holds the device.
    return said.find("in use") != std::string::npos;
}

// Works in two rounds under one common time limit: first the server must accept the
// COM-PORT-OPTION, then all settings go out and their answers are awaited. It sees answers only
// through the flags and slots that answer() fills while pull() runs.
bool ovax_net_com::negotiate(open_failure& why)
{
    const instant give_up = net_now() + answer_limit;
    // Sets the reason and returns false, so callers can return its result directly. For a closed
    // connection the text received so far tells a busy server from a dropped line.
    const auto failed_by = [&](pulled p) {
        if (p == pulled::deadline) {
            why.reason = open_reason::no_answer;
        } else {
            const std::string said(pending.begin(), pending.end());
            why.reason = refused_by_in_use(said) ? open_reason::in_use_by_client : open_reason::connection_lost;
        }
        return false;
    };
    vbyte offer = {telnet::iac,        telnet::will,    telnet::opt_com_port, telnet::iac,        telnet::do_,
                   telnet::opt_binary, telnet::iac,     telnet::will,         telnet::opt_binary, telnet::iac,
                   telnet::do_,        telnet::opt_sga, telnet::iac,          telnet::will,       telnet::opt_sga};
    // Recorded as agreed before the offer is sent, so that the server's DO and WILL in reply find
    // the option already held and answer() does not send it again.
    we_will = {telnet::opt_com_port, telnet::opt_binary, telnet::opt_sga};
    we_do = {telnet::opt_binary, telnet::opt_sga};
    if (!send_raw(offer))
        return failed_by(pulled::closed);
    // A server may say anything while it makes up its mind; the limit holds however
    // much it says.
    const auto wait_on = [&](pulled p) {
        // The clock is checked even after a pull that brought something, because a server that
        // keeps talking would never let pull() reach its deadline.
        keep_open_junk_bounded();
        return p == pulled::deadline || p == pulled::closed || net_now() >= give_up;
    };
    while (!com_port_accepted && !com_port_refused) {
        const pulled p = pull(give_up);
        if (wait_on(p))
            return failed_by(p == pulled::closed ? p : pulled::deadline);
    }
    // Tested after the loop because one chunk can carry both an acceptance and a refusal; the
    // refusal then wins.
    if (com_port_refused) {
        why.reason = open_reason::settings_refused;
        return false;
    }

    // Gathered into one block and sent at once, so the requests do not each cost a round trip.
    vbyte settings;
    for (const setting& s : line_settings()) {
        const vbyte one = subnegotiation(s.command, s.value);
        settings.insert(settings.end(), one.begin(), one.end());
    }
    // DTR and RTS held off as on a local port; a server whose line has no such wires
    // (a pseudo-terminal) may answer as it likes, so these answers are not checked.
    for (std::uint8_t c : {control_dtr_off, control_rts_off}) {
        const vbyte one = subnegotiation(set_control, {c});
        settings.insert(settings.end(), one.begin(), one.end());
    }
    const vbyte purge = subnegotiation(purge_data, {purge_both});
    settings.insert(settings.end(), purge.begin(), purge.end());
    if (!send_raw(settings))
        return failed_by(pulled::closed);
    // The purge counts as well as the table's settings. It was sent last, and its answer marks the
    // point up to which received data is discarded.
    const auto answered = [&] {
        for (const setting& s : line_settings())
            if (!settings_answer[s.command])
                return false;
        return settings_answer[purge_data].has_value();
    };
    while (!answered()) {
        const pulled p = pull(give_up);
        if (wait_on(p))
            return failed_by(p == pulled::closed ? p : pulled::deadline);
    }
    // The answer to set_control is the latest one; it was asked for no flow control
    // first, and the DTR/RTS answers may have come after it. Only the others are
    // compared, and the flow answer only when it is a flow value.
    for (const setting& s : line_settings()) {
        // The slot can be read without a test because the loop above ends only once each of these
        // has an answer.
        const vbyte& got = *settings_answer[s.command];
        if (s.command == set_control) {
            // An answer of 1 or 10 passes here, and 2 or 3 means the server kept some flow
            // control. An empty answer passes too.
            if (!got.empty() && got[0] <= 3 && got[0] != control_no_flow) {
                why.reason = open_reason::settings_refused;
                return false;
            }
            continue;
        }
        // The whole value must match: a server that answers 0, 0, 0x4B, 0x00 has stayed at 19200
        // baud and is refused.
        if (got != s.value) {
            why.reason = open_reason::settings_refused;
            return false;
        }
    }
    // What came before the purge is no answer to anything of ours.
    pending.clear();
    pending_at = 0;
    return true;
}

// The single place where bytes come in. Data is appended to pending, and telnet events are
// answered before it returns, so replies go out even while a caller only wants data. The deadline
// is a point in time on the net_now() clock, not a duration. Once the connection is lost it
// reports closed at once, without touching the socket.
ovax_net_com::pulled ovax_net_com::pull(instant deadline)
{
    if (!sock || lost)
        return pulled::closed;
    std::uint8_t buf[4096];
    std::size_t got = 0;
    const net_io r = net_receive(*sock, buf, sizeof buf, got, deadline);
    if (r == net_io::deadline)
        return pulled::deadline;
    if (r == net_io::closed) {
        lost = true;
        return pulled::closed;
    }
    // A fully read buffer is emptied before more is added, and before its size is noted below, so
    // that the comparison at the end measures this chunk alone.
    if (pending_at > 0 && pending_at == pending.size()) {
        pending.clear();
        pending_at = 0;
    }
    const std::size_t before = pending.size();
    if (!telnet_mode) {
        pending.insert(pending.end(), buf, buf + got);
        return pulled::data;
    }
    events.clear();
    parser.feed(buf, got, pending, events);
    for (const telnet::event& e : events)
        answer(e);
    // Answering can itself lose the connection, by a failed send or an overlong subnegotiation.
    // Data from the same chunk stays in pending even though the result says closed.
    if (lost)
        return pulled::closed;
    // A chunk may hold only telnet commands, which is neither data nor a time-out; callers must
    // then check their own time limit.
    return pending.size() > before ? pulled::data : pulled::nothing;
}

// Replies to a request for a supported option only when it changes what is agreed. Without that
// rule two sides confirming each other's confirmations could go on forever. Failed sends are not
// looked at here, since send_raw() sets the lost flag and pull() checks it afterwards.
void ovax_net_com::answer(const telnet::event& e)
{
    using k = telnet::event::kind;
    const std::uint8_t o = e.option;
    switch (e.what) {
    case k::server_do:
        if (supported_here(o)) {
            // Set even when no reply is due: after our own offer the option is already held, and
            // this flag is the only trace of the server's consent.
            if (o == telnet::opt_com_port)
                com_port_accepted = true;
            if (!holds(we_will, o)) {
                we_will.push_back(o);
                send_raw({telnet::iac, telnet::will, o});
            }
        } else {
            send_raw({telnet::iac, telnet::wont, o});
        }
        break;
    case k::server_dont:
        // Kept apart from the reply below, because negotiate() has to tell a refusal from an
        // answer that has not come yet.
        if (o == telnet::opt_com_port)
            com_port_refused = true;
        if (holds(we_will, o)) {
            drop(we_will, o);
            send_raw({telnet::iac, telnet::wont, o});
        }
        break;
    case k::server_will:
        if (supported_there(o)) {
            if (!holds(we_do, o)) {
                we_do.push_back(o);
                send_raw({telnet::iac, telnet::do_, o});
            }
        } else {
            send_raw({telnet::iac, telnet::dont_, o});
        }
        break;
    case k::server_wont:
        if (holds(we_do, o)) {
            drop(we_do, o);
            send_raw({telnet::iac, telnet::dont_, o});
        }
        break;
    case k::subnegotiation:
        // Codes up to 100 are requests and not answers. Skipping them also keeps the subtraction
        // below from wrapping around: 101 becomes 1, while 50 would become 206.
        if (o != telnet::opt_com_port || e.payload.empty() || e.payload[0] <= server_offset)
            break;
        {
            const std::uint8_t command = static_cast<std::uint8_t>(e.payload[0] - server_offset);
            const vbyte value(e.payload.begin() + 1, e.payload.end());
            // Notifications come unasked and keep just their first byte. Other answers overwrite
            // their slot, so the latest one counts, and commands beyond the last slot are ignored.
            if (command == notify_linestate && !value.empty())
                line_state_byte = value[0];
            else if (command == notify_modemstate && !value.empty())
                modem_state_byte = value[0];
            else if (command < settings_answer.size())
                settings_answer[command] = value;
        }
        break;
    case k::subnegotiation_too_long:
        // No server of this option talks so long: the stream cannot be trusted to
        // carry the supply's bytes any more.
        lost = true;
        break;
    }
}

// Sends bytes that are already in their final form, commands or escaped data. One failure marks
// the connection lost for good: later sends fail and pull() reports closed until the next open().
bool ovax_net_com::send_raw(const vbyte& bytes)
{
    if (!sock || lost)
        return false;
    if (net_send_all(*sock, bytes.data(), bytes.size(), net_now() + answer_limit))
        return true;
    lost = true;
    return false;
}

// Data must go through here and not straight to send_raw(): under telnet a data byte 0xFF has to
// be doubled, or the server would take it for a command.
bool ovax_net_com::send_data(const vbyte& data)
{
    return send_raw(telnet_mode ? telnet::escape(data) : data);
}

// Moves a read position instead of erasing from the front. With five bytes held, asking for three
// returns three and leaves the position at 3; asking for three again returns the last two and
// empties the buffer. The position never passes the buffer's size, so the subtraction cannot wrap.
vbyte ovax_net_com::take_pending(std::size_t most)
{
    const std::size_t n = std::min(most, pending.size() - pending_at);
    const auto from = pending.begin() + static_cast<std::ptrdiff_t>(pending_at);
    vbyte out(from, from + static_cast<std::ptrdiff_t>(n));
    pending_at += n;
    if (pending_at == pending.size()) {
        pending.clear();
        pending_at = 0;
    }
    return out;
}

// Collects up to count bytes and tells the two short endings apart: a time-out leaves failed
// false, a lost connection sets it. In both cases got keeps what had arrived. A count of zero or
// less returns at once with nothing.
void ovax_net_com::read_into(int count, vbyte& got, bool& failed)
{
    got.clear();
    failed = false;
    if (count <= 0)
        return;
    const auto want = static_cast<std::size_t>(count);
    port_timing::read_deadline deadline(net_now(), count);
    // Bytes left from an earlier chunk are used first and count as an arrival now, which starts
    // the limit on silence between bytes.
    got = take_pending(want);
    if (!got.empty()) {
        arrivals.note(static_cast<int>(got.size()));
        deadline.arrived(net_now());
    }
    while (got.size() < want) {
        const pulled p = pull(deadline.end());
        if (p == pulled::deadline)
            return;
        if (p == pulled::closed) {
            failed = true;
            return;
        }
        if (p == pulled::nothing) {
            // Telnet commands only: they neither extend the read nor may they keep it.
            if (deadline.passed(net_now()))
                return;
            continue;
        }
        // A chunk can bring more than is still wanted; the surplus stays in pending for the next
        // read.
        const vbyte more = take_pending(want - got.size());
        got.insert(got.end(), more.begin(), more.end());
        arrivals.note(static_cast<int>(more.size()));
        deadline.arrived(net_now());
    }
}

// On a port that is not open the byte is dropped without an error. A failed send on an open one is
// reported as err_timeout, the same code read_byte() uses.
void ovax_net_com::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    if (!send_data({b}))
        throw ovax_com_except(err_timeout);
}

void ovax_net_com::write(vbyte block)
{
    if (!opened)
        return;
    if (!send_data(block))
        throw ovax_com_except(err_timeout);
}

std::uint8_t ovax_net_com::read_byte()
{
    arrivals = {};
    if (!opened)
        return 0;
    vbyte got;
    bool failed = false;
    read_into(1, got, failed);
    // A time-out and a lost connection both end here, so the caller cannot tell them apart by the
    // exception; line_gone() can.
    if (got.empty())
        throw ovax_com_except(err_timeout);
    return got[0];
}

// Unlike read_byte(), a short or empty result is returned and not thrown, so the caller must check
// the size.
vbyte ovax_net_com::read(int count)
{
    arrivals = {};
    vbyte got;
    bool failed = false;
    if (opened)
        read_into(count, got, failed);
    return got;
}

void ovax_net_com::resync(vbyte& sent, vbyte& received)
{
    // The shared recovery cycle gets the connection as three functions: send one sync byte, read a
    // block, tell the time. A closed port shows up as a failed send.
    port_timing::resync_cycles([this] { return opened && send_data({sync_byte}); },
                               [this](vbyte& got) {
                                   bool failed = false;
                                   // read_into() notes each arrival, so the record is put back
                                   // afterwards: recovery reads must not replace the arrival times
                                   // of the read before them.
                                   const arrival_times kept = arrivals;
                                   read_into(port_timing::resync_read, got, failed);
                                   arrivals = kept;
                                   if (failed)
                                       return port_timing::read_end::failed;
                                   return got.size() == static_cast<std::size_t>(port_timing::resync_read)
                                              ? port_timing::read_end::complete
                                              : port_timing::read_end::deadline;
                               },
                               net_now, sent, received);
}

std::unique_ptr<ovax_com> ovax_net_com::create(int index)
{
    auto p = std::make_unique<ovax_net_com>();
    // The result of open() is not passed on, so the caller gets a port object either way. An index
    // outside the list, negative ones included, makes at() throw.
    p->open(port_names.at(static_cast<std::size_t>(index)));
    return p;
}

vbyte ovax_net_com::read_waiting()
{
    if (!opened)
        return {};
    // What has come, up to a bound: a server that never stops sending cannot keep this.
    for (int chunks = 0; chunks < 16 && pending.size() - pending_at < max_waiting; ++chunks) {
        // With the present moment as deadline this takes only what has already come. At most 16
        // chunks of 4096 bytes are read, 65536 in one call.
        const pulled p = pull(net_now());
        if (p == pulled::deadline || p == pulled::closed)
            break;
    }
    // A lost connection ends the loop but not the call: bytes that came before the loss are still
    // handed over.
    return take_pending(pending.size());
}

// Returns true only for an open port whose connection was lost; a port that was never opened or
// was closed reports false. With 65536 unread bytes waiting it does not look at the connection, so
// the buffer stays bounded, but a new loss shows only after some of them are read.
bool ovax_net_com::line_gone()
{
    if (!opened)
        return false;
    // A look without waiting; what it brings stays for the next read.
    if (!lost && pending.size() - pending_at < 65536)
        pull(net_now());
    return lost;
}
