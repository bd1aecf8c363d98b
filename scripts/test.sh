#!/usr/bin/env bash
# Sets everything up and runs every test: the unit tests (headless backend), the platform tests and
# the end-to-end tests in WebKitGTK under a virtual display, the bridge script under node, and the
# unit tests again built with AddressSanitizer and UndefinedBehaviorSanitizer and ThreadSanitizer, the
# fuzz targets, and clang-tidy over the sources.
set -uo pipefail
cd "$(dirname "$0")/.."

# The test build talks to a fake website on loopback; release builds keep the real address. The port
# lies below the range the kernel hands out for outgoing connections, so none of those can hold it.
export VELMARA_E2E_WEBSITE_PORT=27990
# It also trusts the authority of a local update feed, whose certificate the update test makes.
VELMARA_CMAKE_ARGS="-DVELMARA_WEBSITE_BASE=http://127.0.0.1:$VELMARA_E2E_WEBSITE_PORT \
-DVELMARA_TEST_CA_FILE=$PWD/build-test/test-ca.pem" \
    scripts/setup.sh --tests --build-dir build-test || exit 1

passed=0
failed=0
failures=()
suite() {
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        failures+=("$name")
    fi
}

jobs=$(nproc 2>/dev/null || echo 2)
export VELMARA_BIN="$PWD/build-test/velmara-desktop"

# One session bus and one virtual display for everything that needs a window.
in_display() {
    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
}

suite "unit and platform tests (ctest)" \
    in_display ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300
suite "bridge script (node)" node --test tests/js/
suite "end to end (WebKitGTK)" in_display node --test --test-concurrency=1 tests/e2e/

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARA_CORE_ONLY=ON -DVELMARA_SANITIZE=ON \
    -DVELMARA_WERROR=ON >/dev/null && cmake --build build-asan >/dev/null || { failed=$((failed + 1)); failures+=("sanitizer build"); }
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
suite "unit tests with ASan and UBSan" ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
suite "threaded tests with ThreadSanitizer" scripts/tsan.sh
suite "fuzzing (libFuzzer, 30 s a target)" scripts/fuzz.sh
suite "static checks (clang-tidy)" scripts/tidy.sh build-test

if [ ${#failures[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failures[@]}"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" = 0 ]
