#!/usr/bin/env bash
# Soaks pageserve on examples/site (port 5000) with a mix of clients for a while: keep-alive,
# half-close, reset in the middle of an answer, pipelined, idle then active, slow readers (see
# soak.cpp). Every few seconds a line shows the server's descriptors, resident memory and its
# sockets in each TCP state; the last line says whether descriptors and memory came back to
# their level before the load and how many requests failed. Exit status 0 only when they did
# and none failed. build/release must be built first (cmake --build --preset release).
#
#   bench/http/soak.sh                   10 minutes
#   bench/http/soak.sh --duration 60     one minute; other flags: --every S, --clients N
#   SITE=bench/pages/dense bench/http/soak.sh --duration 60
#
# The machine may be shared: the load is steady and modest (8 client threads, each pausing
# between its clients), and the load average is printed at the start and at the end. As root,
# everything runs in a network namespace of its own, so that nothing else on port 5000 is
# measured or disturbed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "$(id -u)" = 0 ] && [ -z "${BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build=${BUILD:-$root/build/release}
soak=$build/bench/http/http_soak
[ -x "$soak" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }

tmp=$(mktemp -d)
server_pid=
stop() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap 'stop; rm -rf "$tmp"' EXIT

# shellcheck source=lib.sh
. "$root/bench/http/lib.sh"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
(cd "$root/${SITE:-examples/site}" && exec "$build/pageserve/pageserve") >"$tmp/server.log" 2>&1 &
server_pid=$!
wait_ready 5000
status=0
"$soak" --pid "$server_pid" --port 5000 "$@" || status=$?
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$tmp/server.log" ]; then
  echo "server's standard error:"
  cat "$tmp/server.log"
fi
exit "$status"
