// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/Ovax_com.h"
#include "port/Telnet_parser.h"

struct net_socket;
struct net_socket_closer {
    void operator()(net_socket* s) const;
};

// "rfc2217://HOST:PORT" or "tcp://HOST:PORT"; HOST a name, an IPv4 address or an IPv6
// address in brackets.
struct net_address {
    enum class protocol { rfc2217, tcp };
    protocol proto = protocol::tcp;
    std::string host;
    std::string port;
};
// Whether the name asks for a network port (it may still be malformed).
bool is_network_port_name(const std::string& name);
// The parts of a network port name; nothing when it is not a well-formed one.
std::optional<net_address> parse_network_port_name(const std::string& name);

// A supply on a terminal server: the serial line at the far end of a TCP connection,
// either bare (tcp://) or under telnet with the COM-PORT-OPTION (rfc2217://), which sets
// the far line to 9600 baud, 8N1, no flow control and purges it on open.
//
// The same bytes, time-outs and failures as the serial port: a read for N bytes ends
// after N bytes, 20 ms of silence after a byte, or 20 * N + 10 ms in all; a connection
// that drops ends reads at once and makes the next write fail. Data bytes 0xFF travel
// escaped under telnet, both ways.
class ovax_net_com : public ovax_com {
public:
    // Connecting, and the telnet negotiation after it, each give up after this long.
    static constexpr std::chrono::milliseconds answer_limit{3000};
    // A round trip from this long on leaves too little of the 20 ms a bus-timered
    // supply's answer may take.
    static constexpr std::chrono::milliseconds slow_round_trip{10};

    ovax_net_com();
    ~ovax_net_com() override;
    ovax_net_com(const ovax_net_com&) = delete;
    ovax_net_com& operator=(const ovax_net_com&) = delete;

    bool open(std::string name) override;
    void write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void close() override;
    void write(vbyte block) override;
    vbyte read(int count) override;
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override;
    // A network port for port_names[index], which is no network address: it stays closed.
    std::unique_ptr<ovax_com> create(int index) override;
    vbyte read_waiting() override;
    bool line_gone() override;

    // The network's round trip, measured by the connection's handshake at the latest
    // successful open. (A telnet server's answers to the line settings also wait for
    // its serial line, so they would say more about the server than the network.)
    std::chrono::microseconds round_trip() const { return rtt; }
    // The latest line-state and modem-state bytes the server notified (telnet only).
    std::optional<std::uint8_t> line_state() const { return line_state_byte; }
    std::optional<std::uint8_t> modem_state() const { return modem_state_byte; }

private:
    // One chunk from the connection, through the telnet parser, into pending.
    enum class pulled { data, nothing, deadline, closed };
    pulled pull(std::chrono::microseconds deadline);
    void answer(const telnet::event& e);
    bool send_raw(const vbyte& bytes);
    bool send_data(const vbyte& data);
    vbyte take_pending(std::size_t most);
    bool negotiate(open_failure& why);
    bool refused_by_in_use(const std::string& said) const;
    void keep_open_junk_bounded();
    // read_waiting() takes at most about this much at once.
    static constexpr std::size_t max_waiting = 65536;
    void read_into(int count, vbyte& got, bool& failed);

    std::unique_ptr<net_socket, net_socket_closer> sock;
    bool telnet_mode = false;
    bool lost = false;
    telnet::parser parser;
    std::vector<telnet::event> events;
    vbyte pending;
    std::size_t pending_at = 0;
    std::chrono::microseconds rtt{0};
    std::optional<std::uint8_t> line_state_byte, modem_state_byte;
    // Options this side has agreed to (WILL sent) and asked of the server (DO sent).
    std::vector<std::uint8_t> we_will, we_do;
    bool com_port_accepted = false, com_port_refused = false;
    // The server's answers to the line settings, by COM-PORT-OPTION command (101...).
    std::vector<std::optional<vbyte>> settings_answer;
};
