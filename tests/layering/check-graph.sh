#!/usr/bin/env bash
# The folder graph the build enforces (layers/graph.txt) must be what src/ includes — a folder
# names exactly the folders whose headers it includes — and what the README draws.
set -u
build_dir=$1
source_dir=$2
graph=$build_dir/layers/graph.txt
strip() { sed -E 's/[[:space:]]+$//'; }
includes() {
    local layer
    while IFS=: read -r layer _; do
        printf '%s: %s\n' "$layer" "$(grep -rhoE '#include "[a-z]+/' "$source_dir/src/$layer" |
            sed -E 's/#include "([a-z]+)\//\1/' | sort -u | grep -vx "$layer" | tr '\n' ' ')"
    done <"$graph"
}
status=0
if ! diff <(strip <"$graph") <(includes | strip); then
    echo "the build's graph (<) differs from the includes in src/ (>): update KESU_USES_<folder> in CMakeLists.txt"
    status=1
fi
readme=$(sed -n '/^<!-- layer graph -->$/,/^<!-- end of layer graph -->$/p' "$source_dir/README.md" | grep -E '^[a-z]+:')
if ! diff <(strip <"$graph") <(strip <<<"$readme"); then
    echo "the build's graph (<) differs from the README's drawing (>)"
    status=1
fi
[ $status -eq 0 ] && echo "the build's folder graph is the includes' and the README's"
exit $status
