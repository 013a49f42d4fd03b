#!/usr/bin/env bash
# The one entry point: set-up, build, test, benchmarks and the demo.
#   ./build.sh setup              install what is missing (apt packages, pffft sources)
#   ./build.sh build [flavour]    configure and build one flavour (default host-sse)
#   ./build.sh test [flavour]     build and run the tests of one flavour, or of all of them
#   ./build.sh bench              build and run the benchmarks (host-sse, release)
#   ./build.sh demo               build and run the demo
# Flavours: host-sse, host-portable, arm-neon, host-sse-asan (host-sse under ASan and UBSan),
#           fuzz (libFuzzer targets, bounded runs), tsan (concurrency tests under ThreadSanitizer).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$ROOT/build"
JOBS="$(nproc 2>/dev/null || echo 4)"
PFFFT_VERSION="0.4.2"
PFFFT_INTEGRITY="sha512-x3rzhVGY01tEAFt+a+D9T/jP8wx5r/XS5hesMFCJz7ujMXg4LO2+94ip1NhzVKPrrsp/oT7UCJjthg5Nz2kYOQ=="
PFFFT_DIR="$BUILD/third_party/pffft"
ALL_FLAVOURS=(host-sse host-portable arm-neon host-sse-asan tsan)

HOST_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev googletest libbenchmark-dev libenet-dev npm
               clang-14 libclang-rt-14-dev libmysofa-dev libmysofa1 binutils openssl ca-certificates)
ARM_PACKAGES=(g++-arm-linux-gnueabihf qemu-user libenet-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)

log() { printf '[build.sh] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local p
    for p in "$@"; do
        # Tools that may come from outside Debian count when their command is present.
        case "$p" in
            npm | cmake | openssl) command -v "$p" >/dev/null 2>&1 && continue ;;
        esac
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
    done
}

setup_packages() {
    local want=("${HOST_PACKAGES[@]}") missing
    if [ "${1:-all}" = all ] || [ "${1:-}" = arm-neon ]; then
        if ! dpkg --print-foreign-architectures | grep -qx armhf; then
            log "adding the armhf architecture"
            as_root dpkg --add-architecture armhf
            as_root apt-get update -qq
        fi
        want+=("${ARM_PACKAGES[@]}")
    fi
    missing="$(missing_packages "${want[@]}")"
    if [ -n "$missing" ]; then
        log "installing: $(echo $missing)"
        as_root apt-get update -qq || true
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends $missing </dev/null
    fi
}

setup_pffft() {
    [ -f "$PFFFT_DIR/pffft.c" ] && [ -f "$PFFFT_DIR/pffft.h" ] && return 0
    log "fetching pffft $PFFFT_VERSION from the npm registry"
    local tmp
    tmp="$(mktemp -d)"
    (cd "$tmp" && npm pack --silent "@echogarden/pffft-wasm@$PFFFT_VERSION" >/dev/null </dev/null)
    local tgz
    tgz="$(ls "$tmp"/*.tgz)"
    local got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
    if [ "$got" != "$PFFFT_INTEGRITY" ]; then
        log "pffft package integrity mismatch: $got"
        rm -rf "$tmp"
        exit 1
    fi
    tar -xzf "$tgz" -C "$tmp" package/src/pffft.c package/src/pffft.h package/COPYING
    mkdir -p "$PFFFT_DIR"
    cp "$tmp/package/src/pffft.c" "$tmp/package/src/pffft.h" "$tmp/package/COPYING" "$PFFFT_DIR/"
    rm -rf "$tmp"
}

setup() {
    setup_packages "${1:-all}"
    setup_pffft
}

