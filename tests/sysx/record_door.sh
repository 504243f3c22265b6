#!/usr/bin/env bash
# A stand-in door for sysx door's tests. It writes what it was given into
# $RECORD_DOOR_OUT (node, working directory, SYSTEM, its line settings, the
# console socket, what descriptor 3 is), takes $RECORD_DOOR_SPENT seconds off
# the caller's time in the node's drop file, as a door does at its end, and
# exits with $RECORD_DOOR_EXIT.
node="$1"
{
  echo "node=$node"
  echo "cwd=$(pwd)"
  echo "system=$SYSTEM"
  env | grep '^VISTORG_COM[1-8]=' | sort
  echo "console=${VISTORG_CONSOLE:-}"
  if [ -e /proc/$$/fd/3 ]; then echo "fd3=yes"; else echo "fd3=no"; fi
} > "${RECORD_DOOR_OUT:-/dev/null}"
drop="${SYSTEM}NODE$node/SXDOOR.$node"
if [ -n "${RECORD_DOOR_SPENT:-}" ]; then
  left=$(( $(od -An -td4 -j 368 -N4 "$drop" | tr -d ' ') - RECORD_DOOR_SPENT ))
  bytes=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((left & 255)) $((left >> 8 & 255)) $((left >> 16 & 255)) \
    $((left >> 24 & 255)))
  printf "$bytes" | dd of="$drop" bs=1 seek=368 conv=notrunc 2>/dev/null
fi
exit "${RECORD_DOOR_EXIT:-0}"
