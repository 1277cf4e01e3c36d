#!/usr/bin/env bash
# Builds the Debian package kesu-conn_<version>-1_<arch>.deb into $KESU_PACKAGE_OUT (default:
# the repository's top folder) and prints its path on the last line. The package holds a
# Release build of the service and kesuctl (no tests, no benchmarks) made in
# $KESU_BUILD_DIR (default build-package) with Debian's hardening flags, packed by CPack
# (packaging/Package.cmake). scripts/package-check.sh checks the result.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${KESU_BUILD_DIR:-build-package}"
out="${KESU_PACKAGE_OUT:-$PWD}"

./scripts/setup.sh package >/dev/null

# Debian's flags for packages: stack protector, fortified functions, format-string checks,
# full RELRO, bind-now (PIE is the compiler's default). -g -O2 go (Release has its own optimisation, the binaries are stripped)
# and so do the build-path mappings, which would tie the compiler cache to this clone.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
export DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESU_BUILD_TESTS=OFF -DKESU_BUILD_BENCH=OFF \
  -DKESU_SANITIZE= -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr -DKESU_SERVICE_INSTALL_DIR=libexec/kesu-conn \
  -DKESU_SYSTEMD_USER_UNIT_DIR=lib/systemd/user >/dev/null
# Only what the package holds (the tools link the phone simulator's library, not its program).
cmake --build "$dir" -j2 --target KesuConnService kesuctl

# The changelog entry carries the last commit's date, so the same commit packs the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi
rm -rf "$dir/cpack"
cpack --config "$dir/CPackConfig.cmake" -B "$dir/cpack" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
built=("$dir"/cpack/kesu-conn_*.deb)
[ ${#built[@]} -eq 1 ] && [ -f "${built[0]}" ] || { cat "$dir/cpack.log"; echo "package: no single .deb from cpack" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/kesu-conn_*.deb
cp "${built[0]}" "$out/"
deb="$(cd "$out" && pwd)/$(basename "${built[0]}")"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends Installed-Size
echo "$deb"
