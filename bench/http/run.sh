#!/usr/bin/env bash
# Sets the HTTP server against nginx on loopback, both pinned to the same N cores and wrk to
# others: 3 rounds of 64 and 256 connections at N=1, 4 and 8, alternating the two servers, each
# run DURATION seconds. Prints req/s, p50, p99 and the server CPU time per request (user +
# system of all its threads, from /proc), each with its ratio to nginx, and the system part of
# that time (the kernel's: TCP and copying the bytes); then the memory each server spends per
# idle keep-alive connection, holding IDLE connections open. The load average is printed at
# the start and at the end: the machine may be shared. With gnuplot (Debian gnuplot-nox) the
# medians are also drawn, CPU per request and p99 per server and core count, into OUT_SVG
# (bench/http/http.svg). At N=8 on a 15-core host wrk has 7 cores left and is the limit of
# the request rate: compare CPU per request there, not req/s.
#
#   bench/http/run.sh          pageserve on examples/site (port 5000); build/release must be
#                              built first (cmake --build --preset release)
#   SITE=bench/pages/dense bench/http/run.sh
#                              pageserve on another template folder of the tree: here the
#                              value-dense page (50 KB, 500 values), nginx serving its rendering
#   SERVER=page bench/http/run.sh
#                              the fixed-page server of this folder (http_page_server) instead;
#                              its handler allocates nothing once warm, and the runs also show
#                              the server's own heap allocations per request (from its
#                              /allocations count, read before and after each run)
#   SERVER="cmd with args" SERVER_PORT=p SERVER_DIR=dir bench/http/run.sh
#                              any other server that answers GET /home
# Environment: DURATION (5), ROUNDS (3), IDLE (10000, 0 skips the idle measure), CORES_1,
# CORES_4, CORES_8, WRK_CORES, WRK_THREADS, NS ("1 4 8"), CONNS ("64 256"), OUT_SVG.
# As root, everything runs in a network namespace of its own, so that no other program on
# port 5000 can stand in for the server under test.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "$(id -u)" = 0 ] && [ -z "${BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

build=${BUILD:-$root/build/release}
nginx_port=${NGINX_PORT:-15402}
case "${SERVER:-pageserve}" in
  pageserve)
    port=5000
    server_cmd=$build/pageserve/pageserve
    server_dir=$root/${SITE:-examples/site}
    ;;
  page)
    count_allocations=1
    port=${SERVER_PORT:-15401}
    server_cmd="$build/bench/http/http_page_server 127.0.0.1:$port"
    server_dir=$root
    ;;
  *)
    port=${SERVER_PORT:?SERVER_PORT must name the port of SERVER}
    server_cmd=$SERVER
    server_dir=${SERVER_DIR:-$root}
    ;;
esac
count_allocations=${count_allocations:-0}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
idle=${IDLE:-10000}
cores_1=${CORES_1:-2}
cores_4=${CORES_4:-2-5}
cores_8=${CORES_8:-0-7}
wrk_cores=${WRK_CORES:-8-14}
wrk_threads=${WRK_THREADS:-7}
ns=${NS:-1 4 8}
out_svg=${OUT_SVG:-$root/bench/http/http.svg}
conns_list=${CONNS:-64 256}
idle_client=$build/bench/http/http_idle_clients

for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$idle_client" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers may run as another user
server_pid=
nginx_pid=
client_pid=
stop() {
  local pid
  for pid in $client_pid $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  client_pid= server_pid= nginx_pid=
}
trap 'stop; rm -rf "$tmp"' EXIT

# shellcheck source=lib.sh
. "$root/bench/http/lib.sh"

start_server() {  # cores
  (cd "$server_dir" && exec taskset -c "$1" $server_cmd) >"$tmp/server.log" 2>&1 &
  server_pid=$!
  wait_ready "$port"
}

start_nginx() {  # cores workers
  write_nginx_conf "$2" "$nginx_port"
  cp "$tmp/page.html" "$tmp/nginx/www/home"
  taskset -c "$1" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" \
    >"$tmp/nginx.log" 2>&1 &
  nginx_pid=$!
  wait_ready "$nginx_port"
}

# The process and its children (nginx's workers), for CPU and memory sums.
family() {  # pid
  echo "$1"
  cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true
}

# pid file awk-program: the program's number from /proc/<p>/file, summed over the family.
family_sum() {
  local total=0 p
  for p in $(family "$1"); do
    total=$((total + $(awk "$3" /proc/"$p"/"$2")))
  done
  echo "$total"
}

