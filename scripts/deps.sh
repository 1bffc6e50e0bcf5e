#!/usr/bin/env bash
# Installs the Debian packages Brontel needs to build and test, only those missing.
#   deps.sh                                  the build's own packages
#   deps.sh --no-install-recommends PKG...   just these, without what they recommend
set -euo pipefail
packages=(g++ cmake ninja-build qt6-base-dev libgtest-dev libgmock-dev libudev-dev pkgconf
          libcli11-dev nlohmann-json3-dev python3-serial)
extra=()
if [ $# -gt 0 ] && [ "$1" = "--no-install-recommends" ]; then
    extra=(--no-install-recommends)
    shift
fi
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${extra[@]}" "${missing[@]}"
fi
