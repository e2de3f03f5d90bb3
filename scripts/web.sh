#!/usr/bin/env bash
# The WebAssembly build: the library, libpng, zlib and libdeflate compiled with
# Debian's emscripten into one module (build/web/colornet-wasm.js, the
# WebAssembly inlined), the npm package packed from web/package/ into
# build/web/colornet-<version>.tgz, and the compare page in build/web/page/.
#
#   scripts/web.sh build   install what is missing, then build all of it
#   scripts/web.sh test    the package under Node (the native tool's bytes,
#                          the reference results) and the page in headless
#                          Chromium; builds the native tool when missing
#   scripts/web.sh bench   quantize under Node against the native library
#
# libpng, zlib and libdeflate come from Debian's sources of the versions the
# native build links, so that a PNG written here has the native tool's bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
out="$root/build/web"
jobs=2
version=$(sed -n 's/^project(colornet VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The source packages of bookworm: emscripten's own ports of libpng and
# zlib would be downloaded from elsewhere, and at other versions.
fetch_sources() {
    local src="$out/src"
    mkdir -p "$src"
    if ls -d "$src"/zlib-*/ "$src"/libpng1.6-*/ "$src"/libdeflate-*/ >/dev/null 2>&1; then return 0; fi
    local list=/etc/apt/sources.list.d/colornet-web-src.sources
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
        printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
            as_root tee "$list" >/dev/null
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    fi
    (cd "$src" && apt-get source -qq zlib/bookworm libpng1.6/bookworm libdeflate/bookworm >/dev/null)
}

# Compiles each source into an object when the object is missing or older.
compile_all() {   # object folder, compiler flags... -- sources...
    local objects=$1
    shift
    local flags=()
    while [ "$1" != -- ]; do flags+=("$1"); shift; done
    shift
    mkdir -p "$objects"
    # A changed header makes every object stale: the headers are few.
    local header
    header=$(ls -t "$root"/{include,common,quant,pngio,pipeline}/*.h* "$root"/web/src/*.hpp | head -n 1)
    local source object todo=()
    for source in "$@"; do
        object="$objects/$(basename "${source%.*}").o"
        if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ "$header" -nt "$object" ]; then
            todo+=("$source")
        fi
    done
    [ ${#todo[@]} -eq 0 ] && return 0
    printf '%s\n' "${todo[@]}" |
        xargs -P"$jobs" -I{} sh -c 'o="$1/$(basename "${2%.*}").o"; shift 2; exec "$@" -c "$0" -o "$o"' \
            {} "$objects" "{}" "${flags[@]}"
}

build() {
    install_missing emscripten dpkg-dev chromium
    # Node and npm from Debian unless some other node (with its own npm) is there.
    command -v node >/dev/null || install_missing nodejs
    command -v npm >/dev/null || install_missing npm
    export NODE_PATH=/usr/share/nodejs
    fetch_sources
    local zlib png deflate
    zlib=$(ls -d "$out"/src/zlib-*/ | head -n 1)
    deflate=$(ls -d "$out"/src/libdeflate-*/ | head -n 1)
    png=$(ls -d "$out"/src/libpng1.6-*/ | head -n 1)
    cp -n "$png/scripts/pnglibconf.h.prebuilt" "$png/pnglibconf.h"

    local common=(-O3 -msimd128 ${COLORNET_WEB_EXCEPTIONS:--fwasm-exceptions})
    echo "== zlib"
    compile_all "$out/obj/zlib" emcc "${common[@]}" -DHAVE_UNISTD_H -I"$zlib" -- \
        "$zlib"/{adler32,compress,crc32,deflate,infback,inffast,inflate,inftrees,trees,uncompr,zutil}.c
    echo "== libpng"
    compile_all "$out/obj/png" emcc "${common[@]}" -DPNG_ARM_NEON_OPT=0 -I"$png" -I"$zlib" -- \
        "$png"/{png,pngerror,pngget,pngmem,pngread,pngrio,pngrtran,pngrutil,pngset,pngtrans,pngwio,pngwrite,pngwtran,pngwutil}.c
    echo "== libdeflate (its compressor, for the writer's efforts above 0)"
    compile_all "$out/obj/deflate" emcc "${common[@]}" -I"$deflate" -- \
        "$deflate"/lib/{deflate_compress,zlib_compress,adler32,utils}.c
    echo "== colornet"
    # The library's sources as the native build lists them, so that a file
    # added there is built here too.
    local engine=()
    mapfile -t engine < <(sed -n '/^add_library(colornet_objects OBJECT/,/)/p' "$root/CMakeLists.txt" |
        tr ' ()' '\n\n\n' | grep '\.cpp$' | sed "s|^|$root/|")
    [ ${#engine[@]} -gt 0 ] || { echo "no library sources found in CMakeLists.txt" >&2; exit 1; }
    compile_all "$out/obj/colornet" em++ "${common[@]}" -std=c++20 -Wall -Wextra -Werror \
        -DCOLORNET_VERSION="\"$version\"" -include "$root/web/src/atomic_ref.hpp" -I"$root" -I"$root/include" -I"$png" -I"$zlib" -I"$deflate" -- \
        "${engine[@]}"
    compile_all "$out/obj/glue" emcc "${common[@]}" -Wall -Wextra -Werror -I"$root/include" -- "$root/web/src/glue.c"

    # Every call the header declares is exported, so that calls added to the
    # library reach the module without a change here; the package looks for
    # the optional ones at run time.
    local exports
    exports=$( (sed -n 's/.*COLORNET_API[^(]*[ *]\(colornet_[a-z_0-9]*\)(.*/_\1/p' "$root/include/colornet.h"; \
        echo _colornet_web_follow_progress; echo _colornet_web_heap_in_use; echo _malloc; echo _free) | sort -u | paste -sd, -)
    echo "== link"
    em++ "${common[@]}" -o "$out/colornet-wasm.js" "$out"/obj/*/*.o \
        -sMODULARIZE=1 -sEXPORT_ES6=1 -sSINGLE_FILE=1 -sEXPORT_NAME=createColornet \
        -sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=web,worker \
        -sEXPORTED_FUNCTIONS="$exports" -sEXPORTED_RUNTIME_METHODS=UTF8ToString,getValue

    echo "== npm package"
    local pkg="$out/package"
    rm -rf "$pkg"
    cp -r "$root/web/package" "$pkg"
    cp "$root/LICENSE" "$pkg/LICENSE"
    cp "$out/colornet-wasm.js" "$pkg/colornet-wasm.js"
    sed -i "s/\"version\": \"[^\"]*\"/\"version\": \"$version\"/" "$pkg/package.json"
    rm -f "$out"/colornet-*.tgz
    (cd "$out" && npm pack --silent "$pkg" >/dev/null)
    ls -l "$out/colornet-$version.tgz"

    echo "== page"
    rm -rf "$out/page"
    cp -r "$root/web/page" "$out/page"
    cp "$pkg/index.js" "$out/page/colornet.js"
    cp "$out/colornet-wasm.js" "$out/page/colornet-wasm.js"
    sed -i "s/@VERSION@/$version/g" "$out/page/index.html"
    echo "page in ${out#"$root"/}/page/ (serve it, e.g. python3 -m http.server -d ${out#"$root"/}/page)"
}

# The native tool the tests compare with, built as scripts/run.sh builds it.
native() {
    install_missing "${BUILD_PACKAGES[@]}"
    if [ ! -x "$root/build/release/colornet" ] || [ ! -e "$root/build/release/libcolornet.so" ]; then
        cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$root/build/release" -j"$jobs" --target colornet colornet_shared >/dev/null
}

# The test folder: playwright-core (it drives Debian's chromium; no
# browser is downloaded) and typescript from npm, then the packed tarball
# installed offline, as a user would install it.
test_setup() {
    [ -e "$out/colornet-$version.tgz" ] || build
    native
    local t="$out/test"
    mkdir -p "$t"
    cp "$root"/web/test/*.mjs "$root"/web/test/*.json "$root"/web/test/*.ts "$t/"
    (cd "$t" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --silent --no-audit --no-fund --prefer-offline >/dev/null &&
        npm install --silent --no-audit --no-fund --offline "$out/colornet-$version.tgz" >/dev/null)
}

run_tests() {
    test_setup
    local t="$out/test"
    export COLORNET_TOOL="$root/build/release/colornet" COLORNET_SHARED_DIR="$SHARED_DIR" \
        COLORNET_WEB_OUT="$out" COLORNET_VERSION="$version"
    echo "== the tarball in a fresh folder: offline install and import"
    local fresh
    fresh=$(mktemp -d)
    (cd "$fresh" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund --offline "$out/colornet-$version.tgz" &&
        node --input-type=module -e '
            import { convert, quantize, version, outputRevision } from "colornet";
            const r = await quantize(new Uint8Array([255, 0, 0, 0, 0, 255]), 2, 1, { layout: "rgb" });
            if (r.entries !== 2 || typeof convert !== "function" || (await outputRevision()) < 1) process.exit(1);
            console.log(`colornet ${await version()} imported from ${process.cwd()}`);')
    rm -rf "$fresh"
    echo "== the package's TypeScript declarations, as a user's code uses them"
    (cd "$t" && npx --no-install tsc -p tsconfig.json)
    echo "== package under Node"
    (cd "$t" && node --test package.test.mjs)
    echo "== page in headless Chromium"
    (cd "$t" && node --test page.test.mjs)
}

case "${1:-}" in
    build) build ;;
    test) run_tests ;;
    bench)
        test_setup
        # The native library as built, and with its portable kernels alone:
        # the same 128-bit vectors the WebAssembly build runs.
        portable="$out/native-portable"
        cmake -S "$root" -B "$portable" -DCMAKE_BUILD_TYPE=Release -DCOLORNET_TESTS=OFF -DCOLORNET_PORTABLE_ONLY=ON >/dev/null
        cmake --build "$portable" -j"$jobs" --target colornet_shared >/dev/null
        for library in "$root/build/release" "$portable"; do
            cc -O2 -Wall -Wextra -Werror -o "$library/native_quantize" "$root/web/bench/native_quantize.c" \
                -I"$root/include" -L"$library" -Wl,-rpath,"$library" -lcolornet -lpng
        done
        (cd "$out/test" && COLORNET_NATIVE_BENCH="$root/build/release/native_quantize" \
            COLORNET_NATIVE_PORTABLE_BENCH="$portable/native_quantize" COLORNET_SHARED_DIR="$SHARED_DIR" node bench.mjs)
        ;;
    *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac
