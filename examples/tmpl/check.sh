#!/usr/bin/env bash
# Builds this example against the engine installed under PREFIX, once through its CMake
# package and once through pkg-config, and checks that both print expected.html.
#   examples/tmpl/check.sh PREFIX
set -euo pipefail
prefix=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Quiet when it works; the whole output when a step fails.
quiet() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    echo "examples/tmpl: failed: $*" >&2
    return 1
  }
}
quiet cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/cmake"
"$work/cmake/list" >"$work/cmake.html"
diff -u "$here/expected.html" "$work/cmake.html"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++20 -o "$work/list" "$here/main.cpp" $(pkg-config --cflags --libs tmpl)
"$work/list" >"$work/pkg-config.html"
diff -u "$here/expected.html" "$work/pkg-config.html"
echo "examples/tmpl: the installed package (tmpl $(pkg-config --modversion tmpl)) builds and renders as expected"
