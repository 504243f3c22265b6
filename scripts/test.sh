#!/usr/bin/env bash
# Builds everything and runs every test. Installs what a fresh Debian machine
# is missing when run as root. BUILD_DIR chooses another build directory;
# there, VISTORG_SANITIZE=1 makes a sanitizer build and CXX another compiler
# (CXX=clang++ BUILD_DIR=build-clang).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${BUILD_DIR:-build}"
extra=()
if [ "${VISTORG_SANITIZE:-0}" = 1 ]; then extra+=(-DVISTORG_SANITIZE=ON -DVISTORG_BENCH=OFF); fi
if [ -n "${CXX:-}" ]; then extra+=(-DCMAKE_CXX_COMPILER="$CXX"); fi
# The demo script configures a new build directory with the same options.
cmake -S . -B "$build" -DVISTORG_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
