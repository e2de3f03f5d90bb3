#!/usr/bin/env bash
# Runs two builds of the tool on each file, each run in a fresh folder, and
# reports every file on which they differ in standard output (the build stamp
# aside), standard error, exit status or the files written:
#   scripts/compare_builds.sh tool_a tool_b file.png...
# Used to check that a change leaves the outcome of every input as it was,
# e.g. against a build of the loader with a line taken out.
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 tool_a tool_b file.png..." >&2; exit 2; }
tools=("$(realpath "$1")" "$(realpath "$2")")
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differing=0
for file in "$@"; do
    for side in 0 1; do
        folder="$work/$side"
        rm -rf "$folder" && mkdir -p "$folder" && cp "$file" "$folder/in.png"
        (cd "$folder" && timeout 120 "${tools[$side]}" in.png >stdout 2>stderr; echo $? >status)
        sed -i '/Build:/d' "$folder/stdout"
    done
    if ! diff -r "$work/0" "$work/1" >"$work/diff"; then
        differing=$((differing + 1))
        echo "differs: $file"
        head -n 8 "$work/diff"
    fi
done
echo "$# files, $differing differ"
[ "$differing" -eq 0 ]
