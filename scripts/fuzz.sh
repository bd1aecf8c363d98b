#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs each one for a bounded time from its seed corpus. Exits non-zero when any
# target finds a crash, a leak, a time-out, an out-of-memory or a broken check.
#
#   scripts/fuzz.sh [target…]          (names as in fuzz/<name>_fuzz.cpp; all when none given)
#
# VELMARA_FUZZ_TIME      seconds per target (default 30)
# VELMARA_FUZZ_TIMEOUT   seconds one input may take (default 10)
# VELMARA_FUZZ_RSS_MB    memory limit of a target in MiB (default 2048)
# VELMARA_FUZZ_JOBS      targets run at once (default: the number of processors)
# VELMARA_FUZZ_BUILD_DIR build folder (default build-fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."

time_per_target=${VELMARA_FUZZ_TIME:-30}
input_timeout=${VELMARA_FUZZ_TIMEOUT:-10}
rss_limit=${VELMARA_FUZZ_RSS_MB:-2048}
build_dir=${VELMARA_FUZZ_BUILD_DIR:-build-fuzz}
processors=$(nproc 2>/dev/null || echo 2)
jobs=${VELMARA_FUZZ_JOBS:-$processors}

start=$(date +%s)
echo "=== fuzz build ($build_dir)"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVELMARA_CORE_ONLY=ON -DVELMARA_TESTS=OFF -DVELMARA_FUZZ=ON \
    >"$build_dir/fuzz-configure.log" 2>&1 || {
    cat "$build_dir/fuzz-configure.log"
    echo "fuzz: configure failed"
    exit 1
}
cmake --build "$build_dir" --target fuzz_targets -- -j "$processors" >"$build_dir/fuzz-build.log" 2>&1 || {
    grep -E 'error|FAILED' "$build_dir/fuzz-build.log" | head -n 40
    echo "fuzz: build failed (log: $build_dir/fuzz-build.log)"
    exit 1
}
built=$(date +%s)
echo "built in $((built - start)) s"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" _fuzz.cpp)
        targets+=("$name")
    done
fi

# Sanitizer reports end the target at once; leaks are looked for at the end of each run.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

results="$build_dir/fuzz-results"
rm -rf "$results"
mkdir -p "$results"

# One target: the working corpus starts from the seeds (and keeps what earlier runs found), findings
# go to artifacts/<name>/, the log to fuzz-results/<name>.log and the exit status beside it.
run_target() {
    local name=$1
    local binary="$build_dir/fuzz/${name}_fuzz"
    local corpus="$build_dir/corpus/$name"
    local artifacts="$build_dir/artifacts/$name/"
    mkdir -p "$corpus" "$artifacts"
    if [ ! -x "$binary" ]; then
        echo "no fuzz target $name" >"$results/$name.log"
        echo 1 >"$results/$name.status"
        return
    fi
    local seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    "$binary" "$corpus" "${seeds[@]}" -dict=fuzz/velmara.dict -max_total_time="$time_per_target" \
        -timeout="$input_timeout" -rss_limit_mb="$rss_limit" -malloc_limit_mb="$rss_limit" \
        -artifact_prefix="$artifacts" -print_final_stats=1 >"$results/$name.log" 2>&1
    echo $? >"$results/$name.status"
}

echo "=== fuzzing ${#targets[@]} targets, $time_per_target s each, $jobs at once"
running=0
for name in "${targets[@]}"; do
    run_target "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

failed=()
for name in "${targets[@]}"; do
    status=$(cat "$results/$name.status" 2>/dev/null || echo 1)
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$results/$name.log" | grep -o '[0-9]*$' || true)
    if [ "$status" = 0 ]; then
        printf '  %-20s ok (%s runs)\n' "$name" "${runs:-?}"
    else
        printf '  %-20s FAILED (status %s)\n' "$name" "$status"
        failed+=("$name")
    fi
done
for name in "${failed[@]}"; do
    echo "=== $name: $results/$name.log"
    grep -E -A 30 'ERROR: |fuzz check failed|runtime error|Test unit written' "$results/$name.log" | head -n 60
done

finished=$(date +%s)
echo "fuzzing took $((finished - built)) s (total $((finished - start)) s)"
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]}"
    exit 1
fi
echo "fuzz: no findings"