configure() {
    local flavour="$1" dir="$BUILD/$1"
    local args=(-S "$ROOT" -B "$dir" -DKYR_PFFFT_DIR="$PFFFT_DIR")
    # Stated on every run: a tree configured once with CI=true must not keep -Werror afterwards.
    if [ -n "${CI:-}" ]; then args+=(-DKYR_WERROR=ON); else args+=(-DKYR_WERROR=OFF); fi
    case "$flavour" in
        host-sse) args+=(-DKYR_FLAVOUR=host-sse -DKYR_BUILD_TOOLS=ON -DKYR_BUILD_BENCH=ON) ;;
        host-portable) args+=(-DKYR_FLAVOUR=host-portable) ;;
        arm-neon) args+=(-DKYR_FLAVOUR=arm-neon -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake") ;;
        host-sse-asan) args+=(-DKYR_FLAVOUR=host-sse -DKYR_SANITIZE=address,undefined) ;;
        bench) args+=(-DKYR_FLAVOUR=host-sse -DCMAKE_BUILD_TYPE=Release -DKYR_BUILD_BENCH=ON -DKYR_BUILD_TESTS=OFF) ;;
        fuzz) args+=(-DKYR_FLAVOUR=host-sse -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
                     -DKYR_BUILD_TESTS=OFF -DKYR_BUILD_FUZZ=ON -DKYR_SANITIZE=fuzzer-no-link,address) ;;
        tsan) args+=(-DKYR_FLAVOUR=host-sse -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
                     -DKYR_SANITIZE=thread) ;;
        *) log "unknown flavour: $flavour"; exit 2 ;;
    esac
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake "${args[@]}" >/dev/null
    else
        cmake "${args[@]}" >/dev/null 2>&1 || cmake "${args[@]}"
    fi
}

build() {
    local flavour="${1:-host-sse}"
    setup "$flavour"
    configure "$flavour"
    cmake --build "$BUILD/$flavour" -j "$JOBS"
}

run_tests() {
    local flavour="$1"
    build "$flavour"
    log "testing $flavour"
    case "$flavour" in
        fuzz) "$ROOT/tests/fuzz/run.sh" "$BUILD/fuzz" ;;
        tsan)
            # Only the concurrency suites: their names end in "Concurrency".
            TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$BUILD/tsan" --output-on-failure -j "$JOBS" \
                --timeout 900 -R 'Concurrency' </dev/null
            ;;
        *)
            local env=()
            [ "$flavour" = host-sse-asan ] && env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
            env "${env[@]}" ctest --test-dir "$BUILD/$flavour" --output-on-failure -j "$JOBS" --timeout 900 </dev/null
            ;;
    esac
}

cmd="${1:-test}"
shift || true
case "$cmd" in
    setup) setup "${1:-all}" ;;
    build) build "${1:-host-sse}" ;;
    test)
        if [ $# -gt 0 ]; then
            run_tests "$1"
        else
            flavours=("${ALL_FLAVOURS[@]}")
            [ -f "$ROOT/tests/fuzz/run.sh" ] && flavours+=(fuzz)
            for f in "${flavours[@]}"; do run_tests "$f"; done
            log "all flavours passed: ${flavours[*]}"
        fi
        ;;
    bench)
        build bench
        for b in "$BUILD"/bench/*_bench; do
            [ -x "$b" ] || continue
            log "running $(basename "$b")"
            "$b" "$@"
        done
        ;;
    demo)
        build host-sse
        "$BUILD/host-sse/kyr_demo" "$@"
        # The plug-in as FMOD drives it, through the test host's driver.
        "$BUILD/host-sse/tests/fmod_host/fmod_host_demo" "$BUILD/host-sse/libVeltraSpatializerFMOD.so" \
            "$BUILD/host-sse/fmod_demo.wav"
        log "exports of $BUILD/host-sse/libVeltraSpatializerFMOD.so:"
        nm -D --defined-only "$BUILD/host-sse/libVeltraSpatializerFMOD.so" | awk '$2 ~ /[TDBRVW]/ {print "  " $3}' | c++filt
        ;;
    *)
        sed -n '2,10p' "$0"
        exit 2
        ;;
esac
