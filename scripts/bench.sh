#!/usr/bin/env bash
# Builds Release and times colornet against the floor (decode + encode of the
# same output, nothing quantized) and peer quantizers on every shared photo,
# then a folder of 200 small crops through colornet-batch, a plain loop and pngquant:
#   scripts/bench.sh [rounds]          everything
#   scripts/bench.sh batch [rounds]    only the folder of small crops
# Writes bench/results.md, bench/chart.svg, bench/crops.png and bench/batch.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" libbenchmark-dev python3 time pngquant imagemagick fonts-dejavu-core

photos="$root/../shared/corpus/photos"
[ -d "$photos" ] || { echo "the benchmark needs the shared photos in $photos" >&2; exit 1; }
only_batch=""
if [ "${1:-}" = batch ]; then only_batch=1; shift; fi

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target colornet colornet-batch colornet_floor colornet_psnr colornet_micro >/dev/null

if [ -z "$only_batch" ]; then
    echo "== Micro-benchmarks (per megapixel)"
    "$build/bench/colornet_micro" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        | tee "$build/micro.txt"

    echo "== Whole commands"
    python3 "$root/scripts/bench.py" --build "$build" --photos "$photos" \
        --out "$root/bench" --rounds "${1:-5}" --micro "$build/micro.txt"
fi

echo "== Many small files"
python3 "$root/scripts/bench_batch.py" --build "$build" --photos "$photos" --out "$root/bench" --rounds "${1:-3}"
