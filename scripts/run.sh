#!/usr/bin/env bash
# Builds colornet (Release) when needed and runs it:
#   scripts/run.sh [picture.png [count [sFactor]]]
# Without a picture it works on a copy of the bundled sample in build/sample,
# emptied first on every run: the result stays there to look at, and nothing
# else is left behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" >&2

build="$root/build/release"
{
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target colornet -j"$(nproc)" >/dev/null
} || { echo "build failed" >&2; exit 1; }

if [ $# -eq 0 ]; then
    sample="$build/sample"
    rm -rf "$sample"
    mkdir -p "$sample"
    cp "$root/samples/chelsea.png" "$sample/"
    echo "(working in $sample)"
    cd "$sample"
    exec "$build/colornet" chelsea.png
fi
exec "$build/colornet" "$@"
