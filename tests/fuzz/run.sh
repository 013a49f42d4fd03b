#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time on its seed corpus.
#   tests/fuzz/run.sh <build-dir>      (KYR_FUZZ_SECONDS: time per target, default 60)
# Fails when a target crashes, leaks or times out; the input that did it is kept in
# <build-dir>/fuzz-artifacts/.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="${1:?usage: tests/fuzz/run.sh <build-dir>}"
SECONDS_PER_TARGET="${KYR_FUZZ_SECONDS:-60}"
ARTIFACTS="$BUILD_DIR/fuzz-artifacts"
mkdir -p "$ARTIFACTS"

found=0
for target in "$BUILD_DIR"/*_fuzz; do
    [ -x "$target" ] || continue
    found=1
    name="$(basename "$target" _fuzz)"
    seeds="$HERE/corpus/$name"
    # New inputs go to a scratch corpus in the build tree; the committed seeds stay untouched.
    work="$BUILD_DIR/fuzz-corpus/$name"
    mkdir -p "$work"
    echo "[fuzz] $name for ${SECONDS_PER_TARGET}s"
    "$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-" "$work" "$seeds" </dev/null
done
if [ "$found" -eq 0 ]; then
    echo "[fuzz] no fuzz targets in $BUILD_DIR" >&2
    exit 1
fi
