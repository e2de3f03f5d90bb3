#!/usr/bin/env bash
# Builds the Debian packages, installs them with dpkg, runs both programs
# from PATH, finds the manual pages, builds the example against the
# installed library with pkg-config, removes the packages and checks that
# nothing of them is left. Root only; it refuses to touch installed colornet
# packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package test needs root: skipped"; exit 0; }
. "$root/scripts/deps.sh"
install_missing dpkg-dev man-db   # dpkg-shlibdeps for the dependencies, man -w
packages=(colornet libcolornet1 libcolornet-dev)
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        echo "a $package package is installed already; the package test would replace it" >&2
        exit 1
    fi
done

build="$root/build/package"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
debs=()
for package in "${packages[@]}"; do
    deb=$(ls "$build/${package}_"*.deb)
    debs+=("$deb")
    echo "built $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -c "$deb" | grep "usr/share/doc/$package/copyright" >/dev/null || { echo "$package lacks its copyright file" >&2; exit 1; }
done
for library in libc6 libpng16-16 libstdc++6; do
    for deb in "${debs[0]}" "${debs[1]}"; do
        dpkg-deb -f "$deb" Depends | grep -q "$library" || { echo "$(basename "$deb"): Depends lacks $library" >&2; exit 1; }
    done
done

work=$(mktemp -d)
installed=""
cleanup() {
    rm -rf "$work"
    [ -z "$installed" ] || dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT

installed=1   # before the install: a half-done one is removed too
dpkg -i "${debs[@]}" >/dev/null
hash -r
for program in colornet colornet-batch; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || { echo "$program is not /usr/bin/$program on PATH" >&2; exit 1; }
    man -w "$program" >/dev/null
done
cp "$root/samples/chelsea.png" "$work/"
(cd "$work" && colornet chelsea.png >/dev/null && colornet-batch -q --fast chelsea.png)
cmp "$work/chelsea0.png" "$work/chelsea-256c.png"
man -w 3 colornet >/dev/null
cc -std=c99 -Wall -Werror "$root/examples/quantize_png.c" $(pkg-config --cflags --libs colornet libpng) -o "$work/quantize_png"
"$work/quantize_png" "$work/chelsea.png" | wc -l | grep -qx 16
cmake -S "$root/tests/installed" -B "$work/consumer" -DEXAMPLE_SOURCE="$root/examples/quantize_png.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/quantize_png" "$work/chelsea.png" | cmp - <("$work/quantize_png" "$work/chelsea.png")

dpkg -r "${packages[@]}" >/dev/null
installed=""
hash -r
for file in /usr/bin/colornet /usr/bin/colornet-batch /usr/share/man/man1/colornet.1 /usr/share/man/man1/colornet-batch.1 \
    /usr/include/colornet.h /usr/share/man/man3/colornet.3; do
    [ ! -e "$file" ] || { echo "$file is left after removal" >&2; exit 1; }
done
! ls /usr/lib/libcolornet* /usr/lib/*/libcolornet* >/dev/null 2>&1 || { echo "a libcolornet file is left after removal" >&2; exit 1; }
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        echo "$package is still listed as installed" >&2
        exit 1
    fi
done
echo "packages install, the programs run from PATH, the example builds against the library, all removes cleanly"
