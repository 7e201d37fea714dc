#!/usr/bin/env bash
# Checks the layers of src/ (tools/check_layers.sh) in the built objects: every symbol that an
# object of a folder uses and does not define must be defined in the same folder or a folder
# below it, or by none of the project's objects (a system library's). A call that goes up
# without an include, through a declaration of its own, is found here.
# Usage: check_link_layers.sh [build dir]   (default: build; the program must have been built)
# The objects are those of the build's Ninja file (or, without one, those found in the build
# folder): src/<folder>/... belongs to <folder>; the dialect's Lua (lua_dialect) to script, whose
# patches it is built from; a generated source to the folder of the header it fills in.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
nm_tool=${NM:-nm}
layers="base platform script kernel userdata gfx audio storage net api app"

# "folder object" for every object built from src/ or the dialect's Lua.
objects() {
    local list
    if [ -f "$build/build.ninja" ]; then
        list=$(sed -n 's|^build \(CMakeFiles/[^ :]*\.o\):.*|\1|p' "$build/build.ninja")
    else
        list=$(cd "$build" && find CMakeFiles -name '*.o')
    fi
    local obj folder rest source
    for obj in $list; do
        case "$obj" in
            CMakeFiles/lua_dialect.dir/*) folder=script ;;
            CMakeFiles/*.dir/src/*/*)
                rest=${obj#CMakeFiles/*.dir/src/}
                folder=${rest%%/*} ;;
            CMakeFiles/*.dir/generated/*)
                source="$build/generated/$(basename "$obj" .o)"
                folder=$(sed -n 's|^#include "\([a-z_0-9]*\)/.*|\1|p' "$source" 2>/dev/null | head -n 1)
                folder=${folder:-unknown} ;;
            *) continue ;;  # the host tools (tools/) are no part of the layers
        esac
        if [ ! -f "$build/$obj" ]; then
            echo "check_link_layers: $build/$obj is missing: build the program first" >&2
            return 1
        fi
        echo "$folder $obj"
    done
}

list=$(objects)
for needed in CMakeFiles/orvalune_core_archive.dir CMakeFiles/lua_dialect.dir; do
    if ! grep -q " $needed/" <<<"$list"; then
        echo "check_link_layers: no objects of $needed in $build: build the program first"
        exit 1
    fi
done

# "folder object symbol type" for every global symbol, defined or used, then one awk pass that
# prints each use of a symbol that only folders above the user's define.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
while read -r folder obj; do
    "$nm_tool" -P "$build/$obj" | awk -v f="$folder" -v o="$obj" '{ print f, o, $1, $2 }'
done <<<"$list" | awk -v layers="$layers" '
BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i; bad = 0 }
{
    folder = $1; obj = $2; sym = $3; type = $4
    if (!(folder in rank)) {
        if (!(folder in unknown)) print obj ": its folder " folder " is in no layer"
        unknown[folder] = 1; bad = 1; next
    }
    # U, w and v: used here, defined elsewhere (w and v weakly). Upper case, u and i: defined
    # here and seen by other objects. Other lower case: local to the object.
    if (type == "U" || type == "w" || type == "v") { uses[++count] = folder " " obj " " sym; next }
    if (type ~ /^[A-Z]$/ || type == "u" || type == "i") {
        r = rank[folder]
        if (!(sym in lowest) || r < lowest[sym]) { lowest[sym] = r; lowest_obj[sym] = obj }
    }
}
END {
    for (i = 1; i <= count; i++) {
        split(uses[i], u, " ")
        # Defined by none of the objects: a system library provides it.
        if (!(u[3] in lowest) || lowest[u[3]] <= rank[u[1]]) continue
        print u[2] ": uses " u[3] ", defined only above " u[1] "/, in " lowest_obj[u[3]]
        bad = 1
    }
    exit bad
}' >"$report" || status=$?
if [ "$status" != 0 ]; then
    { c++filt 2>/dev/null <"$report" || cat "$report"; } | sed 's|CMakeFiles/[a-z_]*\.dir/||g' | sort -u
    echo "check_link_layers: a symbol is reached upward or sideways (reach up through a hook table"
    echo "filled at start-up, as src/app/hooks.cpp does), or nm failed"
    exit 1
fi
echo "check_link_layers: every symbol that the $(wc -l <<<"$list") objects use is defined in the same folder, below it or by the system"