# utime + stime of the process (all threads) and its children: the 12th and 13th fields after
# the command's closing parenthesis.
cpu_ticks() { family_sum "$1" stat '{ sub(/.*\) /, ""); print $12 + $13 }'; }
sys_ticks() { family_sum "$1" stat '{ sub(/.*\) /, ""); print $13 }'; }
pss_kib() { family_sum "$1" smaps_rollup '/^Pss:/ { print $2 }'; }
rss_kib() { family_sum "$1" status '/^VmRSS:/ { print $2 }'; }

to_us() {  # wrk latency like 812.00us, 1.23ms, 2.00s
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1e6
    else print n }'
}

# The server's heap allocations so far, or 0 when it does not count them.
allocations() {  # port
  if [ "$count_allocations" = 1 ] && [ "$1" = "$port" ]; then
    fetch "$1" /allocations | tail -1 | tr -d '\r'
  else
    echo 0
  fi
}

# One wrk run; prints "req_per_s p50_us p99_us cpu_us_per_request allocations_per_request
# sys_us_per_request".
measure() {  # pid port connections
  local before after out requests alloc_before alloc_after sys_before sys_after
  alloc_before=$(allocations "$2")
  before=$(cpu_ticks "$1")
  sys_before=$(sys_ticks "$1")
  out=$(taskset -c "$wrk_cores" wrk -t "$wrk_threads" -c "$3" -d "${duration}s" --latency \
    "http://127.0.0.1:$2/home")
  after=$(cpu_ticks "$1")
  sys_after=$(sys_ticks "$1")
  alloc_after=$(allocations "$2")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then
    echo "$out" | grep "Non-2xx\|Socket errors" >&2
  fi
  local rps p50 p99 hz
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  hz=$(getconf CLK_TCK)
  echo "$rps $p50 $p99 $(awk -v t=$((after - before)) -v r="$requests" -v hz="$hz" \
    -v a=$((alloc_after - alloc_before)) -v st=$((sys_after - sys_before)) \
    'BEGIN { printf "%.3f %.3f %.3f", t * 1e6 / hz / r, a / r, st * 1e6 / hz / r }')"
}

# The page both serve: the server's own rendering, fetched once.
start_server "$cores_1"
fetch "$port" >"$tmp/response"
# The body follows the head's empty line; the head's size in bytes says where, exactly.
head_size=$(awk '{n += length($0) + 1} /^\r$/ {print n; exit}' "$tmp/response")
tail -c +$((head_size + 1)) "$tmp/response" >"$tmp/page.html"
echo "page: $(wc -c <"$tmp/page.html") bytes, content type: $(tr -d '\r' <"$tmp/response" | awk -F': ' 'tolower($1) == "content-type" {print $2; exit}')"
stop

echo "server: $server_cmd (in $server_dir)"
echo "nginx: $("$nginx_bin" -v 2>&1 | sed 's/.*: //'), wrk on cores $wrk_cores with $wrk_threads threads, ${duration} s per run, $rounds rounds"
echo "load at start: $(uptime | sed 's/.*load average: //')"
echo
printf '%-4s %-5s %-6s %12s %10s %10s %12s %12s %12s\n' N conns who req/s p50_us p99_us cpu_us/req sys_us/req allocs/req

declare -A sum
cores_of() {  # n
  case "$1" in
    1) echo "$cores_1" ;;
    4) echo "$cores_4" ;;
    8) echo "$cores_8" ;;
    *) echo "no cores set for N=$1 (CORES_1, CORES_4, CORES_8)" >&2; exit 2 ;;
  esac
}
for n in $ns; do
  cores=$(cores_of "$n")
  start_server "$cores"
  start_nginx "$cores" "$n"
  if [ "$n" = 1 ]; then
    fetch "$nginx_port" >"$tmp/nginx.response"
    head_size=$(awk '{n += length($0) + 1} /^\r$/ {print n; exit}' "$tmp/nginx.response")
    tail -c +$((head_size + 1)) "$tmp/nginx.response" | cmp -s - "$tmp/page.html" ||
      { echo "nginx does not serve the same page" >&2; exit 1; }
  fi
  for conns in $conns_list; do
    for round in $(seq "$rounds"); do
      for who in server nginx; do
        if [ "$who" = server ]; then pid=$server_pid p=$port; else pid=$nginx_pid p=$nginx_port; fi
        read -r rps p50 p99 cpu allocs sys < <(measure "$pid" "$p" "$conns")
        [ "$who" = server ] && [ "$count_allocations" = 1 ] || allocs=-
        printf '%-4s %-5s %-6s %12.0f %10.0f %10.0f %12.3f %12.3f %12s\n' "$n" "$conns" "$who" "$rps" "$p50" "$p99" "$cpu" "$sys" "$allocs"
        echo "$rps $p50 $p99 $cpu $sys" >>"$tmp/runs.$n.$conns.$who"
      done
    done
  done
  stop
