#!/usr/bin/env bash
# Builds Release and times colornet against the floor (decode + encode of the
# same output, nothing quantized) and peer quantizers on every shared photo,
# with a build of the portable kernels alone and a build of an earlier
# revision beside it (9513d25, the last before the library, unless told),
# and the library in one process (colornet_library_bench); then a folder of
# 200 small crops through colornet-batch, a plain loop, the library in one
# process and pngquant:
#   scripts/bench.sh [rounds]          everything
#   scripts/bench.sh batch [rounds]    only the folder of small crops
#   scripts/bench.sh python [rounds]   only the Python package (python/bench.md)
#   scripts/bench.sh alpha [rounds]    only transparent pictures, alpha kept, with real icons (bench/alpha.md)
#   scripts/bench.sh quality [rounds]  only the quality table (bench/quality.md): colornet-batch's
#                                      defaults and the preset's dithering beside pngquant, butteraugli
#   scripts/bench.sh dropin [rounds]   only Debian's pngquant on our libimagequant.so.0 and on
#                                      Debian's (bench/dropin.md)
#   scripts/bench.sh quality-target [rounds]  what each quality target gives (bench/quality_target.md)
#   scripts/bench.sh files [rounds]    only the file sizes of the library's efforts (bench/files.md)
#   COLORNET_BENCH_BASELINE=<git revision> scripts/bench.sh   # times that revision as "before"
#   COLORNET_BENCH_BASELINE= scripts/bench.sh                 # no earlier revision
# Writes bench/results.md, bench/chart.svg, bench/crops.png, bench/batch.md
# and bench/quality.md (the batch's defaults, refinement and dithering beside pngquant);
# bench/alpha.md with "alpha".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" libbenchmark-dev python3 time pngquant imagemagick fonts-dejavu-core

photos="$SHARED_DIR/corpus/photos"
[ -d "$photos" ] || { echo "the benchmark needs the shared photos in $photos" >&2; exit 1; }
only_batch=""
if [ "${1:-}" = batch ]; then only_batch=1; shift; fi
if [ "${1:-}" = quality ]; then
    shift
    build="$root/build/release"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON \
        -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
    install_missing libjxl-devtools   # butteraugli_main
    cmake --build "$build" -j"$(nproc)" --target colornet-batch colornet_quality colornet_psnr >/dev/null
    python3 "$root/scripts/bench_quality.py" --build "$build" --photos "$photos" --out "$root/bench" \
        --rounds "${1:-3}"
    exit 0
fi
if [ "${1:-}" = dropin ]; then
    shift
    install_missing pngquant libimagequant0 libjxl-devtools python3-numpy python3-pil
    build="$root/build/release"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_IMAGEQUANT=ON \
        -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target colornet_imagequant >/dev/null
    /usr/bin/python3 "$root/scripts/bench_dropin.py" --lib "$build/liq/lib" --photos "$photos" \
        --out "$root/bench" --rounds "${1:-3}"
    exit 0
fi
if [ "${1:-}" = quality-target ]; then
    shift
    install_missing libjxl-devtools   # butteraugli_main
    build="$root/build/release"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON \
        -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target colornet_quality_target colornet_psnr >/dev/null
    python3 "$root/scripts/bench_quality_target.py" --build "$build" --photos "$photos" --out "$root/bench" \
        --rounds "${1:-3}"
    exit 0
