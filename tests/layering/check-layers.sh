#!/usr/bin/env bash
# Builds a discovery source that includes folders it uses (must compile), a core source that
# includes discovery (must fail, for the missing header and nothing else) and a pcsuite source
# that includes platform, listed below it but not used by it (must fail likewise).
set -u
build_dir=$1
cmake --build "$build_dir" --target layering_probe_downward >/dev/null 2>&1 || {
    echo "a source including only folders it uses did not compile"
    cmake --build "$build_dir" --target layering_probe_downward 2>&1 | tail -20
    exit 1
}
# Builds `target`, which must fail for the missing `header` and nothing else; `enforced`
# names the rule a success would break.
must_fail() {
    local target=$1 header=$2 enforced=$3 output
    if output=$(cmake --build "$build_dir" --target "$target" 2>&1); then
        echo "$target compiled: $enforced is not enforced"
        exit 1
    fi
    if ! grep -q "$header: No such file" <<<"$output"; then
        echo "$target failed for another reason than $header:"
        echo "$output" | tail -20
        exit 1
    fi
}
must_fail layering_probe_upward discovery/DeviceTable.h "core reaching up into discovery/"
must_fail layering_probe_sideways platform/SystemInfo.h "pcsuite reaching platform/, which it does not use"
echo "an include outside a folder's graph fails the build; includes of folders it uses compile"
