#!/usr/bin/env bash
# One whole remote session of the built door under valgrind's memcheck: a
# BBS tree from sysx init, sysx serve on a loopback port running the door
# through valgrind, and a caller (bash's /dev/tcp) who gives a name, reads
# the bulletin and presses Enter. Fails on any memcheck error or leak
# (definite or indirect) and on a door that does not end with exit code 0.
# Takes a few seconds (the door runs many times slower); CI runs it.
#   bash scripts/valgrind.sh
# BUILD_DIR (default build) is built first; KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
bash scripts/install-deps.sh valgrind
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-8}" --target vistorg sysx >/dev/null

work="$(mktemp -d)"
serve=""
cleanup() {
  if [ -n "$serve" ]; then kill "$serve" 2>/dev/null || true; wait "$serve" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "valgrind.sh: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Node 1 is the sysop's local login; serve gives the caller node 2.
"$build/sysx" init "$work/bbs" --nodes 2 >/dev/null
door="$(cd "$build" && pwd)/vistorg"
{
  echo '#!/bin/sh'
  echo "exec valgrind --tool=memcheck --error-exitcode=97 --leak-check=full \\"
  echo "  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \\"
  echo "  --log-file='$work/memcheck.log' '$door' \"\$@\""
} >"$work/door.sh"
chmod +x "$work/door.sh"

"$build/sysx" serve "$work/bbs" --listen 127.0.0.1:0 --door "$work/door.sh" >"$work/serve.log" 2>&1 &
serve=$!
# Waits up to $2 seconds for $1 to appear in file $3.
wait_for() {
  for ((i = 0; i < $2 * 10; i++)); do
    grep -aq "$1" "$3" 2>/dev/null && return 0
    kill -0 "$serve" 2>/dev/null || break
    sleep 0.1
  done
  echo "valgrind.sh: no \"$1\" within $2 s; $3:" >&2
  tr -c '[:print:]\n' '.' <"$3" | tail -20 >&2
  exit 1
}
wait_for "serving" 20 "$work/serve.log"
port="$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/serve.log")"

exec 3<>"/dev/tcp/127.0.0.1/$port"
cat <&3 >"$work/caller.txt" &
wait_for "What is your name?" 20 "$work/caller.txt"
printf 'Valgrind Caller\r\n' >&3
wait_for "Space to Resume" 300 "$work/caller.txt"
printf '\r' >&3
wait_for "Thanks for calling" 300 "$work/caller.txt"
wait_for "\"Valgrind Caller\"" 60 "$work/serve.log"
exec 3>&-

status=0
grep "Valgrind Caller" "$work/serve.log" | sed 's/^/serve: /'
grep -q "door exit 0" "$work/serve.log" || { echo "valgrind.sh: the door did not end with exit 0" >&2; status=1; }
sed -n '/HEAP SUMMARY/,$p' "$work/memcheck.log" | sed 's/^==[0-9]*== //'
grep -q "ERROR SUMMARY: 0 errors" "$work/memcheck.log" || {
  echo "valgrind.sh: memcheck found errors (the whole report: KEEP=1 bash scripts/valgrind.sh)" >&2
  status=1
}
if [ $status -eq 0 ]; then echo "valgrind.sh: a whole remote session, memcheck clean"; fi
exit $status
