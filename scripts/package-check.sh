#!/usr/bin/env bash
# Checks a kesu-conn .deb (argument; default the one ./kesu-conn_*.deb): lintian finds no
# error, and in a throwaway minimal Debian 12 root, made by mmdebstrap from this machine's
# Debian sources and discarded afterwards, `apt-get install ./kesu-conn_*.deb` resolves the
# package's dependencies from Debian alone, the installed kesuctl answers --help, the
# installed service finds every library it links, and systemd-analyze verifies the installed
# user unit and rates its sandboxing no worse than $KESU_UNIT_EXPOSURE_MAX (default 7.6).
# Needs root and Debian's package archive. The packages the root is made of are cached in
# ~/.cache/kesu-debs between runs.
set -euo pipefail

# Run by mmdebstrap as its customize hook, with the root's path: the checks inside the root.
# mmdebstrap sends a hook's output to its own log: the report goes to a file of its own.
if [ "${1:-}" = --in-root ]; then
  root="$2"
  exec >>"$KESU_CHECK_REPORT" 2>&1
  fail() { echo "FAIL: $*" >&2; exit 1; }
  cp "$KESU_CHECK_DEB" "$root/tmp/"
  echo "== apt-get install ./$(basename "$KESU_CHECK_DEB") in a fresh Debian 12 root"
  chroot "$root" sh -c 'cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./kesu-conn_*.deb' \
    >"$KESU_CHECK_LOG" 2>&1 || { cat "$KESU_CHECK_LOG"; fail "apt-get install of the package"; }
  echo "  $(grep -c '^Setting up' "$KESU_CHECK_LOG" || true) packages set up, kesu-conn's files:"
  chroot "$root" dpkg -L kesu-conn | sed 's/^/  /'

  echo "== the installed kesuctl --help"
  chroot "$root" kesuctl --help >"$KESU_CHECK_LOG" 2>&1 || { cat "$KESU_CHECK_LOG"; fail "kesuctl --help"; }
  head -n 3 "$KESU_CHECK_LOG" | sed 's/^/  /'

  echo "== the installed service's libraries"
  service=/usr/libexec/kesu-conn/KesuConnService
  chroot "$root" ldd "$service" >"$KESU_CHECK_LOG" 2>&1 || { cat "$KESU_CHECK_LOG"; fail "ldd $service"; }
  if grep -q 'not found' "$KESU_CHECK_LOG"; then cat "$KESU_CHECK_LOG"; fail "$service links a library no dependency brings"; fi
  echo "  $(wc -l <"$KESU_CHECK_LOG") libraries, all found"

  unit=/usr/lib/systemd/user/kesu-conn.service
  echo "== systemd-analyze verify --user $unit"
  mkdir -m 700 "$root/tmp/runtime"
  # Parse warnings ("... ignoring") leave the exit code 0: any output counts as a failure.
  if ! chroot "$root" env XDG_RUNTIME_DIR=/tmp/runtime systemd-analyze verify --user "$unit" >"$KESU_CHECK_LOG" 2>&1 ||
     [ -s "$KESU_CHECK_LOG" ]; then
    cat "$KESU_CHECK_LOG"
    fail "systemd-analyze verify --user $unit"
  fi
  echo "  no complaints"
  echo "== systemd-analyze security --offline=true --user $unit"
  # --threshold counts in tenths of the figure shown.
  chroot "$root" env XDG_RUNTIME_DIR=/tmp/runtime systemd-analyze security --offline=true --user --no-pager \
    --threshold="$(awk -v max="$KESU_CHECK_EXPOSURE_MAX" 'BEGIN { printf "%d", max * 10 + 0.5 }')" \
    "$unit" >"$KESU_CHECK_LOG" 2>&1 || {
    cat "$KESU_CHECK_LOG"
    fail "the unit's exposure is above $KESU_CHECK_EXPOSURE_MAX"
  }
  echo "  $(grep 'Overall exposure level' "$KESU_CHECK_LOG")"
  exit 0
fi

cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  deb="$1"
else
  debs=(kesu-conn_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package-check: no single ./kesu-conn_*.deb; run ./scripts/package.sh" >&2; exit 1; }
  deb="${debs[0]}"
fi
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
./scripts/setup.sh package >/dev/null

scratch="$(mktemp -d /tmp/kesu-pkgcheck-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

echo "== lintian $(basename "$deb")"
# Errors fail the check; other tags are shown. packaging/lintian-overrides gives the reason for
# each tag it silences.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
  cat "$scratch/lintian.log"
  echo "FAIL: lintian reports errors" >&2
  exit 1
fi
# (Its note that it runs as root is no finding.)
grep -v 'running with root privileges' "$scratch/lintian.log" >"$scratch/tags.log" || true
if [ -s "$scratch/tags.log" ]; then sed 's/^/  /' "$scratch/tags.log"; else echo "  no tags"; fi

# The Debian sources this machine uses, not any other archive it may have configured.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kesu-debs"
mkdir -p "$cache"
export KESU_CHECK_DEB="$deb" KESU_CHECK_LOG="$scratch/step.log" KESU_CHECK_REPORT="$scratch/report.log"
export KESU_CHECK_EXPOSURE_MAX="${KESU_UNIT_EXPOSURE_MAX:-7.6}"
self="$PWD/scripts/package-check.sh"
# The null target: mmdebstrap makes the root in a directory of its own and removes it, with
# whatever it mounted there, when it ends, also when a hook fails. The downloaded packages are
# kept (essential/unlink skipped) so that sync-out can put them in the cache. A root thrown
# away needs no fsync: eatmydata and unsafe I/O halve the time dpkg takes.
if ! mmdebstrap --variant=apt --include=systemd --skip=essential/unlink --quiet \
  --dpkgopt=force-unsafe-io --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="sync-in $cache /var/cache/apt/archives" \
  --customize-hook="\"$self\" --in-root \"\$1\"" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  bookworm /dev/null "$sources" >"$scratch/mmdebstrap.log" 2>&1; then
  cat "$scratch/mmdebstrap.log" "$KESU_CHECK_REPORT" >&2 2>/dev/null || true
  echo "FAIL: the throwaway root (mmdebstrap) or a check in it failed; the logs are above" >&2
  exit 1
fi
cat "$KESU_CHECK_REPORT"
echo "package-check: $(basename "$deb") passed lintian (no errors) and installs and runs in a fresh Debian 12 root"
