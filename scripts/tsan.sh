#!/usr/bin/env bash
# Builds the core and the unit tests with ThreadSanitizer in build-tsan and runs the tests of the
# pieces that work on several threads, a few groups at once. Any race report fails the run.
#
#   scripts/tsan.sh [gtest filter]     (one group with this filter instead of the default ones)
#
# VELMARA_TSAN_JOBS      groups run at once (default: the number of processors)
# VELMARA_TSAN_BUILD_DIR build folder (default build-tsan)
set -uo pipefail
cd "$(dirname "$0")/.."

build_dir=${VELMARA_TSAN_BUILD_DIR:-build-tsan}
processors=$(nproc 2>/dev/null || echo 2)
jobs=${VELMARA_TSAN_JOBS:-$processors}

# The scheme's requests on the blocking pool; grants written from many threads; the sign-in poller, its cancel
# and a status published while the status command settles "unknown"; the control server's
# lifecycle, its many clients and its reply map; the update check's busy flag; the single-instance
# listener; the task runtime behind the file commands and dialogs; the debounced and cross-thread
# window saves; the calls a task may make on windows and the application.
groups=(
    'ThreadedSite.*'
    'Grants.*:GrantsFile.*'
    'SignIn.*:SignInPolling.*:SignOut.*:AccountCancel.*:AccountStatusCommand.*:AccountPublish.*'
    'ControlHandoverTest.*'
    'ControlHttpTest.*:ControlWireTest.*:ControlListener.*:ControlDeadlineTimer.*'
    'ControlTest.*:ControlSessionHelpers.*'
    'CheckTest.*:UpdateSettings.*'
    'SingleInstanceTest.*'
    'FileCommands.*:FileDialogs.*'
    'LaunchTest.*:MainWindowSaver.*:MainWindowStateSaved.*:WindowStateTest.*'
    'ThreadPool.*:MainThreadRule.AnyThreadCallsWorkFromATask'
)
if [ $# -gt 0 ]; then
    groups=("$1")
fi

start=$(date +%s)
echo "=== ThreadSanitizer build ($build_dir)"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARA_CORE_ONLY=ON -DVELMARA_TSAN=ON \
    -DVELMARA_WERROR=ON >"$build_dir/tsan-configure.log" 2>&1 || {
    cat "$build_dir/tsan-configure.log"
    echo "tsan: configure failed"
    exit 1
}
cmake --build "$build_dir" --target unit_tests -- -j "$processors" >"$build_dir/tsan-build.log" 2>&1 || {
    grep -E 'error|FAILED' "$build_dir/tsan-build.log" | head -n 40
    echo "tsan: build failed (log: $build_dir/tsan-build.log)"
    exit 1
}
built=$(date +%s)
echo "built in $((built - start)) s"

# Every race is reported and the tests go on, so that one run lists them all; a process that
# reported any ends with status 66.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

results="$build_dir/tsan-results"
rm -rf "$results"
mkdir -p "$results"

run_group() {
    local index=$1
    local filter=$2
    "$build_dir/tests/unit_tests" --gtest_filter="$filter" >"$results/group-$index.log" 2>&1
    echo $? >"$results/group-$index.status"
}

echo "=== ${#groups[@]} groups of unit tests under ThreadSanitizer, $jobs at once"
running=0
for index in "${!groups[@]}"; do
    run_group "$index" "${groups[$index]}" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
finished=$(date +%s)

failed=0
races=0
for index in "${!groups[@]}"; do
    log="$results/group-$index.log"
    status=$(cat "$results/group-$index.status" 2>/dev/null || echo 1)
    found=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
    races=$((races + found))
    passed=$(grep -o '^\[  PASSED  \] [0-9]* test' "$log" | grep -o '[0-9]*' || true)
    if [ "$status" = 0 ] && [ "$found" = 0 ]; then
        printf '  ok      %s tests  %s\n' "${passed:-0}" "${groups[$index]}"
        continue
    fi
    failed=$((failed + 1))
    printf '  FAILED  status %s, %s report(s)  %s  (%s)\n' "$status" "$found" "${groups[$index]}" "$log"
    grep -E '^\[  FAILED  \]' "$log" | sort -u | sed 's/^/    /'
    # Each report: its kind, then the first frames of both accesses and the summary line.
    grep -E -A 14 '^WARNING: ThreadSanitizer' "$log" | grep -E 'WARNING|#[0-3] |SUMMARY' | sed 's/^/    /' | head -n 80
done

echo "tests ran in $((finished - built)) s (total $((finished - start)) s)"
if [ "$failed" -gt 0 ]; then
    echo "tsan: $failed group(s) failed, $races race report(s)"
    exit 1
fi
echo "tsan: no races reported"
