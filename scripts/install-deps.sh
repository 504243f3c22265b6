#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any is missing and we may install (root). Quiet when all are present.
# With the argument "demo", only what building the door and sysx needs, for
# scripts/demo.sh. With the argument "ci", also what CI needs beyond that: clang, the second
# compiler every change is built with; systemd's unit check; what
# packaging/check-deb.sh builds and tries the Debian package with; and what
# "fuzz" and "bench" install. "fuzz": clang with the libFuzzer runtime, for
# scripts/fuzz.sh; "valgrind": valgrind, for scripts/valgrind.sh; "bench":
# the setups the benchmarks measure serve against (socat, Debian's sshd,
# websockify), for scripts/bench.sh.
set -euo pipefail
# What building the two programs needs (GoogleTest too: the build's
# configuration asks for it; dpkg-dev for Debian's hardening flags), which is all "demo" installs; then the tools
# the tests run the programs with: clients of every way in, tmux, the
# browser.
packages=(cmake make g++ pkg-config dpkg-dev libgtest-dev libncurses-dev libssh-dev libssl-dev libwebsockets-dev libwebsockets-evlib-uv libuv1-dev libseccomp-dev zlib1g-dev nodejs)
if [ "${1:-}" != demo ]; then
  packages+=(tmux telnet openssh-client rsh-redone-client man-db openssl chromium fonts-dejavu-core
    inetutils-telnet putty-tools ckermit libtelnet-utils tintin++ python3-websockets
    python3-wsproto)
fi
# Debian's npm, unless the node.js installed brings its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${1:-}" = ci ]; then packages+=(systemd file mmdebstrap devscripts); fi
case "${1:-}" in ci | fuzz) packages+=(clang libclang-rt-dev) ;; valgrind) packages+=(valgrind) ;; esac
case "${1:-}" in ci | bench) packages+=(socat openssh-server websockify) ;; esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# From npm at the versions their lock files pin, each again only when its
# lock file changed since the last install: the web page's terminal
# (xterm.js, web/), all that building sysx needs, and apart from it the
# browser tests' driver (tests/browser/). The browser is Debian's chromium.
npm_ci() {
  local dir="$1" lock
  lock="$(sha256sum <"$dir/package-lock.json")"
  if [ "$(cat "$dir/node_modules/.installed-lock" 2>/dev/null)" != "$lock" ]; then
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$lock" >"$dir/node_modules/.installed-lock"
  fi
}
here="$(dirname "$0")/.."
npm_ci "$here/web"
[ "${1:-}" = demo ] || npm_ci "$here/tests/browser"
