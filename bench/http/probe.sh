#!/usr/bin/env bash
# Where a server's time per request goes, for the server of run.sh (pageserve) and for nginx
# serving the same bytes: one bounded wrk run (DURATION seconds, CONNS connections) against one
# of them, pinned to one core, in a network namespace of its own (run as root).
#
#   bench/http/probe.sh syscalls [pageserve|nginx]
#       system calls per request, and per request those that failed (e.g. a read that found
#       nothing), counted by strace with a seccomp filter, so that only the calls named in
#       CALLS (default: the socket and epoll calls) stop the server
#   bench/http/probe.sh segments [pageserve|nginx]
#       TCP segments per request, both directions (the namespace's /proc/net/snmp)
#   bench/http/probe.sh profile [pageserve|nginx]
#       perf record -e cpu-clock -g of the server; prints the kernel/user split and the system
#       calls that hold the time, and leaves perf.data in PERF_DIR (default: a fresh folder)
#
# Environment: SITE (examples/site), BUILD (build/release), CONNS (256), DURATION (3),
# CORES (2), WRK_CORES (8-13), WRK_THREADS (6), CALLS.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

mode=${1:?usage: probe.sh syscalls|segments|profile [pageserve|nginx]}
who=${2:-pageserve}
if [ -z "${PROBE_NETNS:-}" ]; then
  exec unshare -n env PROBE_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build=${BUILD:-$root/build/release}
site=$root/${SITE:-examples/site}
conns=${CONNS:-256}
duration=${DURATION:-3}
cores=${CORES:-2}
wrk_cores=${WRK_CORES:-8-13}
wrk_threads=${WRK_THREADS:-6}
calls=${CALLS:-read,write,recvfrom,sendto,sendmsg,recvmsg,writev,readv,sendfile,setsockopt,epoll_wait,epoll_pwait,epoll_ctl,accept,accept4}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers may run as another user
pids=
stop() {
  local pid
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=
}
trap 'stop; [ -n "${PERF_DIR:-}" ] || rm -rf "$tmp"' EXIT

# shellcheck source=lib.sh
. "$root/bench/http/lib.sh"

children() { cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true; }

# The page nginx serves is pageserve's rendering, fetched once.
(cd "$site" && exec taskset -c "$cores" "$build/pageserve/pageserve") >"$tmp/server.log" 2>&1 &
pids=$!
wait_ready 5000
fetch 5000 >"$tmp/response"
stop
head_size=$(awk '{n += length($0) + 1} /^\r$/ {print n; exit}' "$tmp/response")
write_nginx_conf 1 15402
tail -c +$((head_size + 1)) "$tmp/response" >"$tmp/nginx/www/home"
case "$who" in
  pageserve) port=5000 cmd=("$build/pageserve/pageserve") dir=$site ;;
  nginx) port=15402 cmd=("$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log") dir=$tmp ;;
  *) echo "unknown server: $who" >&2; exit 2 ;;
esac
if [ "$mode" = syscalls ]; then
  cmd=(strace -f --seccomp-bpf -c -e "trace=$calls" -o "$tmp/strace" "${cmd[@]}")
fi
(cd "$dir" && exec taskset -c "$cores" "${cmd[@]}") >"$tmp/server.log" 2>&1 &
pids=$!
wait_ready "$port"
# The program started (under strace: strace's child), and the process that serves: the same,
# or nginx's worker.
program=$pids
[ "$mode" = syscalls ] && program=$(children "$program" | head -1)
server=$program
[ "$who" = nginx ] && server=$(children "$program" | head -1)

wrk_run() {
  taskset -c "$wrk_cores" wrk -t "$wrk_threads" -c "$conns" -d "${duration}s" "http://127.0.0.1:$port/home" >"$tmp/wrk"
  requests=$(awk '/requests in/ {print $1}' "$tmp/wrk")
  echo "$who, $(wc -c <"$tmp/nginx/www/home") byte page, $conns connections: $requests requests in ${duration} s; load $(uptime | sed 's/.*load average: //')"
}

case "$mode" in
  syscalls)
    # The counts include start-up and the readiness probes: a few hundred calls. Each traced
    # call stops the server, so it serves fewer requests per wake-up than untraced; the calls
    # per wake-up (epoll) read high.
    wrk_run
    kill "$program"  # strace writes its summary once the traced processes end
    wait "$pids" 2>/dev/null || true
    pids=
    awk -v r="$requests" '$NF != "total" && $1 ~ /^[0-9.]+$/ {
        errors = NF == 6 ? $5 : 0
        printf "%-12s %8.3f per request, %8.3f failed\n", $NF, $4 / r, errors / r }' "$tmp/strace"
    ;;
  segments)
    segments() { awk '/^Tcp:/ { if (seen) print $12; seen = 1 }' /proc/net/snmp; }
    before=$(segments)
    wrk_run
    echo "TCP segments per request: $(awk -v n=$(($(segments) - before)) -v r="$requests" 'BEGIN { printf "%.2f", n / r }')"
    ;;
  profile)
    out=${PERF_DIR:-$tmp}
    timeout $((duration + 10)) perf record -q -e cpu-clock -g -p "$server" -o "$out/perf.data" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
    wrk_run
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf report -i "$out/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep '%' | head -5
    perf report -i "$out/perf.data" --children --sort sym --stdio -g none 2>/dev/null |
      grep -E '\[k\] (__sys_|__x64_sys_|do_sendfile|do_epoll_wait)' | head -10
    [ -z "${PERF_DIR:-}" ] || echo "perf.data in $out"
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
