#!/usr/bin/env bash
# Builds the libFuzzer target (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and fuzzes the library (PNG in memory converted, raw pixels quantized):
#   scripts/fuzz.sh [seconds] [jobs]
# New inputs collect in build/fuzz/corpus; crashes and hangs land in
# build/fuzz/findings. Keep each finding in fuzz/regressions once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" clang libclang-rt-dev

seconds=${1:-600}
jobs=${2:-1}
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCOLORNET_TESTS=OFF -DCOLORNET_FUZZ=ON -DCOLORNET_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target colornet_fuzz -j"$(nproc)" >/dev/null

mkdir -p "$build/corpus" "$build/findings"
seeds=("$root/fuzz/seeds" "$root/fuzz/regressions")
[ -d "$SHARED_DIR/corpus/pngsuite" ] && seeds+=("$SHARED_DIR/corpus/pngsuite")

parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
cd "$build/findings"
"$build/fuzz/colornet_fuzz" "$build/corpus" "${seeds[@]}" \
    -dict="$root/fuzz/png.dict" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -malloc_limit_mb=2200 -max_len=65536 -close_fd_mask=3 \
    "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$build/findings/"
