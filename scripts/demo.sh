#!/usr/bin/env bash
# Runs the door for a local caller on the bundled demo BBS, in this terminal.
# Builds what is needed first and makes the demo tree (demo-bbs/) if missing.
# VISTORG_BUILD_DIR and VISTORG_DEMO_DIR choose other places for the two;
# VISTORG_DEMO_BUILT=1 runs the programs already built there, installing and
# building nothing (as its test does, while other tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
build="${VISTORG_BUILD_DIR:-$top/build}"
demo="${VISTORG_DEMO_DIR:-$top/demo-bbs}"
if [ "${VISTORG_DEMO_BUILT:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  # Configured as the test command configures it, so that running either
  # after the other rebuilds nothing the first one built.
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DVISTORG_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vistorg sysx >/dev/null
fi
if [ ! -e "$demo/CONFIG.1" ]; then
  mkdir -p "$(dirname "$demo")"
  "$build/sysx" init "$demo" >/dev/null
fi
cd "$demo/DOORS"
SYSTEM="$demo/" exec "$build/vistorg" 1
