#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages Brontel needs, only those missing.
#   deps.sh                                  the build's own packages (the "build" list)
#   deps.sh --list NAME                      a list below: build, tools
#   deps.sh --no-install-recommends PKG...   just these, without what they recommend
# The "tools" list is what the other legs of scripts/test.sh need (the clang build for
# the sanitizers and the fuzz target, the Windows cross build under wine, the package's
# checks); scripts/test.sh installs it while the first build runs.
set -euo pipefail

list_build=(g++ cmake ninja-build pkgconf qt6-base-dev libgtest-dev libgmock-dev libudev-dev
            libcli11-dev nlohmann-json3-dev libqcustomplot-dev libyaml-cpp-dev ser2net python3-serial)
list_tools=(clang libfuzzer-14-dev g++-mingw-w64-x86-64-posix wine wine64 unzip lintian dpkg-dev
            desktop-file-utils appstream)

packages=("${list_build[@]}")
extra=()
if [ $# -gt 0 ] && [ "$1" = "--no-install-recommends" ]; then
    extra=(--no-install-recommends)
    shift
fi
if [ $# -gt 0 ] && [ "$1" = "--list" ]; then
    case "${2:-}" in
        build) packages=("${list_build[@]}") ;;
        tools) packages=("${list_tools[@]}") extra=(--no-install-recommends) ;;
        *) echo "deps.sh: no package list '${2:-}' (build, tools)" >&2; exit 2 ;;
    esac
    shift 2
fi
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Two installs at once would fail on dpkg's lock: wait for the other one instead.
    apt=(apt-get -o DPkg::Lock::Timeout=600)
    $sudo "${apt[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo "${apt[@]}" install -y -qq "${extra[@]}" "${missing[@]}"
else
    echo "Installed already: ${packages[*]}"
fi
