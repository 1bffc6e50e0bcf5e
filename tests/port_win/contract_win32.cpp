// SPDX-License-Identifier: GPL-3.0-or-later
// The port contract on Win32: the supplies are ovax-sim processes behind COM names.

#include "tests/port/Port_contract.h"
#include "tests/port_win/Win_lines.h"

namespace {

// Supplies the shared port contract with its lines; the names come from helper calls made each
// time, and nothing is stored here.
class com_lines : public contract_lines {
public:
    std::string supply() override { return supply_port(); }
    std::string silent() override { return silent_port(); }
    std::string chatter() override { return chatter_port(); }
    // Unescaped, this is a device-namespace path, \\.\BRONTEL-NO-SUCH-PORT, that no device answers
    // to.
    std::string missing() override { return "\\\\.\\BRONTEL-NO-SUCH-PORT"; }
    std::string vanishing() override { return vanishing_port(); }
};

// Returns null unless the supply, silent and chatter ports all have names; vanishing() is not part
// of this check.
std::unique_ptr<contract_lines> make_com_lines()
{
    if (supply_port().empty() || silent_port().empty() || chatter_port().empty())
        return nullptr;
    return std::make_unique<com_lines>();
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Serial, PortContract, ::testing::Values(port_backend{"Win32Com", make_com_lines}),
                         backend_name);
