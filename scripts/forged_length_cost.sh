#!/usr/bin/env bash
# What a refused file with an absurd chunk length costs, beside a small valid
# file as the peer: median wall time and largest resident size over a few runs
# of the built tool, each in a fresh folder.
#   scripts/forged_length_cost.sh [tool] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$root/build/release/colornet}")
rounds=${2:-5}
[ -x "$tool" ] || { echo "no tool at $tool (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }

measure() {   # label, input file
    local times=() rss=0 work
    work=$(mktemp -d)
    for ((k = 0; k < rounds; k++)); do
        rm -rf "$work"/*
        cp "$2" "$work/in.png"
        (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/.time" "$tool" in.png >/dev/null 2>&1 || true)
        read -r seconds kilobytes < <(tail -n 1 "$work/.time")   # after any "exited" line
        times+=("$seconds")
        ((kilobytes > rss)) && rss=$kilobytes
    done
    rm -rf "$work"
    local median
    median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p")
    printf '%-36s %8s s median  %8s KB max RSS  (%d bytes)\n' "$1" "$median" "$rss" "$(stat -c %s "$2")"
}

measure "forged sPLT length (refused)" "$root/fuzz/regressions/splt-forged-length-slow.png"
measure "small valid RGBA file (written)" "$root/fuzz/seeds/logo_small_rgba.png"
