#!/usr/bin/env bash
# Builds the Debian package from a build directory (default build/) and
# installs it with apt on a fresh, minimal Debian of this machine's release
# (made by mmdebstrap, from Debian's package registry): apt must find
# everything it needs, and both programs must start there, and both as
# installed must carry Debian's hardening (hardening-check, from devscripts:
# PIE, the stack protector, FORTIFY_SOURCE, full RELRO and BIND_NOW). Then
# the upgrade a sysop makes after pulling a newer commit: a build directory
# configured before that commit, packaged after it, must give a package of
# the newer commit's version, which apt unpacks over the first. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
log=$(mktemp)
later=$(mktemp -d)
cleanup() {
  rm -f "$log"
  git worktree remove --force "$later/src" >/dev/null 2>&1 || true
  rm -rf "$later"
}
trap cleanup EXIT
if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
deb=$(ls -t "$build"/vistorg_*.deb | head -1)
first=$(dpkg-deb -f "$deb" Version)

# The later commit, in a worktree of its own (no branch of this checkout
# moves), one second after this one so that its version sorts after it.
git worktree add --quiet --detach "$later/src" HEAD
# The web page's npm packages, as scripts/install-deps.sh put them here.
[ -d web/node_modules ] && ln -s "$PWD/web/node_modules" "$later/src/web/node_modules"
if ! cmake -S "$later/src" -B "$later/build" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
when=$(($(git log -1 --format=%ct) + 1))
GIT_COMMITTER_DATE="@$when +0000" git -C "$later/src" -c user.name=check-deb -c user.email=check-deb@localhost \
  commit --quiet --allow-empty -m "A later commit, for the upgrade"
if ! (cd "$later/build" && cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
newer=$(ls -t "$later/build"/vistorg_*.deb | head -1)
second=$(dpkg-deb -f "$newer" Version)
expected=$(cd "$later/src" && TZ=UTC git log -1 --format=%cd.g%h --abbrev=7 --date=format-local:%Y%m%d.%H%M%S)
if [ "${second#*+}" != "$expected" ]; then
  echo "check-deb: the package built after a new commit has version $second, not the commit's (+$expected)" >&2
  exit 1
fi
if ! dpkg --compare-versions "$second" gt "$first"; then
  echo "check-deb: $second does not sort after $first" >&2
  exit 1
fi

. /etc/os-release
# The fresh system gets this machine's package sources (its mirror, its
# updates and security suites), or Debian's own when there is no such file.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -s "$sources" ] || sources=http://deb.debian.org/debian
# The hooks run in the fresh system: the package, as a sysop installs it,
# then what a sysop would try first, then the upgrade.
if ! mmdebstrap --variant=apt --mode=root \
    --customize-hook="cp '$deb' \"\$1/tmp/vistorg.deb\"" \
    --customize-hook="cp '$newer' \"\$1/tmp/vistorg-newer.deb\"" \
    --customize-hook='chroot "$1" apt-get install -y /tmp/vistorg.deb' \
    --customize-hook='chroot "$1" vistorg --version' \
    --customize-hook='chroot "$1" sysx --version' \
    --customize-hook='chroot "$1" sysx init /tmp/bbs --nodes 2' \
    --customize-hook='for f in README.md copyright changelog.gz examples/sysx-serve.service; do test -f "$1/usr/share/doc/vistorg/$f" || exit 1; done' \
    --customize-hook='test -f "$1/usr/share/man/man1/vistorg.1.gz" && test -f "$1/usr/share/man/man1/sysx.1.gz"' \
    --customize-hook='hardening-check --nocfprotection "$1/usr/bin/vistorg" "$1/usr/bin/sysx"' \
    --customize-hook='chroot "$1" apt-get install -y /tmp/vistorg-newer.deb' \
    --customize-hook="chroot \"\$1\" sysx --version | grep -qx 'sysx $second'" \
    --customize-hook="chroot \"\$1\" sh -c 'gzip -dc /usr/share/doc/vistorg/changelog.gz | head -1' | grep -q '^vistorg ($second) '" \
    "$VERSION_CODENAME" /dev/null "$sources" </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  echo "check-deb: $deb does not install, run and upgrade to $(basename "$newer") on a fresh $PRETTY_NAME" >&2
  exit 1
fi
grep -E '^(vistorg|sysx) [0-9]' "$log"
grep -E '^(/.*/usr/bin/(vistorg|sysx):| [A-Z].*: yes)' "$log"
if ! grep -qF "Unpacking vistorg ($second) over ($first)" "$log"; then
  cat "$log" >&2
  echo "check-deb: apt did not unpack $second over $first" >&2
  exit 1
fi
echo "check-deb: $(basename "$deb") installs with apt and runs on a fresh $PRETTY_NAME," \
  "and $(basename "$newer") unpacks over it"
