#!/usr/bin/env bash
# Checks the layering of the sources: every `#include "..."` and
# `#include <...>` of a layer's sources and headers that names a file of the
# repository must name a header of the layer itself or of a layer it may use.
# Prints each offending include and exits 1 when there is any.
#
#   layer                    folder                            may use
#   platform                 platform/                         nothing
#   devio/log                devio/Source/log/                 platform
#   devio/core               devio/Source/core/                platform, devio/log
#   devio/features/base      devio/Source/features/base/       platform, devio/log, devio/core
#   devio/features/info      devio/Source/features/info/       platform, devio/log, devio/core,
#                                                                devio/features/base
#   devio/features/firmware  devio/Source/features/firmware/   the same (not each other)
#   devio/features/config    devio/Source/features/config/     the same
#   devio/buses              devio/Source/buses/               the same
#   devio/MacOS              devio/Source/MacOS/               platform, devio
#   didid                    didid_mac/DIDID/include/          platform (never devio)
#   didid/support            didid_mac/DIDID/support/          platform, didid
#   didid/transport          didid_mac/DIDID/transport/        platform, didid, didid/support
#   didid/devices            didid_mac/DIDID/devices/          platform, didid, didid/support,
#                                                                didid/transport
#   didid/enumeration        didid_mac/DIDID/enumeration/      the same and didid/devices
#   didid/images             didid_mac/DIDID/images/           platform, didid, didid/support
#   didid/engines            didid_mac/DIDID/engines/          platform, didid, didid/support,
#                                                                didid/transport, didid/devices,
#                                                                didid/images
#   didid/worker             didid_mac/DIDID/worker/           the receiver library below it
#                                                                (not didid/interface)
#   didid/interface          didid_mac/DIDID/interface/        the whole receiver library
#   sim                      sim/                              platform, devio
#   updater                  updater/ (not demo/, main)        platform, devio, didid
#   demo                     updater/demo/                     platform, devio, didid, sim, updater
#   program                  updater/main.cpp                  platform, devio, didid, updater, demo
#
# "devio" in the last column means every folder of devio/Source, "didid" the
# receiver library's public face (didid_mac/DIDID/include/). The receiver
# library is reached from outside through its public headers only: any other
# header of it is its own.
#
# devio's folders are layers in the order log <- core <- features/base <-
# features/{info,firmware,config}, buses <- MacOS. The receiver library's
# folders are layers on its public face: support <- transport <- devices <-
# enumeration; support <- images; devices, images <- engines; enumeration,
# engines <- worker <- interface (the DJ_ functions). The simulator plays the
# devices the libraries talk to: it uses devio's protocol definitions but not
# the receiver library. The updater's library (`updater_app`) never uses the
# simulator; only the demo, and the program that wires the demo in, do.
# tests/ and bench/ are not checked.
#
# An include is resolved as the compiler resolves it, with the include path
# the build gives the file: the -iquote, -I and -isystem folders of its
# compile command in a configured build tree (compile_commands.json; a unity
# build's grouped sources each take their group's command). A header takes
# the path of the compiled sources of its folder (else of the nearest folder
# above it in its layer, else of any source of its layer). "..." looks in the
# including file's own folder first, then on the path; <...> on the -I and
# -isystem folders only. The first match wins; a match outside the repository
# (a system header) or in the build tree (a generated one) is not checked. An
# include found nowhere on the file's path (it would not compile today, but
# shows intent) is looked up on every folder of the build's paths and from the
# repository root, and a "..." include then by file name in every layer. An
# include that names no file of the repository is not checked.
#
# Usage: tools/check-layers.sh BUILD_TREE [SOURCE_ROOT]
#   BUILD_TREE   a configured build tree of these sources (its
#                compile_commands.json; CMakeLists.txt turns
#                CMAKE_EXPORT_COMPILE_COMMANDS on)
#   SOURCE_ROOT  the sources (default: this script's repository)
set -uo pipefail
if (($# < 1)); then
    echo "usage: $0 BUILD_TREE [SOURCE_ROOT]" >&2
    exit 2
fi
commands=$(realpath -e -- "$1/compile_commands.json") || {
    echo "check-layers: no compile_commands.json in $1: configure a build tree first (cmake -S . -B build)" >&2
    exit 2
}
cd "${2:-$(dirname "$0")/..}" || exit 2
root=$(pwd -P)

# Each layer: the layers it may use ("devio" stands for all of devio's folders).
devio_below_features="platform devio/log devio/core devio/features/base"
declare -A allowed=(
    [platform]=""
    [devio/log]="platform"
    [devio/core]="platform devio/log"
    [devio/features/base]="platform devio/log devio/core"
    [devio/features/info]=$devio_below_features
    [devio/features/firmware]=$devio_below_features
    [devio/features/config]=$devio_below_features
    [devio/buses]=$devio_below_features
    [devio/MacOS]="$devio_below_features devio/features/info devio/features/firmware devio/features/config devio/buses"
    [didid]="platform"
    [didid/support]="platform didid"
    [didid/transport]="platform didid didid/support"
    [didid/devices]="platform didid didid/support didid/transport"
    [didid/enumeration]="platform didid didid/support didid/transport didid/devices"
    [didid/images]="platform didid didid/support"
    [didid/engines]="platform didid didid/support didid/transport didid/devices didid/images"
    [didid/worker]="platform didid didid/support didid/transport didid/devices didid/enumeration didid/images didid/engines"
    [didid/interface]="platform didid didid/support didid/transport didid/devices didid/enumeration didid/images didid/engines didid/worker"
    [sim]="platform devio"
    [updater]="platform devio didid"
    [demo]="platform devio didid sim updater"
    [program]="platform devio didid updater demo"
)
didid_public=didid_mac/DIDID/include/

# layer_of PATH: sets `layer` to the layer that holds PATH ("" outside them).
layer_of() {
    case $1 in
        platform/*) layer=platform ;;
        devio/Source/features/*/*) layer=${1#devio/Source/features/} layer=devio/features/${layer%%/*} ;;
        devio/Source/*/*) layer=${1#devio/Source/} layer=devio/${layer%%/*} ;;
        devio/Source/*) layer=devio ;;
        didid_mac/DIDID/include/*) layer=didid ;;
        didid_mac/DIDID/*/*) layer=${1#didid_mac/DIDID/} layer=didid/${layer%%/*} ;;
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

# The include path of every compiled source of the repository, from the
# compile commands: one line per source, "file<TAB>quote path<TAB>angle
# path", each path's folders separated by \x1f. A folder inside the
# repository is written relative to it, any other absolute. The first line
# is the build tree (relative when inside the repository).
mapfile -t lines < <(python3 - "$commands" "$root" <<'PYTHON'
import json, os, re, shlex, sys

commands, root = sys.argv[1], sys.argv[2]
build = os.path.dirname(commands)

def shown(path):
    path = os.path.realpath(path)
    rel = os.path.relpath(path, root)
    return path if rel == ".." or rel.startswith("../") else rel

paths = {}
for entry in json.load(open(commands)):
    directory = entry["directory"]
    args = entry.get("arguments") or shlex.split(entry["command"])
    quote, normal, system = [], [], []
    i = 0
    while i < len(args):
        arg = args[i]
        for flag, into in (("-iquote", quote), ("-isystem", system), ("-I", normal)):
            if arg.startswith(flag):
                value = arg[len(flag):]
                if not value and i + 1 < len(args):
                    i += 1
                    value = args[i]
                into.append(shown(os.path.join(directory, value)))
                break
        i += 1
    source = os.path.realpath(os.path.join(directory, entry["file"]))
    sources = [source]
    # A unity build compiles a generated file that includes its group of sources.
    if re.search(r"/Unity/unity_[^/]*$", source):
        with open(source) as unity:
            sources = [os.path.realpath(m) for m in re.findall(r'^#include "([^"]+)"', unity.read(), re.M)]
    sep = "\x1f"
    angle = normal + [d for d in system if d not in normal]
    for s in sources:
        rel = shown(s)
        if not rel.startswith("/") and rel not in paths:
            paths[rel] = (sep.join(quote + angle), sep.join(angle))

print(shown(build))
for rel in sorted(paths):
    print("\t".join((rel,) + paths[rel]))
PYTHON
)
((${#lines[@]})) || exit 2
build_tree=${lines[0]}
declare -A quote_path=() angle_path=() folder_source=() layer_source=() seen=()
every_path=()
for entry in "${lines[@]:1}"; do
    IFS=$'\t' read -r file quote angle <<<"$entry"
    quote_path[$file]=$quote
    angle_path[$file]=$angle
    layer_of "$file"
    [[ -n $layer ]] || layer="-${file%%/*}"
    [[ -n ${folder_source[$layer:${file%/*}]:-} ]] || folder_source[$layer:${file%/*}]=$file
    [[ -n ${layer_source[$layer]:-} ]] || layer_source[$layer]=$file
    IFS=$'\x1f' read -ra dirs <<<"$quote"
    for dir in "${dirs[@]}"; do
        [[ -n ${seen[$dir]:-} ]] || every_path+=("$dir")
        seen[$dir]=1
    done
done
# The last look-up also tries the repository root (an include written from
# the root, "devio/Source/...", is on no path).
every_path+=(.)

# path_source FILE LAYER: sets `source` to the compiled source whose path FILE
# takes: FILE itself, else the first of its folder, of the nearest folder
# above it in its layer, of its layer ("" when there is none).
path_source() {
    local folder=$1
    source=""
    if [[ -n ${quote_path[$1]+set} ]]; then
        source=$1
        return
    fi
    while [[ $folder == */* ]]; do
        folder=${folder%/*}
        source=${folder_source[$2:$folder]:-}
        [[ -n $source ]] && return
    done
    source=${layer_source[$2]:-}
}

# Every source and header of the layers, by file name, for the last look-up.
declare -A by_name=()
mapfile -t files < <(find platform devio/Source didid_mac/DIDID sim updater -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.mm' -o -name '*.inc' \) | sort)
for file in "${files[@]}"; do
    name=${file##*/}
    [[ -n ${by_name[$name]:-} ]] || by_name[$name]=$file
done

# look_in DIR INCLUDE: sets `found` when DIR holds INCLUDE: the file relative
# to the repository, or "-" for a file outside it or in the build tree.
declare -A real=()
look_in() {
    local candidate=$1/$2 layer
    [[ $1 == . ]] && candidate=$2
    [[ -f $candidate ]] || return 1
    layer_of "$1/"
    if [[ $1 != /* && ( -n $layer || $1 == . ) ]]; then
        normalize "$candidate"
    else
        # A folder of the build tree (which links to a layer) or of the system.
        if [[ -z ${real[$candidate]+set} ]]; then
            real[$candidate]=$(realpath -e -- "$candidate")
        fi
        normal=${real[$candidate]}
        normal=${normal#"$root"/}
    fi
    found=$normal
    if [[ $found == /* || ( $build_tree != /* && $found == "$build_tree"/* ) ]]; then
        found=-
    fi
    return 0
}

# resolve FILE LAYER KIND INCLUDE: sets `found` to the file that INCLUDE of
# kind '"' or '<' names ("-": outside the repository, "": nowhere).
resolve() {
    local dir source
    local -a dirs=()
    found=""
    path_source "$1" "$2"
    if [[ $3 == '"' ]]; then
        look_in "${1%/*}" "$4" && return
        [[ -n $source ]] && IFS=$'\x1f' read -ra dirs <<<"${quote_path[$source]}"
    else
        [[ -n $source ]] && IFS=$'\x1f' read -ra dirs <<<"${angle_path[$source]}"
    fi
    for dir in "${dirs[@]}" "${every_path[@]}"; do
        look_in "$dir" "$4" && return
    done
    [[ $3 == '"' ]] && found=${by_name[${4##*/}]:-}
}

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'
offences=0
while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ $include_line ]] || continue
    kind=${BASH_REMATCH[1]}
    included=${BASH_REMATCH[2]}
    layer_of "$file"
    own=$layer
    [[ -n $own ]] || continue
    resolve "$file" "$own" "$kind" "$included"
    [[ -n $found && $found != - ]] || continue
    layer_of "$found"
    target=${layer:-${found%%/*}}
    if [[ $kind == '"' ]]; then shown="\"$included\""; else shown="<$included>"; fi
    if [[ ${target%%/*} == didid && ${own%%/*} != didid && $found != "$didid_public"* ]]; then
        echo "$file:$line: include $shown → $found, not a public header of the receiver library ($didid_public)"
        offences=$((offences + 1))
        continue
    fi
    [[ $target == "$own" ]] && continue
    [[ " ${allowed[$own]:-} " == *" $target "* ]] && continue
    [[ ${target%%/*} == devio && " ${allowed[$own]:-} " == *" devio "* ]] && continue
    echo "$file:$line: include $shown → layer $target ($found), not allowed for layer $own"
    offences=$((offences + 1))
done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "${files[@]}")

if ((offences)); then
    echo "check-layers: $offences include(s) cross the layers (see the table in tools/check-layers.sh)"
    exit 1
fi
echo "check-layers: ${#files[@]} files, every include within its layer's reach"
