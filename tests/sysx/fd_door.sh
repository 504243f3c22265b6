#!/usr/bin/env bash
# A stand-in door that tells the caller which descriptors it was given
# (" N=target" for each, the script's own 255 left out), says something on
# standard error and ends.
printf 'FDS' >&3
find /proc/$$/fd -mindepth 1 -not -name 255 -printf ' %f=%l' >&3
printf '\r\nDONE\r\n' >&3
echo "fd door: hello on standard error" >&2
