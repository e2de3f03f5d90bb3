#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, runs both programs from
# PATH, finds both manual pages, removes the package and checks that nothing
# of it is left. Root only; it refuses to touch an installed colornet package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package test needs root: skipped"; exit 0; }
. "$root/scripts/deps.sh"
install_missing dpkg-dev man-db   # dpkg-shlibdeps for the dependencies, man -w
if dpkg-query -W -f='${Status}' colornet 2>/dev/null | grep -q "install ok installed"; then
    echo "a colornet package is installed already; the package test would replace it" >&2
    exit 1
fi

build="$root/build/package"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target colornet colornet-batch >/dev/null
rm -f "$build"/colornet_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/colornet_*.deb)
echo "built $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
for library in libc6 libpng16-16 libstdc++6; do
    dpkg-deb -f "$deb" Depends | grep -q "$library" || { echo "Depends lacks $library" >&2; exit 1; }
done

work=$(mktemp -d)
installed=""
cleanup() {
    rm -rf "$work"
    [ -z "$installed" ] || dpkg -r colornet >/dev/null 2>&1 || true
}
trap cleanup EXIT

installed=1   # before the install: a half-done one is removed too
dpkg -i "$deb" >/dev/null
hash -r
for program in colornet colornet-batch; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || { echo "$program is not /usr/bin/$program on PATH" >&2; exit 1; }
    man -w "$program" >/dev/null
done
cp "$root/samples/chelsea.png" "$work/"
(cd "$work" && colornet chelsea.png >/dev/null && colornet-batch -q chelsea.png)
cmp "$work/chelsea0.png" "$work/chelsea-256c.png"

dpkg -r colornet >/dev/null
installed=""
hash -r
for file in /usr/bin/colornet /usr/bin/colornet-batch /usr/share/man/man1/colornet.1 /usr/share/man/man1/colornet-batch.1; do
    [ ! -e "$file" ] || { echo "$file is left after removal" >&2; exit 1; }
done
if dpkg-query -W -f='${Status}' colornet 2>/dev/null | grep -q "install ok installed"; then
    echo "colornet is still listed as installed" >&2
    exit 1
fi
echo "package installs, runs from PATH, has its manual pages and removes cleanly"
