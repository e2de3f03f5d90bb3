#!/usr/bin/env bash
# The README's install sequence, as a new user runs it: in a fresh copy of
# the checkout, scripts/run.sh first (which builds the tool alone), then
# every shell block the README marks "<!-- install sequence", as written, in
# one shell, with HOME in a scratch folder so that ~/.local is a scratch
# prefix. Then what it installed must work: the programs from PATH, and the
# example program the README links against the installed library, run
# without LD_LIBRARY_PATH.
#   scripts/readme_install_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout="$work/colornet"
home="$work/home"
mkdir -p "$checkout" "$home"

# The files of the checkout as they are now (edits not yet committed
# included), without any build folder.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$checkout"
else
    (cd "$root" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$checkout"
fi

# The marked blocks: the lines of each ```sh fence after a marker line.
awk '/^<!-- install sequence/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { inside = 0; marked = 0; blocks++; next }
     inside { print }
     END { if (blocks < 2) exit 1 }' "$root/README.md" >"$work/sequence.sh" ||
    { echo "the README has no marked install sequence" >&2; exit 1; }
grep -q 'cmake --install' "$work/sequence.sh" || { echo "the README's install sequence installs nothing" >&2; exit 1; }

cd "$checkout"
HOME="$home" scripts/run.sh >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; echo "scripts/run.sh failed" >&2; exit 1; }
env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$home" bash -euo pipefail "$work/sequence.sh" >"$work/sequence.log" 2>&1 ||
    { cat "$work/sequence.log" >&2; echo "the README's install sequence failed" >&2; exit 1; }

prefix="$home/.local"
for file in bin/colornet bin/colornet-batch lib/libcolornet.so.1 lib/libcolornet.a include/colornet.h \
    lib/pkgconfig/colornet.pc share/man/man1/colornet.1 share/man/man3/colornet.3; do
    [ -e "$prefix/$file" ] || { echo "the README's sequence did not install $file" >&2; exit 1; }
done
version=$(sed -n 's/^project(colornet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
grep -qx "colornet-batch $version" "$work/sequence.log" || { cat "$work/sequence.log" >&2; echo "colornet-batch from PATH did not say $version" >&2; exit 1; }
[ "$(grep -c '^[0-9a-f]\{6\}$' "$work/sequence.log")" -eq 16 ] || { cat "$work/sequence.log" >&2; echo "expected the sample's 16 palette lines" >&2; exit 1; }
# ldd's whole output first: grep -q stops reading at its match, and with
# pipefail the writer's broken pipe would count as a failure.
libraries=$(env -u LD_LIBRARY_PATH ldd build/quantize_png)
grep -q "libcolornet.so.1 => $prefix/lib/" <<<"$libraries" ||
    { echo "$libraries" >&2; echo "the example does not find the installed libcolornet.so.1 by itself" >&2; exit 1; }
cp samples/chelsea.png "$work/"
(cd "$work" && "$prefix/bin/colornet" chelsea.png 16 >/dev/null 2>&1)
# Colour type 3, paletted, in the IHDR of what it wrote.
[ "$(od -An -tu1 -j25 -N1 "$work/chelsea0.png" | tr -d ' ')" = 3 ] || { echo "the installed colornet wrote no paletted PNG" >&2; exit 1; }
echo "the README's install sequence after scripts/run.sh, from a fresh copy: installed into ~/.local; programs and the example run"
