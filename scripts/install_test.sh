#!/usr/bin/env bash
# Installs a build into a scratch prefix with cmake --install and builds
# programs of someone else's against it, as a user would:
# - examples/quantize_png.c with pkg-config, linked to libcolornet.so.1, and
#   again against the static library;
# - the same example wholly static with pkg-config --static;
# - the same example through find_package(colornet) from a C-only CMake
#   project, linked to colornet::colornet and to colornet::colornet_static;
# - tests/installed/golden_threads.c, which quantizes every reference case
#   from a thread of its own, all at once, and must give the reference
#   palettes and index planes;
# - then the README's install sequence in a fresh copy of the checkout
#   (scripts/readme_install_test.sh).
#   scripts/install_test.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
build=${1:-$root/build/release}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name colornet.pc)
[ -n "$pc" ] || { echo "no colornet.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(realpath "$(pkg-config --variable=libdir colornet)")
for file in "$prefix/include/colornet.h" "$libdir/libcolornet.so.1" "$libdir/libcolornet.a" \
    "$(find "$prefix" -name colornetConfig.cmake)" "$(find "$prefix" -path '*man3/colornet.3')"; do
    [ -e "$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
echo "installed: $(cd "$prefix" && find . -name 'libcolornet*' -o -name colornet.h -o -name colornet.pc | sort | tr '\n' ' ')"

flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
cc "${flags[@]}" "$root/examples/quantize_png.c" $(pkg-config --cflags --libs colornet libpng) -o "$prefix/quantize_png"
LD_LIBRARY_PATH=$libdir ldd "$prefix/quantize_png" | grep "libcolornet.so.1 => $libdir/" >/dev/null || { echo "not linked to the installed libcolornet.so.1" >&2; exit 1; }
LD_LIBRARY_PATH=$libdir "$prefix/quantize_png" "$root/samples/chelsea.png" >"$prefix/shared.txt"
[ "$(wc -l <"$prefix/shared.txt")" -eq 16 ] || { echo "expected 16 palette lines" >&2; exit 1; }

# Static: the C++ runtime comes from Libs.private.
cc "${flags[@]}" "$root/examples/quantize_png.c" $(pkg-config --cflags colornet libpng) \
    -Wl,-Bstatic -lcolornet -Wl,-Bdynamic $(pkg-config --static --libs colornet libpng | sed 's/-lcolornet//') \
    -o "$prefix/quantize_png_static"
! ldd "$prefix/quantize_png_static" | grep libcolornet >/dev/null || { echo "the static build links libcolornet.so" >&2; exit 1; }
"$prefix/quantize_png_static" "$root/samples/chelsea.png" | cmp - "$prefix/shared.txt"
# Wholly static, as pkg-config --static gives it.
cc "${flags[@]}" -static "$root/examples/quantize_png.c" $(pkg-config --static --cflags --libs colornet libpng) \
    -o "$prefix/quantize_png_all_static"
"$prefix/quantize_png_all_static" "$root/samples/chelsea.png" | cmp - "$prefix/shared.txt"

cmake -S "$root/tests/installed" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXAMPLE_SOURCE="$root/examples/quantize_png.c" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$prefix/consumer/quantize_png" "$root/samples/chelsea.png" | cmp - "$prefix/shared.txt"
! ldd "$prefix/consumer/quantize_png_static" | grep libcolornet >/dev/null || { echo "colornet::colornet_static links libcolornet.so" >&2; exit 1; }
"$prefix/consumer/quantize_png_static" "$root/samples/chelsea.png" | cmp - "$prefix/shared.txt"
echo "examples built with pkg-config (shared, static, wholly static) and find_package(colornet) (shared, and static from a C project) give the same palette"

cc "${flags[@]}" -pthread "$root/tests/installed/golden_threads.c" $(pkg-config --cflags --libs colornet libpng) \
    -o "$prefix/golden_threads"
mkdir "$prefix/out"
LD_LIBRARY_PATH=$libdir "$prefix/golden_threads" "$SHARED_DIR" "$prefix/out"
failures=0
while read -r name _ _ _ _ _ sha; do
    case $name in '#'*|'') continue ;; esac
    cmp -s "$SHARED_DIR/golden/$name.palette" "$prefix/out/$name.palette" || { echo "palette differs: $name"; failures=$((failures + 1)); }
    [ "$(sha256sum <"$prefix/out/$name.indices" | cut -d' ' -f1)" = "$sha" ] || { echo "index plane differs: $name"; failures=$((failures + 1)); }
done <"$SHARED_DIR/golden/index-sha256.txt"
[ "$failures" -eq 0 ] || exit 1
echo "every reference case from its own thread: reference palettes and index planes"

# libimagequant.so.0 on colornet, installed apart under <libdir>/colornet:
# a program built against its header with pkg-config (the interface checks
# of liq/tests) runs on it, and Debian's pngquant loads it from
# LD_LIBRARY_PATH.
liq_pc=$(find "$prefix" -name imagequant.pc)
if [ -n "$liq_pc" ]; then
    liq_pkg() { PKG_CONFIG_PATH=$(dirname "$liq_pc") pkg-config "$@" imagequant; }
    liq_dir=$(realpath "$(liq_pkg --variable=libdir)")
    [ -e "$liq_dir/libimagequant.so.0" ] || { echo "not installed: $liq_dir/libimagequant.so.0" >&2; exit 1; }
    [ ! -e "$libdir/libimagequant.so.0" ] || { echo "libimagequant.so.0 is on the default library path" >&2; exit 1; }
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$root/liq/tests/interface_check.c" $(liq_pkg --cflags --libs) -ldl \
        -o "$prefix/liq_check"
    ldd "$prefix/liq_check" | grep "libimagequant.so.0 => $liq_dir/" >/dev/null || { echo "liq_check: not linked to $liq_dir" >&2; exit 1; }
    "$prefix/liq_check" colornet | tail -n 1
    if [ -x /usr/bin/pngquant ]; then
        LD_LIBRARY_PATH=$liq_dir ldd /usr/bin/pngquant | grep "libimagequant.so.0 => $liq_dir/" >/dev/null ||
            { echo "pngquant does not load $liq_dir/libimagequant.so.0" >&2; exit 1; }
        LD_LIBRARY_PATH=$liq_dir /usr/bin/pngquant --output "$prefix/liq.png" "$root/samples/chelsea.png"
        echo "pngquant on the installed libimagequant.so.0: $(wc -c <"$prefix/liq.png") bytes"
    fi
fi

# The README's own install sequence, from a fresh copy of the checkout.
"$root/scripts/readme_install_test.sh"
