// SPDX-License-Identifier: GPL-3.0-or-later
// The port contract on POSIX: the supply runs in-process on a pseudo-terminal.

#include <vector>

#include "sim/Pty_supply.h"
#include "tests/port/Port_contract.h"

namespace {

// Supplies the shared port tests with pseudo-terminal paths, one for each kind of line they ask
// for. Apart from the missing port, each request starts a new simulated supply with its faults set
// and returns the path of its slave side.
class pty_lines : public contract_lines {
public:
    std::string supply() override { return serve({}); }
    std::string silent() override
    {
        supply_faults f;
        f.silent = true;
        return serve(f);
    }
    std::string chatter() override
    {
        supply_faults f;
        f.chatter = true;
        return serve(f);
    }
    std::string missing() override { return "/nonexistent/brontel-port"; }
    std::string vanishing() override
    {
        supply_faults f;
        f.hang_up_after = 1;
        return serve(f);
    }

private:
    std::string serve(const supply_faults& faults)
    {
        supply_config cfg;
        cfg.faults = faults;
        supplies.push_back(std::make_unique<pty_supply>(cfg));
        return supplies.back()->slave_path();
    }
    // Keeps each supply alive as long as the fixture object, since the tests are given just a path
    // and not the owner.
    std::vector<std::unique_ptr<pty_supply>> supplies;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Serial, PortContract,
                         ::testing::Values(port_backend{"PosixPty", [] { return std::make_unique<pty_lines>(); }}),
                         backend_name);
