#!/usr/bin/env bash
# Instructions per source-block of the scene in bench/scene_render.cpp (48000 Hz, 512 frames,
# 32 sources), counted by valgrind's callgrind: two runs of different lengths, so that set-up and
# start-up cancel. Usage: bench/callgrind.sh [BUILD_DIR] [CASE ...] (default build/host-sse, cases
# moving still reflections).
set -euo pipefail
dir="${1:-build/host-sse}"
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(moving still reflections)
short=20
long=60
count() {
    local out
    out="$(mktemp)"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$dir/scene_render" "$1" "$2" >/dev/null 2>&1
    callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
    rm -f "$out"
}
for c in "${cases[@]}"; do
    a="$(count "$c" "$short")"
    b="$(count "$c" "$long")"
    echo "$c: $(( (b - a) / ((long - short) * 32) )) instructions per source-block"
done
