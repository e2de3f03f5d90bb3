#!/usr/bin/env bash
# Fails when the given object files define mutable data of their own (data,
# bss or small-data symbols), other than names matching ALLOWED when given
# (e.g. the flag a signal handler sets):
#   scripts/no_mutable_state.sh [--allow 'ALLOWED'] object.o...
# Constants live in read-only sections and do not count; a function-local
# static would show here too.
set -euo pipefail
allowed=""
if [ "${1:-}" = --allow ]; then
    allowed=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "no object files given" >&2; exit 2; }
# The compiler's own constant tables (references to the exception
# personality and to exception types, vtables and type information of the
# templates a file instantiates) are not state.
found=$(nm -C --defined-only "$@" | awk '$2 ~ /^[BbDdGgSsVv]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
    { grep -Ev '^(DW\.ref\.|vtable for |typeinfo for |typeinfo name for )' || true; } |
    { if [ -n "$allowed" ]; then grep -Ev "$allowed" || true; else cat; fi })
if [ -n "$found" ]; then
    echo "mutable data outside the run's records:"
    echo "$found"
    exit 1
fi
echo "no mutable data in $# object files"
