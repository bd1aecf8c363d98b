#!/usr/bin/env bash
# Installs what the build needs (Debian 12 packages, the npm packages of the tests) and builds the
# shell. Run as root or through sudo. Usage: scripts/setup.sh [--tests] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
build_dir=build
while [ $# -gt 0 ]; do
    case "$1" in
        --tests) with_tests=1 ;;
        --build-dir) build_dir=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

build_packages=(cmake ninja-build g++ pkg-config libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev
    libcurl4-openssl-dev nlohmann-json3-dev libmicrohttpd-dev libsodium-dev libicu-dev libbrotli-dev brotli)
# cpp-httplib (with asio) serves the unit tests' fake websites.
test_packages=(libgtest-dev libgmock-dev libcpp-httplib-dev libasio-dev xvfb xauth dbus dbus-x11 gnome-keyring
    minisign xdotool imagemagick desktop-file-utils clang libclang-rt-14-dev nodejs npm openbox wmctrl x11-utils
    openssl clang-tidy python3)
# bubblewrap and xdg-dbus-proxy: the sandbox of the web processes. libcurl4 and libmicrohttpd12 are
# opened when first needed, so the program's own list of libraries does not name them.
run_packages=(xvfb xauth dbus dbus-x11 bubblewrap xdg-dbus-proxy libcurl4 libmicrohttpd12)

wanted=("${build_packages[@]}" "${run_packages[@]}")
if [ "$with_tests" = 1 ]; then
    wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
    # node and npm may come from outside Debian's archive on a developer machine.
    if [ "$package" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$package" = npm ] && command -v npm >/dev/null; then continue; fi
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$with_tests" = 1 ] && [ ! -d node_modules ]; then
    npm ci --no-audit --no-fund
fi

build_type=Release
extra=()
if [ "$with_tests" = 1 ]; then
    build_type=Debug
    extra+=(-DVELMARA_WERROR=ON)
else
    extra+=(-DVELMARA_TESTS=OFF)
fi
# Extra configure options, e.g. the test build's loopback website base.
read -r -a more <<<"${VELMARA_CMAKE_ARGS:-}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${extra[@]}" "${more[@]}" >/dev/null
cmake --build "$build_dir"
