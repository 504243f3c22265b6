#!/usr/bin/env bash
# Builds the Debian package from a build directory (default build/) and
# installs it with apt on a fresh, minimal Debian of this machine's release
# (made by mmdebstrap, from Debian's package registry): apt must find
# everything it needs, both programs must start there, and both as installed
# must carry Debian's hardening (hardening-check, from devscripts: PIE, the
# stack protector, FORTIFY_SOURCE, full RELRO and BIND_NOW). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
deb=$(ls -t "$build"/vistorg_*.deb | head -1)
. /etc/os-release
# The fresh system gets this machine's package sources (its mirror, its
# updates and security suites), or Debian's own when there is no such file.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -s "$sources" ] || sources=http://deb.debian.org/debian
# The hooks run in the fresh system: the package, as a sysop installs it,
# then what a sysop would try first.
if ! mmdebstrap --variant=apt --mode=root \
    --customize-hook="cp '$deb' \"\$1/tmp/vistorg.deb\"" \
    --customize-hook='chroot "$1" apt-get install -y /tmp/vistorg.deb' \
    --customize-hook='chroot "$1" vistorg --version' \
    --customize-hook='chroot "$1" sysx --version' \
    --customize-hook='chroot "$1" sysx init /tmp/bbs --nodes 2' \
    --customize-hook='for f in README.md copyright changelog.gz examples/sysx-serve.service; do test -f "$1/usr/share/doc/vistorg/$f" || exit 1; done' \
    --customize-hook='test -f "$1/usr/share/man/man1/vistorg.1.gz" && test -f "$1/usr/share/man/man1/sysx.1.gz"' \
    --customize-hook='hardening-check --nocfprotection "$1/usr/bin/vistorg" "$1/usr/bin/sysx"' \
    "$VERSION_CODENAME" /dev/null "$sources" </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  echo "check-deb: $deb does not install and run on a fresh $PRETTY_NAME" >&2
  exit 1
fi
grep -E '^(vistorg|sysx) [0-9]' "$log"
grep -E '^(/.*/usr/bin/(vistorg|sysx):| [A-Z].*: yes)' "$log"
echo "check-deb: $(basename "$deb") installs with apt and runs on a fresh $PRETTY_NAME"
