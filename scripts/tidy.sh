#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source file under src/, in parallel, with
# the compile commands of the test build; fails on any warning. Checks the layering first: start-up
# (src/main/) sits on top, so nothing else under src/ includes it. Usage: scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

if grep -rn --include='*.cpp' --include='*.hpp' '#include "main/' src | grep -v '^src/main/'; then
    echo "the files above include src/main/, which only start-up may" >&2
    exit 1
fi

build_dir=${1:-build-test}
if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "no $build_dir/compile_commands.json: build the tests first (scripts/setup.sh --tests)" >&2
    exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
jobs=$(nproc 2>/dev/null || echo 2)

# The files the build compiles, so each is checked with its own flags.
python3 - "$build_dir/compile_commands.json" "$PWD/src/" <<'PY' | xargs -0 -r -P "$jobs" -n 1 bash -c \
    'set -o pipefail; "$0" -p "$1" --quiet "$2" 2>&1 | { grep -v "^[0-9]* warnings\? generated\.$" || true; }' \
    "$tidy" "$build_dir"
import json, os, sys
entries = json.load(open(sys.argv[1]))
files = sorted({os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries})
sys.stdout.write("".join(f + "\0" for f in files if f.startswith(sys.argv[2])))
PY
