#!/usr/bin/env bash
# Fails when the given object files define mutable data of their own (data,
# bss or small-data symbols) other than names matching ALLOWED, e.g. the
# flag a signal handler sets:
#   scripts/no_mutable_state.sh 'ALLOWED' object.o...
# Constants live in read-only sections and do not count; a function-local
# static would show here too.
set -euo pipefail
allowed=${1:-}
shift
[ $# -gt 0 ] || { echo "no object files given" >&2; exit 2; }
# The C++ runtime's exception-personality reference is the compiler's, not ours.
found=$(nm -C --defined-only "$@" | awk '$2 ~ /^[BbDdGgSsVv]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
    { grep -v '^DW\.ref\.__gxx_personality_v0$' || true; } |
    { if [ -n "$allowed" ]; then grep -Ev "$allowed" || true; else cat; fi })
if [ -n "$found" ]; then
    echo "mutable data outside the run's records:"
    echo "$found"
    exit 1
fi
echo "no mutable data in $# object files"