fi
if [ "${1:-}" = files ]; then
    shift
    build="$root/build/release"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON \
        -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target colornet_files_bench >/dev/null
    rounds=${1:-3}
    {
        echo "# File sizes of the library's efforts"
        echo
        echo "The ten shared photos converted in memory with the default palette options and the colour chunks"
        echo "stripped, at each effort (colornet_options_set_effort); every effort gives the same palette and"
        echo "indices (checked). \"zlib 9\" is that palette and those indices written by libpng with zlib at"
        echo "level 9 (8 bits a pixel, libpng's filter choice), the yardstick for the highest effort. Sizes in"
        echo "bytes; times are whole conversions (read, learn, map, write), the least of $rounds rounds, on a"
        echo "machine shared with other work (the load below): read them as rough ratios."
        echo
        echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores;" \
            "load average before the run:$(uptime | sed 's/.*load average://')"
        echo
        "$build/bench/colornet_files_bench" "$rounds" "$photos"/*.png 2>/dev/null
    } >"$root/bench/files.md"
    cat "$root/bench/files.md"
    exit 0
fi
if [ "${1:-}" = python ]; then
    shift
    install_missing python3-dev pybind11-dev python3-numpy python3-pil
    build="$root/build/release"
    cmake -S "$root" -B "$build" -DCOLORNET_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
    cmake --build "$build" -j"$(nproc)" --target colornet colornet_python >/dev/null
    PYTHONPATH="$build/python" /usr/bin/python3 "$root/scripts/bench_python.py" --tool "$build/colornet" \
        --photos "$photos" --rounds "${1:-5}" --out "$root/python/bench.md"
    exit 0
fi

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_BENCH=ON \
    -DCOLORNET_SHARED_DIR="$SHARED_DIR" >/dev/null
if [ "${1:-}" = alpha ]; then
    shift
    install_missing oxygen-icon-theme   # real icons, 256x256 and 32x32 RGBA
    cmake --build "$build" -j"$(nproc)" --target colornet_alpha_bench >/dev/null
    echo "== Transparent pictures ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load:$(uptime | sed 's/.*load average://'))"
    python3 "$root/scripts/bench_alpha.py" --build "$build" --shared "$SHARED_DIR" --pictures "$root/bench/alpha" \
        --icons /usr/share/icons/oxygen/base --out "$root/bench" --rounds "${1:-5}"
    exit 0
fi
cmake --build "$build" -j"$(nproc)" --target colornet colornet-batch colornet_floor colornet_psnr colornet_micro colornet_library_bench >/dev/null

if [ -z "$only_batch" ]; then
    portable="$root/build/portable"
    cmake -S "$root" -B "$portable" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_PORTABLE_ONLY=ON -DCOLORNET_TESTS=OFF >/dev/null
    cmake --build "$portable" -j"$(nproc)" --target colornet >/dev/null
    extras=(--extra "portable=$portable/colornet")
    before=${COLORNET_BENCH_BASELINE-9513d25}
    if [ -n "$before" ]; then
        revision=$(git -C "$root" rev-parse --short "$before")
        baseline="$root/build/baseline-$revision"
        mkdir -p "$baseline/src"
        git -C "$root" archive "$revision" | tar -x -C "$baseline/src"
        cmake -S "$baseline/src" -B "$baseline" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_TESTS=OFF >/dev/null
        cmake --build "$baseline" -j"$(nproc)" --target colornet >/dev/null
        extras+=(--extra "$revision=$baseline/colornet" --before "$revision")
    fi

    echo "== Micro-benchmarks (per megapixel)"
    "$build/bench/colornet_micro" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        | tee "$build/micro.txt"

    echo "== Whole commands"
    python3 "$root/scripts/bench.py" --build "$build" --photos "$photos" \
        --out "$root/bench" --rounds "${1:-5}" --micro "$build/micro.txt" "${extras[@]}"

    echo "== Quality: the batch's defaults, refinement and dithering beside pngquant"
    install_missing libjxl-devtools   # butteraugli_main
    cmake --build "$build" -j"$(nproc)" --target colornet_quality >/dev/null
    python3 "$root/scripts/bench_quality.py" --build "$build" --photos "$photos" --out "$root/bench" \
        --rounds "${1:-3}"
fi

echo "== Many small files"
python3 "$root/scripts/bench_batch.py" --build "$build" --photos "$photos" --out "$root/bench" --rounds "${1:-3}"
