#!/usr/bin/env bash
# A light stand-in door for tests with many callers at once: on any line
# (fd:N with whatever options) it says its node and "Space to Resume",
# waits for one key and ends.
node="$1" fd=""
for n in 1 2 3 4 5 6 7 8; do
  var="VISTORG_COM$n"
  val="${!var:-}"
  case "$val" in fd:*) fd="${val#fd:}"; fd="${fd%%,*}" ;; esac
done
if [ -z "$fd" ]; then echo "line door: no VISTORG_COMn=fd:N" >&2; exit 3; fi
trap 'exit 0' TERM
printf 'LINE DOOR node %s\r\nSpace to Resume' "$node" >&"$fd"
IFS= read -r -n 1 -u "$fd" _ || true
