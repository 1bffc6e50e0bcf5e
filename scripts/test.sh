#!/usr/bin/env bash
# Builds Brontel and passes every test; installs what the build needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRONTEL_BUILD_TESTS=ON -DBRONTEL_WERROR=ON
cmake --build build
(cd build && ctest --output-on-failure --timeout 300)

# The Debian package made from this build, installed as a user would, checked and removed.
BRONTEL_PACKAGE_BUILD=build bash scripts/package.sh
bash scripts/package-test.sh

# The port layer, the engine and the simulated supply's models (the replay of captures
# among them), and the network port against the tests' own servers, once more under
# AddressSanitizer and UBSan.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRONTEL_SANITIZE=ON -DBRONTEL_WERROR=ON \
    -DBRONTEL_BUILD_UI=OFF -DBRONTEL_BUILD_BENCH=OFF
cmake --build build-asan --target port_tests port_contract_tests port_info_tests protocol_tests sim_supply_tests \
    telnet_parser_tests net_port_tests
(cd build-asan && ctest --output-on-failure --timeout 300 \
    -R '^(port_tests|port_contract_tests|port_info_tests|protocol_tests|sim_supply_tests|telnet_parser_tests)\.|^net_port_tests\.(net_port_|net_com_|any_port)')

# The engine's fuzz target for 60 seconds from its seed corpus; a broken rule fails the run.
bash scripts/fuzz.sh 60

# The core and its port tests cross-built for Windows, run under wine against ovax-sim.
bash scripts/windows-test.sh
