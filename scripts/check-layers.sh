#!/usr/bin/env bash
# The layers' rules, checked on the tree and on the built libraries (ctest
# runs both; see the README's "Architecture").
#
#   check-layers.sh host-calls SOURCE_DIR
#     Only edges/ touches the host: no file under door/, bulletin/,
#     serial/, records/ or platform/ includes a POSIX, curses,
#     C++ file, stream, time or thread header, or calls the C file API, the
#     environment, the shell or the host's clocks and sleeps.
#
#   check-layers.sh private-includes SOURCE_DIR
#     The PC's state (platform/machine_inside.h) is the PC's own: only the
#     files of platform/ and the tests' probe (tests/support/machine_probe.h)
#     include it; a door, the driver, the host edges or sysx reach the PC
#     through platform/pc.h and platform/machine.h alone.
#
#   check-layers.sh bench-includes SOURCE_DIR
#     The benchmarks measure the programs' own code: they include no header
#     of tests/.
#
#   check-layers.sh symbols NAME=LIBRARY=ALLOWED,...[=host] ...
#     Each layer library uses symbols of no library of ours but itself and
#     those it may use (ALLOWED, names of the other arguments): an undefined
#     symbol of one layer that another, forbidden layer defines is a call
#     across the rules. A library not marked "host" (a host edge) needs
#     nothing from outside our libraries but what the allow-list below
#     names: allocation, the C string and memory calls, snprintf, a few
#     maths and ctype calls, the C++ runtime and the containers and strings
#     of the C++ library. A stream, a clock, a sleep, the environment or
#     the shell reached through any header is caught here by its symbol.
set -euo pipefail

