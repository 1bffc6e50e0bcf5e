// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/Sim_process.h"

// ovax-sim on a pseudo-terminal behind a real ser2net on loopback: one RFC 2217 accepter
// and one raw TCP accepter, both in front of the same device (ser2net opens it when a
// client connects and holds it while one is connected).
class ser2net_server {
public:
    // ser2net's path, or empty when it is not installed.
    static std::string program();

    // sim_args go to ovax-sim; host is where ser2net listens (127.0.0.1 or ::1).
    explicit ser2net_server(const std::vector<std::string>& sim_args = {}, const std::string& host = "127.0.0.1");
    ~ser2net_server();
    ser2net_server(const ser2net_server&) = delete;
    ser2net_server& operator=(const ser2net_server&) = delete;

    // Empty when both accepters listen; else why not.
    const std::string& failure() const { return why; }
    std::string rfc2217_name() const;
    std::string tcp_name() const;
    // The pseudo-terminal's link, for the same supply as a local port.
    const std::string& device_link() const { return link; }
    int rfc2217_port() const { return rfc_port; }
    int tcp_port() const { return raw_port; }

    // Kills ser2net at once (SIGKILL), as a terminal server that loses its power.
    void kill_server();

    sim_process& sim() { return *supply; }

private:
    std::string name_for(const char* scheme, int port) const;

    std::filesystem::path folder;
    std::string host;
    std::string link;
    int rfc_port = 0;
    int raw_port = 0;
    std::unique_ptr<sim_process> supply;
    std::unique_ptr<sim_process> server;
    std::string why;
};

// A free TCP port on the loopback address host, chosen by the system.
int free_loopback_port(const std::string& host = "127.0.0.1");

#define SKIP_WITHOUT_SER2NET()                                                                                         \
    do {                                                                                                               \
        if (ser2net_server::program().empty())                                                                         \
            GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it): no terminal server to test "      \
                            "network ports against";                                                                   \
    } while (0)
