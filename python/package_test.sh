#!/usr/bin/env bash
# Builds the Debian packages in the Release build folder with the Python
# package on, installs python3-colornet with dpkg, runs the Python tests with
# Debian's python3 against the installed module, removes the package and
# checks that nothing of it is left. Root only; it refuses to touch an
# installed python3-colornet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "python3-colornet package test needs root: skipped"; exit 0; }
. "$root/scripts/deps.sh"
install_missing dpkg-dev
if dpkg-query -W -f='${Status}' python3-colornet 2>/dev/null | grep -q "install ok installed"; then
    echo "a python3-colornet package is installed already; the package test would replace it" >&2
    exit 1
fi

# Debian's interpreter, whatever python3 comes first on PATH: the module is
# built for the ABI of the python3 the package depends on.
build=${COLORNET_PYTHON_PACKAGE_BUILD:-$root/build/release}   # another folder for a quick check
cmake -S "$root" -B "$build" -DCOLORNET_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/python3-colornet_*.deb)
echo "built $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"

work=$(mktemp -d)
installed=""
cleanup() {
    rm -rf "$work"
    [ -z "$installed" ] || dpkg -r python3-colornet >/dev/null 2>&1 || true
}
trap cleanup EXIT

installed=1   # before the install: a half-done one is removed too
dpkg -i "$deb" >/dev/null
module=$(cd "$work" && env -u PYTHONPATH /usr/bin/python3 -c "import colornet; print(colornet.__file__)")
[ "$module" = /usr/lib/python3/dist-packages/colornet/__init__.py ] ||
    { echo "import colornet found $module, not the package's module" >&2; exit 1; }
(cd "$work" && env -u PYTHONPATH COLORNET_TOOL="$build/colornet" COLORNET_SHARED_DIR="$SHARED_DIR" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests")

dpkg -r python3-colornet >/dev/null
installed=""
[ ! -e /usr/lib/python3/dist-packages/colornet ] ||
    { echo "/usr/lib/python3/dist-packages/colornet is left after removal" >&2; exit 1; }
echo "python3-colornet installs, passes the Python tests with /usr/bin/python3 and removes cleanly"
