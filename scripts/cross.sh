#!/usr/bin/env bash
# Same results on every CPU, compiler and optimisation level. Cross-builds
# colornet and its tests for arm64, i386 and s390x (big-endian) and runs the
# reference vectors under qemu-user (on s390x the tool's whole suite); builds
# natively with g++ -O3, clang++ -O3, g++ -O0 and with the portable kernels
# alone, runs the reference vectors on the portable build, and compares every
# build's output files byte for byte on the shared photos. Every build treats
# warnings as errors. Installs what is missing first; a part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
out="$root/build/cross"
shared="$SHARED_DIR"
jobs=$(nproc)
common=(-DCMAKE_BUILD_TYPE=Release -DCOLORNET_WERROR=ON -DCOLORNET_SHARED_DIR="$shared")
triples=(aarch64-linux-gnu i686-linux-gnu s390x-linux-gnu)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

step() {   # title, command...
    local title=$1 TIMEFORMAT="   (%0R s; CPU %0U s user, %0S s system)"
    shift
    echo "-- $title"
    time "$@"
}

install_cross() {
    local arch
    for arch in arm64 i386 s390x; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || as_root dpkg --add-architecture "$arch"
    done
    install_missing "${BUILD_PACKAGES[@]}" clang libgtest-dev qemu-user \
        crossbuild-essential-arm64 crossbuild-essential-i386 crossbuild-essential-s390x \
        libpng-dev:arm64 zlib1g-dev:arm64 libdeflate-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 \
        libpng-dev:i386 zlib1g-dev:i386 libdeflate-dev:i386 libgtest-dev:i386 libstdc++6:i386
}

# s390x's -dev packages cannot be installed beside the native ones (their
# versions differ), so they are unpacked into a folder of their own, which
# the s390x toolchain file points at.
s390x_sysroot() {
    local sysroot="$out/s390x-sysroot" debs="$out/s390x-debs"
    local packages=(libpng-dev:s390x libpng16-16:s390x zlib1g-dev:s390x zlib1g:s390x libdeflate-dev:s390x libdeflate0:s390x libgtest-dev:s390x)
    # The stamp names the packages unpacked: a folder made for a shorter list is made anew.
    [ "$(cat "$sysroot/unpacked" 2>/dev/null)" = "${packages[*]}" ] && return 0
    rm -rf "$sysroot" "$debs"
    mkdir -p "$debs"
    # Stale package lists name versions the archive no longer has: update once.
    (cd "$debs" && { apt-get download -qq "${packages[@]}" 2>/dev/null ||
        { as_root apt-get update -qq && apt-get download -qq "${packages[@]}"; }; })
    local deb
    for deb in "$debs"/*.deb; do dpkg -x "$deb" "$sysroot"; done
    # The package's link is absolute: it would name the host's own library.
    ln -sfn ../../../lib/s390x-linux-gnu/libz.so.1 "$sysroot/usr/lib/s390x-linux-gnu/libz.so"
    echo "${packages[*]}" >"$sysroot/unpacked"
}

configure_and_build() {   # folder, targets (comma-separated), cmake arguments...
    local build="$out/$1" targets=$2
    shift 2
    cmake -S "$root" -B "$build" "${common[@]}" "$@" >/dev/null
    cmake --build "$build" -j"$jobs" --target ${targets//,/ }
}

run_tests() {   # folder, ctest selection (-R/-E pattern)...
    local build="$out/$1"
    shift
    (cd "$build" && ctest --output-on-failure -j"$jobs" "$@")
}

# Photos and argument sets for the byte comparison. Emulated runs take the
# small photos only: under qemu a run is 3-30 times slower.
photos=(astronaut chelsea coffee hubble_deep_field ihc logo mate_warm motorcycle_left rocket)
emulated_photos=(chelsea logo)
argument_sets=("" "64 1")

run_into() {   # folder, tool, photo, arguments
    mkdir -p "$1"
    ln -sfn "$shared/corpus/photos/$3.png" "$1/$3.png"
    local arguments
    read -r -a arguments <<<"$4"
    (cd "$1" && "$2" "$3.png" "${arguments[@]}" >run.log 2>&1) || { cat "$1/run.log"; return 1; }
}

# Runs every tool on the photos and compares each output file with the first
# tool's, byte for byte.
compare_outputs() {   # label=tool ...
    local scratch failures=0 compared=0 photo args set entry first label tool file
    scratch=$(mktemp -d)
    for photo in "${photos[@]}"; do
        for set in "${!argument_sets[@]}"; do
            args=${argument_sets[$set]}
            first=""
            for entry in "$@"; do
                label=${entry%%=*}
                tool=${entry#*=}
                case $label in
                *-qemu) [[ " ${emulated_photos[*]} " == *" $photo "* ]] || continue ;;
                esac
                run_into "$scratch/$photo-$set/$label" "$tool" "$photo" "$args"
                if [ -z "$first" ]; then
                    first=$label
                    continue
                fi
                if ! diff -q <(ls "$scratch/$photo-$set/$first") <(ls "$scratch/$photo-$set/$label") >/dev/null; then
                    echo "DIFFERENT: $photo ${args:-(defaults)}: $label wrote other files than $first"
                    failures=$((failures + 1))
                fi
                for file in "$scratch/$photo-$set/$first"/*.png; do
                    [ -L "$file" ] && continue
                    compared=$((compared + 1))
                    if ! cmp -s "$file" "$scratch/$photo-$set/$label/${file##*/}"; then
                        echo "DIFFERENT: $photo ${args:-(defaults)}: $label against $first (${file##*/})"
                        failures=$((failures + 1))
                    fi
                done
            done
        done
    done
    rm -rf "$scratch"
    if [ "$failures" -ne 0 ] || [ "$compared" -eq 0 ]; then
        echo "$failures of $compared output files differ"
        return 1
    fi
    echo "   $compared output files identical to the g++ build's"
}

