#!/usr/bin/env bash
# Builds a discovery source that includes folders it uses (must compile), a core source that
# includes discovery (must fail, for the missing header and nothing else) and a pcsuite source
# that includes platform, listed below it but not used by it (must fail likewise).
set -u
build_dir=$1
cmake --build "$build_dir" --target layering_probe_downward >/dev/null 2>&1 || {
    echo "a source including only the layers below it did not compile"
    cmake --build "$build_dir" --target layering_probe_downward 2>&1 | tail -20
    exit 1
}
output=$(cmake --build "$build_dir" --target layering_probe_upward 2>&1)
if [ $? -eq 0 ]; then
    echo "core compiled a source that includes discovery/: the layers are not enforced"
    exit 1
fi
if ! grep -q 'discovery/DeviceTable.h: No such file' <<<"$output"; then
    echo "the upward include failed for another reason:"
    echo "$output" | tail -20
    exit 1
fi
output=$(cmake --build "$build_dir" --target layering_probe_sideways 2>&1)
if [ $? -eq 0 ]; then
    echo "pcsuite compiled a source that includes platform/: the graph is not enforced"
    exit 1
fi
if ! grep -q 'platform/SystemInfo.h: No such file' <<<"$output"; then
    echo "the sideways include failed for another reason:"
    echo "$output" | tail -20
    exit 1
fi
echo "an include outside a folder's graph fails the build; includes of folders it uses compile"
