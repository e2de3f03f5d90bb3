#!/usr/bin/env bash
# Every shell block of the given Markdown files (fenced ```sh, ```bash or
# ```shell) must at least parse: each is written to a file of its own and
# checked with `bash -n`. A failure names the file and the line of the
# block's opening fence, with bash's message.
#   tests/check_sh_blocks.sh README.md python/README.md ...
set -u

if [ "$#" -eq 0 ]; then
    echo "usage: $0 FILE.md..." >&2
    exit 2
fi

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

checked=0
failed=0
for doc in "$@"; do
    if [ ! -r "$doc" ]; then
        echo "$doc: cannot be read" >&2
        failed=$((failed + 1))
        continue
    fi
    # One file per block, named after the line of its opening fence; a
    # block left open at the end of the file is an error of its own.
    rm -f "$work"/block-*
    if ! awk -v dir="$work" '
        inside && /^```+[ \t]*$/ { inside = 0; close(out); next }
        inside { print > out; next }
        other && /^```+[ \t]*$/ { other = 0; next }
        other { next }
        /^```(sh|bash|shell)[ \t]*$/ { inside = 1; out = sprintf("%s/block-%06d", dir, NR); printf "" > out; next }
        /^```/ { other = 1 }
        END { if (inside) { printf "%s: the shell block opened on line %d is never closed\n", FILENAME, substr(out, length(out) - 5) + 0 > "/dev/stderr"; exit 1 } }
    ' "$doc"; then
        failed=$((failed + 1))
    fi
    for block in "$work"/block-*; do
        [ -e "$block" ] || continue
        line=$((10#${block##*-}))
        checked=$((checked + 1))
        if ! message=$(bash -n "$block" 2>&1); then
            failed=$((failed + 1))
            echo "$doc: the shell block after line $line does not parse (its lines counted from 1):" >&2
            printf '%s\n' "$message" | sed "s|^$block: ||; s|^|    |" >&2
        fi
    done
done

if [ "$failed" -ne 0 ]; then
    echo "$failed failures among the shell blocks of $*" >&2
    exit 1
fi
if [ "$checked" -eq 0 ]; then
    echo "no shell block in $*: nothing was checked" >&2
    exit 1
fi
echo "$checked shell blocks parse"
