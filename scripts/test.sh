#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in a
# Release build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev valgrind clang libclang-rt-dev

jobs=$(nproc)
run_suite() {   # folder, extra cmake arguments...
    local build="$root/build/$1"
    shift
    cmake -S "$root" -B "$build" "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    (cd "$build" && ctest --output-on-failure -j"$jobs")
}

echo "== Release build"
run_suite release -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOLORNET_SANITIZE=ON
echo "== Fuzzing smoke run"
"$root/scripts/fuzz.sh" "${COLORNET_FUZZ_SECONDS:-60}" 2>&1 | tail -n 8
echo "All tests passed."