host_calls() {
  local src=$1 found=0
  local headers='unistd|fcntl|poll|termios|dirent|pthread|spawn|sched|signal|csignal|dlfcn|pwd|grp|glob|fnmatch|langinfo|libgen|utime|syslog|semaphore|netdb|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+|curses|ncurses|ncursesw/[a-z_]+|term|fstream|filesystem|iostream|istream|ostream|ctime|time|chrono|thread|mutex|condition_variable|future|locale|clocale'
  local calls='fopen|freopen|fdopen|fclose|fflush|fread|fwrite|fgetc|fgets|fputc|fputs|getc|putc|getchar|putchar|puts|printf|fprintf|vfprintf|fscanf|scanf|fseek|fseeko|ftell|ftello|rewind|fgetpos|fsetpos|remove|rename|tmpfile|tmpnam|setvbuf|setbuf|perror|popen|pclose|getenv|secure_getenv|setenv|unsetenv|putenv|clearenv|system|time|clock|clock_gettime|gettimeofday|localtime|localtime_r|gmtime|gmtime_r|mktime|sleep|usleep|nanosleep'
  local files
  files=$(cd "$src" && find door bulletin serial records platform \( -name '*.cpp' -o -name '*.h' \) -print | sort)
  for f in $files; do
    # Comments and string literals say what they like.
    local code
    code=$(sed -e 's#//.*##' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$src/$f")
    local hits
    hits=$(grep -nE -e "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)(\.h)?>" \
      -e "(^|[^A-Za-z0-9_.>:]|std::)($calls)[[:space:]]*\(|\b(stdin|stdout|stderr)\b" \
      -e "\b(std::)?(cout|cerr|clog|cin|wcout|wcerr|wclog|wcin)\b|\b(this_thread|chrono)::" \
      -e "\b(system_clock|steady_clock|high_resolution_clock)\b" <<<"$code" || true)
    if [ -n "$hits" ]; then
      found=1
      sed "s#^#$f:#" <<<"$hits" >&2
    fi
  done
  if [ $found -ne 0 ]; then
    echo "check-layers: the host is touched outside edges/ (above)" >&2
    exit 1
  fi
  echo "check-layers: only edges/ touches the host ($(wc -w <<<"$files") files read)"
}

private_includes() {
  local hits
  hits=$(cd "$1" && git ls-files -co --exclude-standard -- '*.cpp' '*.h' 2>/dev/null |
    grep -vE '^(platform/[^/]+|tests/support/machine_probe\.h)$' |
    xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/machine_inside\.h"' 2>/dev/null || true)
  if [ -n "$hits" ]; then
    echo "$hits" >&2
    echo "check-layers: the PC's private state is included outside the PC (above)" >&2
    exit 1
  fi
  echo "check-layers: only the PC and the tests' probe include the PC's private state"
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

# What a layer that is no host edge may need from outside our libraries,
# one extended regular expression a line, matched against the whole
# demangled name.
allowed_outside() {
  cat <<'EOF'
# allocation
malloc|calloc|realloc|free|aligned_alloc
operator (new|delete)(\[\])?\(.*\)
# C strings and memory, formatting into a buffer
(__)?(mem|str)[a-z]*(_chk)?|bcmp
(__)?v?snprintf(_chk)?
# maths and character classes
(l|ll)?(round|rint)[fl]?|(floor|ceil|trunc|fmod|sqrt|pow|exp|log|log10|fabs|modf|frexp|ldexp)[fl]?
is(alpha|digit|alnum|space|upper|lower|print|punct|xdigit|cntrl|graph)|to(upper|lower)|__ctype_(b|toupper|tolower)_loc
# the compiler's and the C++ runtime's own
_GLOBAL_OFFSET_TABLE_|__dso_handle|_Unwind_Resume|__gxx_personality_v0|__stack_chk_fail|__assert_fail
__u?(div|mod)ti3|__udivmodti4|__clang_call_terminate|std::terminate\(\)
__cxa_[a-z_]+
(typeinfo|vtable) for __cxxabiv1::.*
std::__throw_[a-z_]+\(.*\)|std::__glibcxx_assert_fail\(.*\)
(typeinfo|typeinfo name|vtable) for std::(exception|bad_alloc|bad_cast|bad_function_call|bad_array_new_length|logic_error|runtime_error|out_of_range|invalid_argument|length_error|overflow_error|range_error|domain_error)
std::(exception|bad_alloc|bad_cast|bad_function_call|bad_array_new_length|logic_error|runtime_error|out_of_range|invalid_argument|length_error|overflow_error|range_error|domain_error)::.*
# the containers and strings of the C++ library
std::_Rb_tree_[a-z_]+\(.*\)|std::_Hash_bytes\(.*\)|std::__detail::_Prime_rehash_policy::.*
std::(__cxx11::)?_List_node_base::.*|std::(__cxx11::)?basic_string<.*|std::(__cxx11::)?to_string\(.*\)
# what a sanitizer build adds
__(asan|ubsan)_.*
EOF
}

symbols() {
  declare -A lib allowed host
  local names=()
  for arg in "$@"; do
    IFS='=' read -r name path may edge <<<"$arg"
    [ -f "$path" ] || { echo "check-layers: no library $path for $name (build it first)" >&2; exit 1; }
    lib[$name]=$path
    allowed[$name]=",$may,"
    host[$name]=$edge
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
    nm --defined-only --extern-only "${lib[$n]}" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/$n.any"
  done
  allowed_outside | grep -v '^#' | sed 's/.*/^(&)$/' >"$tmp/outside.allowed"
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
  for n in "${names[@]}"; do
    [ "${host[$n]}" != host ] || continue
    # Ours: the library itself and the layers it may use (any definition, a
    # template's too), and the others' own (their calls were judged above).
    local ours=("$tmp/$n.any")
    for other in "${names[@]}"; do
      [ "$other" != "$n" ] || continue
      case "${allowed[$n]}" in *",$other,"*) ours+=("$tmp/$other.any") ;; *) ours+=("$tmp/$other.defined") ;; esac
    done
    local outside
    outside=$(sort -u "${ours[@]}" | comm -23 "$tmp/$n.undefined" - | c++filt | grep -vEf "$tmp/outside.allowed" || true)
    if [ -n "$outside" ]; then
      bad=1
      echo "check-layers: $n uses what only a host edge may (from outside our libraries):" >&2
      sed 's/^/  /' <<<"$outside" >&2
    fi
  done
  [ $bad -eq 0 ] || exit 1
  echo "check-layers: each of ${names[*]} uses only the layers it may, and only host edges the host"
}

case "${1:-}" in
  host-calls) host_calls "$2" ;;
  private-includes) private_includes "$2" ;;
  bench-includes) bench_includes "$2" ;;
  symbols) shift; symbols "$@" ;;
  *) echo "usage: check-layers.sh host-calls SOURCE_DIR | private-includes SOURCE_DIR | bench-includes SOURCE_DIR | symbols NAME=LIBRARY=ALLOWED,..." >&2; exit 2 ;;
esac
