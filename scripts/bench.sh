#!/usr/bin/env bash
# Builds Release and times colornet against the floor (decode + encode of the
# same output, nothing quantized) and peer quantizers on every shared photo:
#   scripts/bench.sh [rounds]
# Writes bench/results.md, bench/chart.svg and bench/crops.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" libbenchmark-dev python3 time pngquant imagemagick

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON \
    -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
cmake --build "$build" -j"$(nproc)" --target colornet colornet_floor colornet_psnr colornet_micro >/dev/null

echo "== Micro-benchmarks (per megapixel)"
"$build/bench/colornet_micro" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    | tee "$build/micro.txt"

echo "== Whole commands"
python3 "$root/scripts/bench.py" --build "$build" --photos "$SHARED_DIR/corpus/photos" \
    --out "$root/bench" --rounds "${1:-5}" --micro "$build/micro.txt"
