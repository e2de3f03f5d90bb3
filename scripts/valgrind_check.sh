#!/usr/bin/env bash
# One memcheck run of the tool on a small picture, in a scratch folder:
#   scripts/valgrind_check.sh path/to/colornet picture.png
set -euo pipefail
tool=$1
picture=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$picture" "$scratch/in.png"
cd "$scratch"
valgrind --quiet --error-exitcode=99 --track-origins=yes "$tool" in.png 64 1 >/dev/null
test -s in0.png
