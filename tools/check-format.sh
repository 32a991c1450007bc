#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says, with
# clang-format 14, the version the tree is formatted with (another version
# lays some constructs out differently). Prints clang-format's report of each
# place that is not and exits 1 when there is any; `clang-format -i FILE`
# formats a file.
#
# The files: the tracked C++ sources (git ls-files) in a git checkout, else
# every C++ source of the tree (build trees and hidden folders left out).
#
# Usage: tools/check-format.sh [source root]   (default: this script's repository)
#   CLANG_FORMAT   the program to run (default: clang-format-14, else clang-format)
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

format=${CLANG_FORMAT:-}
if [[ -z $format ]]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null; then
            format=$candidate
            break
        fi
    done
fi
if [[ -z $format ]]; then
    echo "check-format: no clang-format found (install clang-format-14)" >&2
    exit 2
fi
version=$("$format" --version) || exit 2
if [[ ! $version =~ version\ 14\. ]]; then
    echo "check-format: $format is not clang-format 14 ($version)" >&2
    exit 2
fi

patterns=('*.h' '*.hpp' '*.cpp' '*.cc' '*.c' '*.cxx' '*.inc')
files=()
if [[ $(git rev-parse --show-toplevel 2>/dev/null) -ef . ]]; then
    mapfile -d '' listed < <(git ls-files -z -- "${patterns[@]}")
    # A tracked file deleted in the working tree is not checked.
    for file in "${listed[@]}"; do
        [[ -f $file ]] && files+=("$file")
    done
else
    names=()
    for pattern in "${patterns[@]}"; do
        names+=(-o -name "$pattern")
    done
    mapfile -d '' files < <(find . \( -path './build*' -o -path './.*' \) -prune -o -type f \
        \( "${names[@]:1}" \) -print0 | sort -z)
fi
if ((${#files[@]} == 0)); then
    echo "check-format: no C++ sources found" >&2
    exit 2
fi

report=$(printf '%s\0' "${files[@]}" | xargs -0 "$format" --dry-run -Werror 2>&1)
status=$?
if ((status)); then
    printf '%s\n' "$report"
    unformatted=$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u | wc -l)
    echo "check-format: $unformatted of ${#files[@]} file(s) not formatted (clang-format -i FILE formats one)"
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"