done

echo
echo "medians over $rounds rounds, server / nginx (req/s: higher is better; latency and CPU: lower)"
printf '%-4s %-5s %12s %12s %10s %10s %12s %12s %12s %12s\n' N conns server_rps ratio p50_ratio p99_ratio cpu_us/req cpu_ratio sys_us/req nginx_sys
median() {  # column file
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
for n in $ns; do
  for conns in $conns_list; do
    s=$tmp/runs.$n.$conns.server g=$tmp/runs.$n.$conns.nginx
    awk -v n="$n" -v c="$conns" \
      -v sr="$(median 1 "$s")" -v gr="$(median 1 "$g")" \
      -v s50="$(median 2 "$s")" -v g50="$(median 2 "$g")" \
      -v s99="$(median 3 "$s")" -v g99="$(median 3 "$g")" \
      -v sc="$(median 4 "$s")" -v gc="$(median 4 "$g")" \
      -v ss="$(median 5 "$s")" -v gs="$(median 5 "$g")" \
      'BEGIN { printf "%-4s %-5s %12.0f %11.2fx %9.2fx %9.2fx %12.3f %11.2fx %12.3f %12.3f\n", n, c, sr, sr / gr, s50 / g50, s99 / g99, sc, sc / gc, ss, gs }'
    echo "$n $conns $(median 4 "$s") $(median 4 "$g") $(median 3 "$s") $(median 3 "$g")" >>"$tmp/medians"
  done
done

# The chart: one line per server and connection count, over the core counts.
if command -v gnuplot >/dev/null; then
  plots_cpu= plots_p99=
  for conns in $conns_list; do
    awk -v c="$conns" '$2 == c' "$tmp/medians" >"$tmp/medians.$conns"
    plots_cpu+="\"$tmp/medians.$conns\" using 1:3 with linespoints title \"pageserve c=$conns\", \"$tmp/medians.$conns\" using 1:4 with linespoints dashtype 2 title \"nginx c=$conns\", "
    plots_p99+="\"$tmp/medians.$conns\" using 1:5 with linespoints title \"pageserve c=$conns\", \"$tmp/medians.$conns\" using 1:6 with linespoints dashtype 2 title \"nginx c=$conns\", "
  done
  gnuplot <<PLOT
set terminal svg size 900,420 dynamic font "sans,12" background "white"
set output "$out_svg"
set multiplot layout 1,2 title "pageserve and nginx serving the same page ($(basename "$server_dir")), medians of $rounds rounds"
set xlabel "server cores (N)"
set xtics ($(echo "$ns" | sed 's/ /, /g'))
set grid
set key below
set ylabel "CPU µs per request (lower is better)"
set yrange [0:*]
plot ${plots_cpu%, }
set ylabel "p99 latency µs"
set logscale y
set yrange [*:*]
plot ${plots_p99%, }
unset multiplot
PLOT
  echo "chart: $out_svg"
fi

echo "load at end: $(uptime | sed 's/.*load average: //')"
[ "$idle" -gt 0 ] || exit 0
echo
echo "memory per idle keep-alive connection ($idle connections, each after one request; N=4)"
idle_measure() {  # who pid port
  local pss0 rss0 pss1 rss1
  sleep 0.5
  pss0=$(pss_kib "$2") rss0=$(rss_kib "$2")
  taskset -c "$wrk_cores" "$idle_client" "$3" "$idle" 120 >"$tmp/idle.out" 2>"$tmp/idle.err" &
  client_pid=$!
  for _ in $(seq 600); do
    grep -q ready "$tmp/idle.out" 2>/dev/null && break
    kill -0 "$client_pid" 2>/dev/null || { cat "$tmp/idle.err" >&2; exit 1; }
    sleep 0.1
  done
  sleep 1
  pss1=$(pss_kib "$2") rss1=$(rss_kib "$2")
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  awk -v who="$1" -v n="$idle" -v dp=$((pss1 - pss0)) -v dr=$((rss1 - rss0)) \
    'BEGIN { printf "%-6s Pss %+8d KiB, RSS %+8d KiB: %.2f KiB (Pss) %.2f KiB (RSS) per connection\n", who, dp, dr, dp / n, dr / n }'
}
start_server "$cores_4"
idle_measure server "$server_pid" "$port"
stop
start_nginx "$cores_4" 4
idle_measure nginx "$nginx_pid" "$nginx_port"
stop
