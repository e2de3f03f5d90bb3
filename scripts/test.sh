#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every
# test (the ABI check against api/abi included) in a Release build, builds
# programs against the installed library, and runs the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer; the threaded parts also
# run under ThreadSanitizer, and the fuzz target gets a short run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev valgrind clang libclang-rt-dev abigail-tools \
    pngquant libimagequant-dev python3-pil python3-numpy libvips-tools   # libimagequant.so.0 tests: Debian's pngquant, header, Pillow, vips

# On the way out, at the end or when a stage fails, the names of the failed
# tests of every build folder whose tests ran are listed, so that a log
# shows at once what failed. ctest keeps its list of failures from an
# earlier run when every test passes: the list goes before each run.
tested=()        # build folders whose tests ran
cross_ran=0      # the cross stage's builds are the folders in build/cross
failures() {     # build folder
    echo "$1/Testing/Temporary/LastTestsFailed.log"
}
list_failed_tests() {
    local build builds=("${tested[@]}")
    if [ "$cross_ran" = 1 ]; then builds+=("$root"/build/cross/*); fi
    for build in "${builds[@]}"; do
        [ -s "$(failures "$build")" ] || continue
        echo "== Failed tests in ${build#"$root"/}:"
        sed 's/^[0-9]*:/   /' "$(failures "$build")"
    done
}
trap list_failed_tests EXIT

jobs=$(nproc)
run_suite() {   # folder, extra cmake arguments...
    local build="$root/build/$1"
    shift
    cmake -S "$root" -B "$build" -DCOLORNET_WERROR=ON -DCOLORNET_SHARED_DIR="$SHARED_DIR" "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    rm -f "$(failures "$build")"
    tested+=("$build")
    (cd "$build" && ${RUN_PREFIX:-} ctest --output-on-failure -j"$jobs" ${CTEST_FILTER:+-R "$CTEST_FILTER"})
}

echo "== Release build"
run_suite release -DCMAKE_BUILD_TYPE=Release -DCOLORNET_TESTS=ON -DCOLORNET_BENCH=ON
echo "== Installed library: pkg-config and find_package(colornet), every reference case from its own thread"
"$root/scripts/install_test.sh" "$root/build/release"
echo "== WebAssembly: the npm package under Node, the compare page in headless Chromium"
"$root/scripts/web.sh" build
"$root/scripts/web.sh" test
echo "== Python package: pip install into a venv, pytest; python3-colornet (root only)"
install_missing python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev \
    python3-numpy python3-pil python3-pytest python3-distributed
venv="$root/build/python-venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
(cd "$root" && COLORNET_CMAKE_ARGS=-DCOLORNET_WERROR=ON CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index .)
(cd "$root/build" && env -u PYTHONPATH COLORNET_TOOL="$root/build/release/colornet" COLORNET_SHARED_DIR="$SHARED_DIR" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
"$root/python/package_test.sh"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOLORNET_SANITIZE=address,undefined
echo "== ThreadSanitizer build (background mapping)"
# Without address randomisation where allowed: some kernels randomise more
# than this sanitizer's memory layout allows.
no_aslr=""
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr="setarch $(uname -m) -R"
RUN_PREFIX="$no_aslr" CTEST_FILTER="Pipeline|Kernels|Golden|OutputName|Writing|Api|Misuse|Quality" \
    TSAN_OPTIONS=halt_on_error=1 run_suite thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCOLORNET_SANITIZE=thread
echo "== Debian package: install, run from PATH, remove (root only)"
"$root/scripts/package_test.sh"
echo "== Cross-architecture stage: arm64, i386, s390x under qemu-user; g++ against clang++"
if [ "${COLORNET_SKIP_CROSS:-0}" = 1 ]; then
    echo "skipped (COLORNET_SKIP_CROSS=1)"
elif [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "skipped: installing the cross toolchains needs root or sudo"
else
    rm -f "$root"/build/cross/*/Testing/Temporary/LastTestsFailed.log
    cross_ran=1
    "$root/scripts/cross.sh"
fi
echo "== Fuzzing smoke run"
"$root/scripts/fuzz.sh" "${COLORNET_FUZZ_SECONDS:-60}" 2>&1 | tail -n 8
echo "All tests passed."
