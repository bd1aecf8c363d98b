#!/usr/bin/env bash
# Sets everything up and runs the shell on the bundled example app. Without a display it starts a
# virtual one, so the window can at least be seen in a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export VELMARA_DESKTOP_ROOT="$PWD/examples/app"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running under a virtual X server (xvfb-run)."
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/velmara-desktop "$@"
fi
exec build/velmara-desktop "$@"
