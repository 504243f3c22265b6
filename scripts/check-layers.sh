#!/usr/bin/env bash
# The layers' rules, checked on the tree and on the built libraries (ctest
# runs both; see the README's "Architecture").
#
#   check-layers.sh host-calls SOURCE_DIR
#     Only platform/host/ touches the host: no file under door/, bulletin/,
#     serial/ or platform/ outside platform/host/ includes a POSIX, curses or
#     C++ file header, or calls the C file API.
#
#   check-layers.sh bench-includes SOURCE_DIR
#     The benchmarks measure the programs' own code: they include no header
#     of tests/.
#
#   check-layers.sh symbols NAME=LIBRARY=ALLOWED,... ...
#     Each layer library uses symbols of no library of ours but itself and
#     those it may use (ALLOWED, names of the other arguments): an undefined
#     symbol of one layer that another, forbidden layer defines is a call
#     across the rules.
set -euo pipefail

host_calls() {
  local src=$1 found=0
  local headers='unistd|fcntl|poll|termios|dirent|pthread|spawn|sched|signal|csignal|dlfcn|pwd|grp|glob|fnmatch|langinfo|libgen|utime|syslog|semaphore|netdb|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+|curses|ncurses|ncursesw/[a-z_]+|term|fstream|filesystem'
  local calls='fopen|freopen|fdopen|fclose|fflush|fread|fwrite|fgetc|fgets|fputc|fputs|getc|putc|getchar|putchar|puts|printf|fprintf|vfprintf|fscanf|scanf|fseek|fseeko|ftell|ftello|rewind|fgetpos|fsetpos|remove|rename|tmpfile|tmpnam|setvbuf|setbuf|perror|popen|pclose'
  local files
  files=$(cd "$src" && find door bulletin serial platform -path platform/host -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -print | sort)
  for f in $files; do
    # Comments and string literals say what they like.
    local code
    code=$(sed -e 's#//.*##' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$src/$f")
    local hits
    hits=$(grep -nE -e "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)(\.h)?>" \
      -e "(^|[^A-Za-z0-9_.>:]|std::)($calls)[[:space:]]*\(|\b(stdin|stdout|stderr)\b" <<<"$code" || true)
    if [ -n "$hits" ]; then
      found=1
      sed "s#^#$f:#" <<<"$hits" >&2
    fi
  done
  if [ $found -ne 0 ]; then
    echo "check-layers: the host is touched outside platform/host/ (above)" >&2
    exit 1
  fi
  echo "check-layers: only platform/host/ touches the host ($(wc -w <<<"$files") files read)"
}

bench_includes() {
  local hits
  hits=$(cd "$1" && grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"tests/' bench/*.cpp bench/*.h 2>/dev/null || true)
  if [ -n "$hits" ]; then
    echo "$hits" >&2
    echo "check-layers: a benchmark includes a test header (above)" >&2
    exit 1
  fi
  echo "check-layers: the benchmarks include no test header"
}

symbols() {
  declare -A lib allowed
  local names=()
  for arg in "$@"; do
    IFS='=' read -r name path may <<<"$arg"
    [ -f "$path" ] || { echo "check-layers: no library $path for $name (build it first)" >&2; exit 1; }
    lib[$name]=$path
    allowed[$name]=",$may,"
    names+=("$name")
  done
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  for n in "${names[@]}"; do
    # Strong definitions only: inline functions and templates of a header
    # are defined (weakly) wherever they are used.
    nm --defined-only --extern-only "${lib[$n]}" 2>/dev/null |
      awk 'NF == 3 && $2 ~ /^[TDBRG]$/ { print $3 }' | sort -u >"$tmp/$n.defined"
    nm --undefined-only "${lib[$n]}" 2>/dev/null | awk '$1 == "U" { print $2 }' | sort -u >"$tmp/$n.undefined"
  done
  local bad=0
  for n in "${names[@]}"; do
    for other in "${names[@]}"; do
      [ "$other" != "$n" ] || continue
      case "${allowed[$n]}" in *",$other,"*) continue ;; esac
      local cross
      cross=$(comm -12 "$tmp/$n.undefined" "$tmp/$other.defined")
      if [ -n "$cross" ]; then
        bad=1
        echo "check-layers: $n uses $other, which it may not:" >&2
        c++filt <<<"$cross" | sed 's/^/  /' >&2
      fi
    done
  done
  [ $bad -eq 0 ] || exit 1
  echo "check-layers: each of ${names[*]} uses only the layers it may"
}

case "${1:-}" in
  host-calls) host_calls "$2" ;;
  bench-includes) bench_includes "$2" ;;
  symbols) shift; symbols "$@" ;;
  *) echo "usage: check-layers.sh host-calls SOURCE_DIR | bench-includes SOURCE_DIR | symbols NAME=LIBRARY=ALLOWED,..." >&2; exit 2 ;;
esac
