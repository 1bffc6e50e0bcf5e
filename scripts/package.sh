#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package build/brontel_<version>_<arch>.deb: a Release build of the
# programs alone (no tests, no benchmarks) in build/package, then CPack, which puts the
# installed tree (programs, desktop entry, icon, metainfo, manual pages) into the package
# and computes its dependencies from the programs' libraries with dpkg-shlibdeps.
# Prints the package's path as its last line.
#   BRONTEL_PACKAGE_BUILD  package this build folder, configured and built already,
#                          instead (scripts/test.sh passes its own to save a build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
bash scripts/deps.sh --no-install-recommends dpkg-dev  # dpkg-shlibdeps

build=${BRONTEL_PACKAGE_BUILD:-build/package}
if [ -z "${BRONTEL_PACKAGE_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBRONTEL_BUILD_TESTS=OFF -DBRONTEL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build"
fi

# CPack's own working folder goes beside the package; the old packages go first, so that
# build/brontel_*.deb names the one just made.
rm -f build/brontel_*.deb
(cd "$build" && cpack -G DEB -B "$root/build" >/dev/null)
ls build/brontel_*.deb
