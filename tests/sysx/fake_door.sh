#!/usr/bin/env bash
# A stand-in door for sysx serve's tests. It tells the caller what a door
# would see (node, line and its options, drop file, working directory,
# environment), waits for one key and changes the drop file the way the
# real door does:
#   c      the sysop chatted (sysopChatted := 1)
#   other  nothing changed
#   hang-up before a key: carrierDropped := 1
# SIGTERM (the board closing) ends it at once with a message to the caller.
node="$1"
fd="" com=""
for n in 1 2 3 4 5 6 7 8; do
  var="VISTORG_COM$n"
  val="${!var:-}"
  case "$val" in
    fd:*,*) # fd:N and its options, in any order
      num="${val#fd:}"; num="${num%%,*}"; options="${val#fd:"$num"}"
      case "$options," in *,telnet,*) fd="$num"; com="$n" ;; esac ;;
  esac
done
drop="${SYSTEM}NODE$node/SXDOOR.$node"

counted() {  # counted string at offset $2 of file $1
  local len
  len=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  dd if="$1" bs=1 skip=$(($2 + 1)) count="$len" 2>/dev/null
}
number() {  # little-endian 32-bit number at offset $2
  od -An -td4 -j "$2" -N4 "$1" | tr -d ' '
}
poke() {  # one byte $3 at offset $2
  printf "\\$(printf '%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
say() { printf '%s\r\n' "$*" >&"$fd"; }

if [ -z "$fd" ]; then echo "fake door: no VISTORG_COMn=fd:N,telnet" >&2; exit 3; fi
trap 'say "FAKE DOOR closing on SIGTERM"; exit 0' TERM

if [ -t 0 ] || [ -t 1 ]; then tty=yes; else tty=no; fi
calls=$(( $(stat -c %s ../DATA/LASTCALL.DAT 2>/dev/null || echo 0) / 170 ))
say "FAKE DOOR node=$node com=$com args=$# system=$SYSTEM cwd=$(pwd) tty=$tty options=$options"
say "CALLER name=[$(counted "$drop" 0)] term=[$(counted "$drop" 761)] seconds=$(number "$drop" 368) baud=$(number "$drop" 1114) local=$(od -An -tu1 -j 765 -N1 "$drop" | tr -d ' ')"
say "LOG calls=$calls"
say "CONSOLE [${VISTORG_CONSOLE:-}]"
say "Press a key"
while :; do
  IFS= read -r -s -n1 -t 1 -u "$fd" key
  rc=$?
  if [ $rc -eq 0 ]; then break; fi
  if [ $rc -le 128 ]; then poke "$drop" 740 1; exit 0; fi
done
if [ "$key" = c ]; then poke "$drop" 737 1; fi
say "FAKE DOOR done key=[$key]"
exit "${FAKE_DOOR_EXIT:-0}"
