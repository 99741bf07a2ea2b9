#!/usr/bin/env bash
# Compares the template engine of two source trees (or commits) on the benchmark pages, both
# loaded in one process and run in alternating slices (see compare_main.cpp): far steadier on a
# shared machine than two benchmark runs one after the other.
#
#   bench/tmpl/compare/compare.sh A B [ROUNDS]
#       A, B: a source tree or a commit of this repository; median ns per render and B/A
#   bench/tmpl/compare/compare.sh --instructions A
#       instructions per render of each page (valgrind's callgrind; libc memcpy left out,
#       since valgrind counts each step of rep movsb), the difference of 1100 and 100 renders
#
# Each tree's engine sources (lib/tmpl and lib/text, as their CMakeLists list them) are built
# with this tree's pages and entry point into a shared object, with the release build's
# optimisation. Linux only (dlopen).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=()

# A tree's folder: itself, or the commit checked out into the work folder.
tree_of() {
  if [ -d "$1/lib/tmpl" ]; then
    (cd "$1" && pwd)
  else
    local d="$work/tree-$(git -C "$root" rev-parse --short "$1")"
    mkdir -p "$d"
    git -C "$root" archive "$1" lib | tar -x -C "$d"
    echo "$d"
  fi
}

# The sources of add_library(NAME ...) in a CMakeLists.txt.
sources_of() {
  awk -v name="$2" '$0 ~ "^add_library\\(" name "( |$)" { on = 1 } on { print } on && /\)/ { exit }' \
    "$1/CMakeLists.txt" | tr ' ()' '\n\n\n' | grep '\.cpp$' | sed "s|^|$1/|"
}

build_so() {
  local tree=$1 out=$2
  # shellcheck disable=SC2046
  g++ -std=c++20 -O2 -DNDEBUG -DTMPL_SIMD=1 -fPIC -shared -fvisibility=hidden -Wl,-Bsymbolic \
    -I"$tree/lib" -I"$root/bench/tmpl" -DBENCH_SOURCE_DIR="\"$root/bench\"" \
    "$here/engine_entry.cpp" $(sources_of "$tree/lib/tmpl" tmpl) $(sources_of "$tree/lib/text" text) \
    -o "$out"
}

g++ -std=c++20 -O2 "$here/compare_main.cpp" -o "$work/compare" -ldl

if [ "${1:-}" = "--instructions" ]; then
  build_so "$(tree_of "${2:?usage: compare.sh --instructions TREE}")" "$work/a.so"
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
      "$work/compare" --once "$work/a.so" "$1" "$2" >/dev/null 2>&1
    callgrind_annotate "$work/cg.out" 2>/dev/null | awk '
      /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
      /__memcpy_avx_unaligned_erms/ && !/=>/ { gsub(",", "", $1); copy += $1 }
      END { print total - copy }'
  }
  for page in 0 1 2; do
    names=("2 KB page" example dense)
    few=$(count $page 100)
    many=$(count $page 1100)
    echo "${names[$page]}: $(((many - few) / 1000)) instructions per render"
  done
  exit 0
fi

a=$(tree_of "${1:?usage: compare.sh A B [ROUNDS]}")
b=$(tree_of "${2:?usage: compare.sh A B [ROUNDS]}")
build_so "$a" "$work/a.so" &
build_so "$b" "$work/b.so" &
wait
echo "A: $1   B: $2   load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
"$work/compare" "$work/a.so" "$work/b.so" "${3:-31}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
