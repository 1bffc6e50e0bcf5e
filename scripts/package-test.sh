#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the Debian package that scripts/package.sh made (build/brontel_*.deb) with lintian
# (an error fails), then installs it the way a user does, checks the installed tool from
# PATH, and removes the package again. The install needs root; skipped with a reason
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(build/brontel_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package test: expected one build/brontel_*.deb (from scripts/package.sh), found: ${debs[*]}" >&2
    exit 1
fi
deb=$(realpath "${debs[0]}")
version=$(dpkg-deb -f "$deb" Version)
bash scripts/deps.sh --no-install-recommends lintian desktop-file-utils appstream

# Debian's own checks first, without root: an error fails the test, warnings are shown.
lintian_status=0
lintian_out=$(lintian --fail-on error --info "$deb" 2>&1) || lintian_status=$?
if [ "$lintian_status" -ne 0 ]; then
    echo "$lintian_out" >&2
    echo "package test: lintian found errors in $(basename "$deb") (above)" >&2
    exit 1
fi
echo "package test: lintian reported no error${lintian_out:+; it said:}"
[ -z "$lintian_out" ] || echo "$lintian_out"

if [ "$(id -u)" -ne 0 ]; then
    echo "package test skipped: installing a package needs root"
    exit 0
fi
if dpkg-query -W -f='${Status}' brontel 2>/dev/null | grep "install ok installed" >/dev/null; then
    echo "package test skipped: a brontel package is installed here already, and the test would remove it"
    exit 0
fi

# Another install running (apt, or a second run of this test) holds dpkg's lock: wait for it.
apt=(apt-get -o DPkg::Lock::Timeout=600)
remove() { "${apt[@]}" purge -y -qq brontel >/dev/null 2>&1 || true; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "$deb" >/dev/null

fail() {
    echo "package test: $*" >&2
    exit 1
}
# From PATH, away from the source tree, without a display: --version and --help need none.
cd /
headless=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
[ "$(command -v brontel)" = /usr/bin/brontel ] || fail "brontel is not /usr/bin/brontel on PATH"
out=$("${headless[@]}" brontel --version) || fail "brontel --version failed"
[ "$out" = "Brontel $version" ] || fail "brontel --version said '$out', not 'Brontel $version'"
# grep reads all of it (no -q): under pipefail, a writer cut off by SIGPIPE would fail.
"${headless[@]}" ovax-sim --help | grep '^Usage: ovax-sim' >/dev/null || fail "ovax-sim --help failed"
out=$("${headless[@]}" brontel-cli --version) || fail "brontel-cli --version failed"
echo "package test: $out ran"
for page in brontel brontel-cli ovax-sim; do
    [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page for $page"
done
[ -f /usr/share/doc/brontel/copyright ] || fail "no copyright file"

# The window: it must still be up after two seconds (a failed start ends at once, e.g. an
# abort for a missing platform plugin), and end by the terminate signal it is sent.
QT_QPA_PLATFORM=offscreen brontel --port /dev/null 2>/dev/null &
window=$!
if timeout 2 tail --pid="$window" -f /dev/null; then
    status=0
    wait "$window" || status=$?
    fail "the window ended by itself at start-up (exit status $status)"
fi
kill -TERM "$window"
status=0
wait "$window" || status=$?
[ "$status" -eq 143 ] || fail "the window ended with status $status, not by the terminate signal"

desktop-file-validate /usr/share/applications/org.example.brontel.desktop || fail "desktop entry refused"
appstreamcli validate --no-net /usr/share/metainfo/org.example.brontel.metainfo.xml >/dev/null ||
    fail "metainfo refused"
for size in 48x48 128x128 scalable; do
    ls /usr/share/icons/hicolor/$size/apps/org.example.brontel.* >/dev/null || fail "no $size icon"
done

remove
trap - EXIT
dpkg-query -W -f='${Status}' brontel 2>/dev/null | grep "install ok installed" >/dev/null && fail "the package is still installed"
[ ! -e /usr/bin/brontel ] || fail "/usr/bin/brontel is still there after the removal"
echo "package test passed: $(basename "$deb") installed, its programs ran, the window started, the validators accepted it, and it was removed"
