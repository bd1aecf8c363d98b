#!/usr/bin/env bash
# Sets everything up, builds the benchmarks (release build in build-bench) and runs each one in
# WebKitGTK on a virtual display, then prints their figures and ratios against the goals. The
# benchmarks measure and print only; a goal that is missed does not fail this script, a benchmark
# that cannot measure does.
set -uo pipefail
cd "$(dirname "$0")/.."

VELMARA_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DVELMARA_BENCH=ON -DVELMARA_TESTS=OFF" \
    scripts/setup.sh --tests --build-dir build-bench || exit 1

results=build-bench/bench-results
rm -rf "$results"
mkdir -p "$results"

benchmarks=(scheme_bench files_bench startup_bench control_bench)
failed=()
for name in "${benchmarks[@]}"; do
    echo "=== $name"
    # Each one stops by itself well before this limit; the limit only keeps a hung one from
    # holding the run.
    if timeout 600 dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
        "build-bench/bench/$name" >"$results/$name.log" 2>"$results/$name.err"; then
        grep -v -E '^(FIGURE|RATIO) ' "$results/$name.log"
    else
        failed+=("$name")
        cat "$results/$name.log"
        echo "--- $name failed; its error output is in $results/$name.err"
    fi
done

echo
echo "=== figures (medians of the runs)"
logs=()
for name in "${benchmarks[@]}"; do logs+=("$results/$name.log"); done
cat "${logs[@]}" | awk '$1 == "FIGURE" { printf "%-8s %-32s %12.1f %s\n", $2, $3, $4, $5 }'
echo
echo "=== ratios against the goals"
cat "${logs[@]}" | awk '$1 == "RATIO" {
    goal = ($5 == "at_most" ? "<= " : ">= ") $6
    printf "%-8s %-32s %8s   goal %-7s %s\n", $2, $3, $4, goal, $7
}'

if [ ${#failed[@]} -gt 0 ]; then
    printf 'could not measure: %s\n' "${failed[*]}"
    exit 1
fi
