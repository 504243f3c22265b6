#!/usr/bin/env bash
# Runs every benchmark against the build in BUILD_DIR (default build), each
# printing its figures against their goals. `bench.sh smoke` runs each one
# briefly, as CI does: that they run and end is checked, their figures are
# not (speed goals are for a quiet machine, not a shared CI runner). The
# setups that bench_first_byte measures serve against come from
# `scripts/install-deps.sh bench`; a missing one is left out, said so.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
if [ "${1:-}" = smoke ]; then
  "$build/bench_line_input" 0.2 115200
  "$build/bench_idle_nodes" 8 1
  "$build/bench_many_senders" 4
  "$build/bench_line_throughput" 0.5
  "$build/bench_idle_cpu"
  "$build/bench_ssh_bulletin" 1
  "$build/bench_first_byte" 1
  "$build/bench_ssh_many_callers" 5
  "$build/bench_web_callers" 5
  "$build/bench_web_echo" 20
  "$build/bench_web_flood" 1 200
  "$build/bench_front_door_flood" 20 10
  "$build/bench_board_hub" 10
else
  "$build/bench_line_input"
  "$build/bench_idle_nodes"
  "$build/bench_many_senders"
  "$build/bench_line_throughput"
  "$build/bench_idle_cpu"
  "$build/bench_ssh_bulletin"
  "$build/bench_first_byte"
  "$build/bench_ssh_many_callers"
  "$build/bench_web_callers"
  "$build/bench_web_echo"
  "$build/bench_web_flood"
  "$build/bench_board_hub"
  "$build/bench_front_door_flood"
fi