start=$SECONDS
step "installing cross toolchains and qemu-user" install_cross
step "unpacking s390x libraries" s390x_sysroot
for triple in "${triples[@]}"; do
    targets=colornet,colornet_tests,colornet_alpha_tests,colornet_quality_tests selection=(-R 'Golden|KernelChoice|QualityReference')
    what="reference vectors (alpha kept, refined and dithered too) and the kernel choice"
    # Byte order matters to the loader and writer too: the big-endian build
    # runs the tool's whole suite, less the tests that preload a library into
    # the tool (the host's loader would see it first, and complain on
    # stderr). colornet-batch's tests stay native: they start the batch
    # program directly, with no emulator launcher in front of it. The
    # refinement and dithering behaviour tests (colornet_modes_tests) stay
    # native too: they measure the engine on photos, slow under emulation,
    # and the reference vectors above pin its bytes on every target.
    [ "$triple" = s390x-linux-gnu ] && targets=colornet,colornet_tests,colornet_api_tests,colornet_alpha_tests,colornet_quality_tests,colornet_fuzz_replay,colornet_status_tests,colornet_pixel_kinds_tests,colornet_options_tests,colornet_any_png_tests,colornet_quality_target_tests,colornet_png_output_tests \
        selection=(-E 'OutputRace|FailedWriteCleanUp|MappingShortage|colornet_batch_tests_NOT_BUILT|colornet_modes_tests_NOT_BUILT') what="tool's test suite"
    step "$triple: build" configure_and_build "$triple" "$targets" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triple.cmake"
    step "$triple: $what under qemu-user" run_tests "$triple" "${selection[@]}"
done
step "native g++ build" configure_and_build gcc colornet -DCMAKE_CXX_COMPILER=g++ -DCOLORNET_TESTS=OFF
step "native clang++ build" configure_and_build clang colornet -DCMAKE_CXX_COMPILER=clang++ -DCOLORNET_TESTS=OFF
step "native g++ -O0 build" configure_and_build gcc-O0 colornet -DCMAKE_CXX_COMPILER=g++ -DCOLORNET_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
step "portable kernels only: build" configure_and_build portable colornet,colornet_tests,colornet_alpha_tests,colornet_quality_tests \
    -DCMAKE_CXX_COMPILER=g++ -DCOLORNET_PORTABLE_ONLY=ON
step "portable kernels only: reference vectors and the kernel choice" run_tests portable -R "Golden|KernelChoice|QualityReference"
tools=("g++=$out/gcc/colornet" "clang++=$out/clang/colornet" "g++-O0=$out/gcc-O0/colornet"
       "portable=$out/portable/colornet")
for triple in "${triples[@]}"; do
    tools+=("${triple%%-*}-qemu=$out/$triple/tests/colornet")
done
step "output files byte for byte" compare_outputs "${tools[@]}"
echo "Cross-architecture stage passed in $((SECONDS - start)) s."
