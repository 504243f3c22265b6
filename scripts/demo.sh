#!/usr/bin/env bash
# Runs the door for a local caller on the bundled demo BBS, in this terminal.
# Builds what is needed first (saying so: the first build takes a while),
# then starts every run from a fresh demo tree (demo-bbs/): the caller's time,
# flags and capture as sysx init makes them, whatever the last run left.
# VISTORG_BUILD_DIR and VISTORG_DEMO_DIR choose other places for the two;
# VISTORG_DEMO_BUILT=1 runs the programs already built there, installing and
# building nothing (as its test does, while other tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
build="${VISTORG_BUILD_DIR:-$top/build}"
demo="${VISTORG_DEMO_DIR:-$top/demo-bbs}"
say() { printf 'demo: %s\n' "$*"; }
# Runs a step quietly; when it fails, what it said is shown.
quietly() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    say "failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}
if [ "${VISTORG_DEMO_BUILT:-0}" != 1 ]; then
  say "checking the Debian packages the build needs"
  # What the door and sysx need to build and run, not the test tools
  # (a browser among them) that the test command installs.
  bash scripts/install-deps.sh demo
  # Configured as the test command configures it, so that running either
  # after the other rebuilds nothing the first one built.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    say "configuring the build in $build"
    quietly cmake -S . -B "$build" -DVISTORG_WERROR=ON
  fi
  say "building vistorg and sysx in $build (the first time takes a minute or so)"
  quietly cmake --build "$build" -j"$(nproc)" --target vistorg sysx
fi
# The tree is made anew on every run; a directory that the demo did not make
# (a real BBS, say) is never written over.
mark="$demo/.vistorg-demo"
if [ -n "$(ls -A "$demo" 2>/dev/null)" ] && [ ! -e "$mark" ] && [ "$demo" != "$top/demo-bbs" ]; then
  say "$demo is not a tree the demo made; give VISTORG_DEMO_DIR a new or empty directory" >&2
  exit 1
fi
say "a fresh demo BBS in $demo; starting the door for node 1"
mkdir -p "$(dirname "$demo")"
quietly "$build/sysx" init --force "$demo"
touch "$mark"
rm -f "$demo"/CAPTURE/SXCAP*.CAP
cd "$demo/DOORS"
SYSTEM="$demo/" exec "$build/vistorg" 1
