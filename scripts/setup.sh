#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; with the
# argument `package`, also what scripts/package.sh and scripts/package-check.sh use (lintian,
# mmdebstrap and their Perl stack, which builds and tests never touch).
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang
  libboost1.81-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev dbus-daemon
  iproute2 procps iputils-ping curl python3 util-linux systemd
)
if [ "${1:-}" = package ]; then
  # dpkg-shlibdeps (dpkg-dev) and file find the libraries the binaries link; mmdebstrap makes
  # the throwaway Debian root the package is installed into.
  packages+=(dpkg-dev file lintian mmdebstrap)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
