#!/usr/bin/env bash
# Runs the door for a local caller on the bundled demo BBS, in this terminal.
# Builds what is needed first and makes the demo tree (demo-bbs/) if missing.
# VISTORG_BUILD_DIR and VISTORG_DEMO_DIR choose other places for the two.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
build="${VISTORG_BUILD_DIR:-$top/build}"
demo="${VISTORG_DEMO_DIR:-$top/demo-bbs}"
bash scripts/install-deps.sh
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vistorg sysx >/dev/null
if [ ! -e "$demo/CONFIG.1" ]; then
  mkdir -p "$(dirname "$demo")"
  "$build/sysx" init "$demo" >/dev/null
fi
cd "$demo/DOORS"
SYSTEM="$demo/" exec "$build/vistorg" 1
