#!/usr/bin/env bash
# Runs the door for a local caller on the bundled demo BBS, in this terminal.
# Builds what is needed first and makes the demo tree (demo-bbs/) if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target vistorg sysx
if [ ! -e demo-bbs/CONFIG.1 ]; then
  build/sysx init demo-bbs
fi
top="$PWD"
cd demo-bbs/DOORS
SYSTEM="$top/demo-bbs/" exec "$top/build/vistorg" 1
