#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing and we may install (root). Quiet when all are present.
# With the argument "ci", also what CI needs beyond that: clang, the second
# compiler every change is built with; systemd's unit check; what
# packaging/check-deb.sh builds and tries the Debian package with; and what
# "fuzz" installs. "fuzz": clang with the libFuzzer runtime, for
# scripts/fuzz.sh; "valgrind": valgrind, for scripts/valgrind.sh.
set -euo pipefail
packages=(cmake make g++ pkg-config libgtest-dev libncurses-dev libssh-dev tmux telnet openssh-client rsh-redone-client man-db)
if [ "${1:-}" = ci ]; then packages+=(systemd dpkg-dev file mmdebstrap); fi
case "${1:-}" in ci | fuzz) packages+=(clang libclang-rt-dev) ;; valgrind) packages+=(valgrind) ;; esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
