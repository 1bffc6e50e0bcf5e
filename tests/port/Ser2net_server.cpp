// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/port/Ser2net_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Whether /proc/net/tcp or tcp6 holds a listening socket on port.
bool listening(int port)
{
    // A colon, four hex digits and the closing null take 6 of the 8 bytes. Port 2000 becomes
    // ":07D0", upper case and zero-padded as the kernel writes it in these tables.
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN, so a connected socket on the same port doesn't count. The size
            // check keeps size() - 5 from wrapping below zero, and the tables' heading line drops
            // out because its fourth word is not "0A".
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

// The socket is closed before the port is returned, so that the caller's server can bind it. The
// result is 0 when the socket, the bind or the look-up fails, which a test can also use to learn
// whether ::1 works here.
int free_loopback_port(const std::string& host)
{
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    int port = 0;
    // The port field is still zero from ss{}, which makes bind pick a free port; getsockname then
    // writes the chosen one back into ss.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        port =
            ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::close(fd);
    return port;
}

std::string ser2net_server::program()
{
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

// No failure throws: each sets why and returns early, leaving later members null or zero. Callers
// must check failure() before they use the names or sim().
ser2net_server::ser2net_server(const std::vector<std::string>& sim_args, const std::string& listen_host)
    : host(listen_host)
{
    char tmpl[] = "/tmp/brontel-ser2net-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why = "no temporary folder";
        return;
    }
    folder = tmpl;
    link = (folder / "supply").string();
    std::vector<std::string> args = sim_args;
    args.insert(args.end(), {"--link", link});
    supply = std::make_unique<sim_process>(args);
    if (supply->first_line().empty()) {
        why = "ovax-sim did not start: " + supply->error_output();
        return;
    }
    rfc_port = free_loopback_port(host);
    raw_port = free_loopback_port(host);
    const std::string yaml = (folder / "ser2net.yaml").string();
    {
        // ser2net opens the link itself; "local" because a pseudo-terminal has no modem
        // lines to wait for. chardelay off: by default ser2net holds what the supply says
        // for two characters' time (at least 1 ms) to fill its packets, on every byte of
        // a bus-timered exchange.
        std::ofstream y(yaml);
        // The surrounding block closes the stream, so the whole text is on disk before ser2net is
        // started on it.
        y << "%YAML 1.1\n---\n"
          << "connection: &rfc2217\n"
          << "  accepter: telnet(rfc2217),tcp," << host << "," << rfc_port << "\n"
          << "  connector: serialdev," << link << ",9600n81,local\n"
          << "  options:\n"
          << "    chardelay: false\n"
          << "connection: &raw\n"
          << "  accepter: tcp," << host << "," << raw_port << "\n"
          << "  connector: serialdev," << link << ",9600n81,local\n"
          << "  options:\n"
          << "    chardelay: false\n";
    }
    server = std::make_unique<sim_process>(program(), std::vector<std::string>{"-n", "-d", "-u", "-c", yaml});
    // ser2net says nothing when it is ready: watch for its two listening sockets.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait looks in the kernel's tables and doesn't connect, because a connection would make
    // ser2net open the device before the test does.
    while (!(listening(rfc_port) && listening(raw_port))) {
        if (server->wait(std::chrono::milliseconds(0))) {
            why = "ser2net ended: " + server->error_output() + server->rest_of_output();
            return;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            why = "ser2net did not listen within 10 s: " + server->error_output();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ser2net_server::~ser2net_server()
{
    // ser2net goes first because it may hold the supply's link open, and the folder with that link
    // and the configuration goes last. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    server.reset();
    supply.reset();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

std::string ser2net_server::name_for(const char* scheme, int port) const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ser2net_server::rfc2217_name() const
{
    return name_for("rfc2217", rfc_port);
}

std::string ser2net_server::tcp_name() const
{
    return name_for("tcp", raw_port);
}

void ser2net_server::kill_server()
{
    // The pid check matters because kill() with 0 or -1 would signal a whole group of processes.
    // Waiting afterwards means ser2net has ended when this returns.
    if (server && server->pid() > 0) {
        ::kill(server->pid(), SIGKILL);
        server->wait();
    }
}
