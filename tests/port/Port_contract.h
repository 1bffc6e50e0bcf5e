// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

// What every serial port backend must do, run against the simulated supply. Each
// backend (a platform's serial port with its way of putting a supply behind a port
// name) adds a row to the PortContract table with INSTANTIATE_TEST_SUITE_P.

// Port names with a simulated supply (bus-timered, address 0x12, defaults otherwise)
// behind them. Each is asked for at most once per test.
class contract_lines {
public:
    virtual ~contract_lines() = default;
    virtual std::string supply() = 0;
    virtual std::string silent() = 0;   // hears nothing, says nothing
    virtual std::string chatter() = 0;  // answers every sync byte 0xF0 0x3C
    virtual std::string missing() = 0;  // opens nothing
    // Hangs up at the first byte it hears: the device goes away. Empty when this
    // backend has none to offer (the test is then skipped).
    virtual std::string vanishing() = 0;
};

struct port_backend {
    std::string name;
    // Null when this machine has no supply to offer: the tests are then skipped.
    std::function<std::unique_ptr<contract_lines>()> make;
};

inline void PrintTo(const port_backend& b, std::ostream* os)
{
    *os << b.name;
}

class PortContract : public ::testing::TestWithParam<port_backend> {
protected:
    void SetUp() override
    {
        lines = GetParam().make();
        if (!lines)
            GTEST_SKIP() << GetParam().name << ": no simulated supply behind a port on this machine";
    }
    std::unique_ptr<contract_lines> lines;
};

inline std::string backend_name(const ::testing::TestParamInfo<port_backend>& info)
{
    return info.param.name;
}
