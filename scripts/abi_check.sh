#!/usr/bin/env bash
# Compares the ABI of a built libcolornet with the baseline kept in the
# repository (abidw/abidiff from abigail-tools, public header types only):
#   scripts/abi_check.sh <libcolornet.so> [baseline.abi]
#   scripts/abi_check.sh --update <libcolornet.so>    # writes a new baseline
# New calls pass; any change to an existing call or type fails unless the
# soname moved with it, and then the baseline is to be renewed (--update).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
update=0
if [ "${1:-}" = --update ]; then
    update=1
    shift
fi
library=$1
baseline=${2:-$root/api/abi/libcolornet.abi}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

abidw --no-corpus-path --drop-private-types --headers-dir "$root/include" --out-file "$scratch/current.abi" "$library"
if [ "$update" = 1 ]; then
    mkdir -p "$(dirname "$baseline")"
    cp "$scratch/current.abi" "$baseline"
    echo "baseline written: $baseline"
    exit 0
fi

soname_of() { sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$1" | head -n 1; }
old_soname=$(soname_of "$baseline")
new_soname=$(soname_of "$scratch/current.abi")
status=0
abidiff --no-added-syms "$baseline" "$scratch/current.abi" >"$scratch/report" || status=$?
# abidiff's status is a bit field: 1 an error, 4 an ABI change, 8 an
# incompatible one.
if [ $((status & 1)) -ne 0 ]; then
    cat "$scratch/report"
    echo "abidiff failed" >&2
    exit 1
fi
if [ $((status & 12)) -ne 0 ]; then
    cat "$scratch/report"
    if [ "$old_soname" != "$new_soname" ]; then
        echo "ABI change with the soname moved from $old_soname to $new_soname: renew the baseline (--update)"
        exit 0
    fi
    echo "ABI change to existing calls or types without moving the soname ($new_soname)" >&2
    exit 1
fi

echo "ABI of $new_soname compatible with the baseline"
