#!/usr/bin/env bash
# Checks the layering of the sources: every `#include "..."` of a layer's
# sources and headers must name a header of the layer itself or of a layer it
# may use. Prints each offending include and exits 1 when there is any.
#
#   layer     folder                        may use
#   platform  platform/                     nothing
#   devio     devio/Source/                 platform
#             (core/, log/, features/info/, features/firmware/, features/config/,
#             buses/, MacOS/)
#   didid     didid_mac/DIDID/              platform (never devio)
#   sim       sim/                          platform, devio
#   updater   updater/ (not demo/, main)    platform, devio, didid
#   demo      updater/demo/                 platform, devio, didid, sim, updater
#   program   updater/main.cpp              platform, devio, didid, updater, demo
#
# The simulator plays the devices the libraries talk to: it uses devio's
# protocol definitions but not the receiver library. The updater's library
# (`updater_app`) never uses the simulator; only the demo, and the program that
# wires the demo in, do. tests/ and bench/ are not checked.
#
# An include is resolved as the compiler does: the including file's own
# folder, then the folders on its target's include path (the
# target_include_directories of the layer's CMakeLists.txt and of the targets
# it links), first match wins. platform/ and sim/ are included by their folder's
# name ("platform/...", "sim/..."): each publishes a folder of the build tree
# that holds a link to it alone (q620_publish_as_folder in CMakeLists.txt),
# written "@platform" and "@sim" below; the repository root is on no path.
# An include found nowhere
# on that path (it would not compile today, but shows intent) is looked up on
# every layer's path, then by file name in every layer. An include that names
# no file of the repository (a system header written in quotes) is not
# checked.
#
# Usage: tools/check-layers.sh [source root]   (default: this script's repository)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

didid_public="didid_mac/DIDID/include/DIDID didid_mac/DIDID/include"
# devio's folders (devio/CMakeLists.txt): each concern's folder, then Source/
# for the hardware layer's "MacOS/..." headers.
devio_path="devio/Source/core devio/Source/log devio/Source/features/info devio/Source/features/firmware"
devio_path+=" devio/Source/features/config devio/Source/buses devio/Source"
# Each layer: the layers it may use, then its target's include path in the
# compiler's order.
declare -A allowed=() include_path=()
while IFS='|' read -r name uses path; do
    allowed[$name]=$uses
    include_path[$name]=$path
done <<LAYERS
platform||@platform
devio|platform|$devio_path @platform
didid|platform|$didid_public didid_mac/DIDID didid_mac @platform
sim|platform devio|@sim $devio_path @platform
updater|platform devio didid|updater $devio_path $didid_public @platform
demo|platform devio didid sim updater|updater/demo updater $devio_path $didid_public @platform @sim
program|platform devio didid updater demo|updater updater/demo $devio_path $didid_public @platform @sim
LAYERS
# The last look-up: every layer's path, then the repository root (an include
# written from the root, "devio/Source/...", is on no target's path).
every_path="@platform @sim $devio_path $didid_public didid_mac/DIDID didid_mac updater updater/demo ."

# layer_of PATH: sets `layer` to the layer that holds PATH ("" outside them).
layer_of() {
    case $1 in
        platform/*) layer=platform ;;
        devio/Source/*) layer=devio ;;
        didid_mac/DIDID/*) layer=didid ;;
        sim/*) layer=sim ;;
        updater/demo/*) layer=demo ;;
        updater/main.cpp) layer=program ;;
        updater/*) layer=updater ;;
        *) layer="" ;;
    esac
}

# normalize PATH: sets `normal` to PATH without "." and ".." parts.
normalize() {
    local part
    local -a parts=()
    local IFS=/
    for part in $1; do
        case $part in
            '' | .) ;;
            ..) ((${#parts[@]})) && unset 'parts[${#parts[@]}-1]' ;;
            *) parts+=("$part") ;;
        esac
    done
    normal="${parts[*]}"
}

# Every source and header of the layers, by file name, for the last look-up.
declare -A by_name=()
mapfile -t files < <(find platform devio/Source didid_mac/DIDID sim updater -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.mm' -o -name '*.inc' \) | sort)
for file in "${files[@]}"; do
    name=${file##*/}
    [[ -n ${by_name[$name]:-} ]] || by_name[$name]=$file
done

# resolve FILE INCLUDE: sets `found` to the repository file INCLUDE names.
resolve() {
    local dir candidate
    found=""
    for dir in "${1%/*}" ${include_path[$2]} $every_path; do
        candidate="$dir/$3"
        case $dir in
            .) candidate=$3 ;;
            @*) [[ $3 == "${dir#@}"/* ]] || continue
                candidate=$3 ;;
        esac
        if [[ -f $candidate ]]; then
            normalize "$candidate"
            found=$normal
            return
        fi
    done
    found=${by_name[${3##*/}]:-}
}

offences=0
while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    included=${BASH_REMATCH[1]}
    layer_of "$file"
    own=$layer
    [[ -n $own ]] || continue
    resolve "$file" "$own" "$included"
    [[ -n $found ]] || continue
    layer_of "$found"
    target=${layer:-${found%%/*}}
    [[ $target == "$own" ]] && continue
    [[ " ${allowed[$own]} " == *" $target "* ]] && continue
    echo "$file:$line: include \"$included\" → layer $target ($found), not allowed for layer $own"
    offences=$((offences + 1))
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${files[@]}")

if ((offences)); then
    echo "check-layers: $offences include(s) cross the layers (see the table in tools/check-layers.sh)"
    exit 1
fi
echo "check-layers: ${#files[@]} files, every include within its layer's reach"
