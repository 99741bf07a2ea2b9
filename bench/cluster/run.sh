#!/usr/bin/env bash
# pageserve copies behind HAProxy (deploy/haproxy.cfg), on this machine: each copy a "host" in a
# network namespace of its own listening on port 5000, HAProxy in another, the load generator
# in a third, joined by a bridge in a fourth; every server pinned to its own cores. Three
# scenarios, then a table and three summary lines:
#   1. scale-out: wrk through the balancer with 1, 2 and 4 copies of 1 core each, rounds
#      interleaved (median req/s), the CPU per request of the copies and of HAProxy apart;
#   2. failover: paced load (cluster_client, which checks every answer); one copy is killed
#      with SIGKILL, later started again; failed requests, and the p99 around the kill;
#   3. rolling update: paced load; index.html changes on every host, then the copies restart
#      one by one, each drained through HAProxy's runtime API first and put back once its
#      /home answers; failed requests, and whether every request after the roll got the new
#      page; then an update whose index.html fails to render, on one host: its /home answers
#      500, HAProxy must keep it out of rotation, and no request may fail.
#
#   bench/cluster/run.sh           the whole run (about 2 minutes); build/release first
#   bench/cluster/run.sh --short   failover and rolling update with 2 copies, a few seconds
#                                  each: the CTest test (label cluster)
# Environment: BUILD (build/release), PAGESERVE, CLUSTER_CLIENT (the programs), SITE
# (examples/site), DURATION (5 s per scale-out run), ROUNDS (3), CONNS (wrk connections, 128),
# HOST_CORES ("1 2 3 4"), LB_CORES (5-9), GEN_CORES (10-14).
# Needs root (ip netns), haproxy, wrk (not with --short), taskset. Exit status: 0 when
# failover and rolling update lost nothing, 1 when they did or a step failed, 77 when it
# cannot run here (not root, haproxy missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

short=0
[ "${1:-}" = --short ] && short=1

skip() {
  echo "cluster: skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
command -v haproxy >/dev/null || skip "haproxy is not installed (./dev test installs it)"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
[ "$short" = 1 ] || command -v wrk >/dev/null || { echo "missing: wrk" >&2; exit 1; }

# The whole run is bounded: past the limit, timeout sends TERM and the trap below tears down.
if [ -z "${CLUSTER_BOUNDED:-}" ]; then
  limit=$([ "$short" = 1 ] && echo 100 || echo 600)
  exec timeout -k 15 "$limit" env CLUSTER_BOUNDED=1 "$0" "$@"
fi

build=${BUILD:-$root/build/release}
pageserve=${PAGESERVE:-$build/pageserve/pageserve}
client=${CLUSTER_CLIENT:-$build/bench/cluster/cluster_client}
site=$root/${SITE:-examples/site}
for program in "$pageserve" "$client"; do
  [ -x "$program" ] || { echo "build first: cmake --build --preset release ($program)" >&2; exit 1; }
done
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-128}
read -r -a host_cores <<<"${HOST_CORES:-1 2 3 4}"
lb_cores=${LB_CORES:-5-9}
gen_cores=${GEN_CORES:-10-14}
# A machine with fewer cores runs the short test all the same, pinned to what it has.
ncpu=$(nproc)
fit() {  # cpu list -> the same with every cpu taken modulo the cores there are
  local out=() part a b
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    a=${part%-*} b=${part#*-}
    for ((c = a; c <= b; c++)); do out+=($((c % ncpu))); done
  done
  (IFS=,; echo "${out[*]}")
}
lb_cores=$(fit "$lb_cores")
gen_cores=$(fit "$gen_cores")
for i in "${!host_cores[@]}"; do host_cores[i]=$(fit "${host_cores[$i]}"); done
count_cores() { awk -F, '{print NF}' <<<"$1"; }

# Names unique to this run, so two runs (or anyone else's namespaces) never clash.
prefix=psc-$$
sw=$prefix-sw lb=$prefix-lb gen=$prefix-gen
subnet=10.231.0
lb_addr=$subnet.10 gen_addr=$subnet.2 ref_addr=$subnet.3
host_addr() { echo "$subnet.$((10 + $1))"; }  # host i (1..4) -> its address
max_hosts=$([ "$short" = 1 ] && echo 2 || echo 4)

tmp=$(mktemp -d)
namespaces=()
declare -A host_pid=()
lb_pid=
load_pid=

teardown() {
  local status=$? pid ns left
  trap - EXIT INT TERM
  for pid in $load_pid $lb_pid "${host_pid[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Whatever else still runs in our namespaces was started by this run (ip netns exec).
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  left=$(ip netns list | awk -v p="$prefix-" 'index($1, p) == 1 {print $1}')
  if [ -n "$left" ]; then
    echo "cluster: namespaces left behind: $left" >&2
    status=1
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap teardown EXIT
trap 'exit 1' INT TERM

fail() {
  echo "cluster: $*" >&2
  for f in "$tmp"/*.log; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}

# A namespace joined to the bridge: name, address.
add_node() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
  if [ "$1" = "$sw" ]; then
    ip -n "$sw" link add br0 type bridge
    ip -n "$sw" link set br0 up
    # Frames crossing our bridge need not pass through netfilter (no rule of ours filters
    # them): that would add to every request's cost.
    ip netns exec "$sw" sysctl -qw net.bridge.bridge-nf-call-iptables=0 \
      net.bridge.bridge-nf-call-ip6tables=0 net.bridge.bridge-nf-call-arptables=0 2>/dev/null || true
    return
  fi
  local port=p${1##*-}  # the bridge's side, named in the switch's own namespace
  ip -n "$sw" link add "$port" type veth peer name eth0 netns "$1"
  ip -n "$sw" link set "$port" master br0 up
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
}

add_node "$sw"
add_node "$lb" "$lb_addr"
add_node "$gen" "$gen_addr"
add_node "$prefix-ref" "$ref_addr"
for i in $(seq "$max_hosts"); do
  add_node "$prefix-h$i" "$(host_addr "$i")"
  mkdir -p "$tmp/h$i"
  cp "$site"/*.html "$tmp/h$i/"
done

in_gen() { ip netns exec "$gen" "$@"; }

# GET on an address as seen from the load generator's namespace; prints the body.
get() { in_gen "$client" "$1" --get 2>/dev/null; }

start_host() {  # i [folder, by default the host's own] [any: any answer to /home will do]
  (cd "${2:-$tmp/h$1}" && exec ip netns exec "$prefix-h$1" taskset -c "${host_cores[$(($1 - 1))]}" \
    "$pageserve") >>"$tmp/h$1${log_tag:-}.log" 2>&1 &
  host_pid[$1]=$!
  local start=$SECONDS status
  while :; do
    status=0
    get "$(host_addr "$1"):5000" >/dev/null || status=$?
    [ "$status" = 0 ] || { [ "${3:-}" = any ] && [ "$status" = 1 ]; } && break
    kill -0 "${host_pid[$1]}" 2>/dev/null || fail "host $1 exited at start-up"
    [ $((SECONDS - start)) -lt 5 ] || fail "host $1 did not answer /home within 5 s"
    sleep 0.02
  done
}

stop_host() {  # i signal
  kill "-$2" "${host_pid[$1]}"
  wait "${host_pid[$1]}" 2>/dev/null || true
  unset "host_pid[$1]"
}

# HAProxy with deploy/haproxy.cfg and this cluster's hosts; its runtime API on the loopback of
# its namespace, where only this run reaches it.
start_lb() {
  grep -v '^ *server ' "$root/deploy/haproxy.cfg" >"$tmp/haproxy.cfg"
  for i in $(seq "$max_hosts"); do
    echo "    server h$i $(host_addr "$i"):5000" >>"$tmp/haproxy.cfg"
  done
  PAGESERVE_BIND=$lb_addr:80 PAGESERVE_ADMIN=ipv4@127.0.0.1:9999 \
    ip netns exec "$lb" taskset -c "$lb_cores" haproxy -db -f "$tmp/haproxy.cfg" \
    >>"$tmp/haproxy.log" 2>&1 &
  lb_pid=$!
  local i
  for i in $(seq "$max_hosts"); do wait_status "h$i" UP; done
}

admin() {  # runtime API command; prints the answer
  # shellcheck disable=SC2016  # $1 is the inner shell's
  ip netns exec "$lb" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9999 && echo "$1" >&3 && cat <&3' _ "$1"
}

# One field of "show stat" for a host: scur (requests in progress), status (UP, DOWN, DRAIN,
# MAINT, "UP 1/2" on the way), wretr (retries), wredis (redispatches).
stat_field() {  # host field
  admin "show stat" | awk -F, -v s="$1" -v f="$2" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "pageserve" && $2 == s { print $col[f] }'
}

wait_status() {  # host status, within 10 s
  local start=$SECONDS
  until [ "$(stat_field "$1" status 2>/dev/null)" = "$2" ]; do
    kill -0 "$lb_pid" 2>/dev/null || fail "haproxy exited"
    [ $((SECONDS - start)) -lt 10 ] || fail "$1 not $2 in HAProxy within 10 s (is $(stat_field "$1" status))"
    sleep 0.05
  done
}

backend_total() {  # field summed over the backend line
  admin "show stat" | awk -F, -v f="$1" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "pageserve" && $2 == "BACKEND" { print $col[f] }'
}

# utime + stime (all threads), in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
sys_ticks() { awk '{ sub(/.*\) /, ""); print $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for i in $(seq "$max_hosts"); do start_host "$i"; done
start_lb
get "$lb_addr:80" >"$tmp/old.html" || fail "no page through the balancer"
for i in $(seq 2 "$max_hosts"); do
  get "$(host_addr "$i"):5000" | cmp -s - "$tmp/old.html" || fail "host $i serves another page"
done

echo "pageserve behind $(haproxy -v | head -1 | awk '{print "HAProxy", $3}'): page $(wc -c <"$tmp/old.html") bytes"
echo "cores: hosts ${host_cores[*]}, haproxy $lb_cores ($(count_cores "$lb_cores") threads), load generator $gen_cores"
echo "load at start: $(uptime | sed 's/.*load average: //')"
echo

# ---- 1. scale-out, on two pages: the example site's, whose rendering costs a copy about 9 us,
# less than what the balancer spends on each request here (both TCP legs of it on this one
# machine's kernel, charged to HAProxy's cores); and bench/pages/work, a page of the same size
# that costs a copy about 70 us, a stand-in for a page that does real work. The summary line
# gives the second: with the first, HAProxy is the limit, and the table shows it.
declare -A rps=() host_us=() lb_us=() lb_sys_us=() ratio=()
# shellcheck disable=SC2034  # the arrays are read through column's name reference
scale_out() {  # set: runs the rounds on the hosts as they are now
  local set=$1 round n i out requests host_before host_after lb_before lb_after lb_sys_before
  local wrk_threads
  wrk_threads=$(count_cores "$gen_cores")
  for round in $(seq "$rounds"); do
    for n in 1 2 4; do
      for i in 1 2 3 4; do
        if [ "$i" -le "$n" ]; then admin "set server pageserve/h$i state ready" >/dev/null
        else admin "set server pageserve/h$i state maint" >/dev/null; fi
      done
      for i in $(seq "$n"); do wait_status "h$i" UP; done
      host_before=0
      for i in $(seq "$n"); do host_before=$((host_before + $(cpu_ticks "${host_pid[$i]}"))); done
      lb_before=$(cpu_ticks "$lb_pid")
      lb_sys_before=$(sys_ticks "$lb_pid")
      out=$(in_gen taskset -c "$gen_cores" wrk -t "$wrk_threads" -c "$conns" -d "${duration}s" \
        "http://$lb_addr/home")
      lb_after=$(cpu_ticks "$lb_pid")
      lb_sys_after=$(sys_ticks "$lb_pid")
      host_after=0
      for i in $(seq "$n"); do host_after=$((host_after + $(cpu_ticks "${host_pid[$i]}"))); done
      if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
        echo "scale-out, $set, $n copies, round $round: $(grep "Non-2xx\|Socket errors" <<<"$out" | tr '\n' ' ')" >&2
      fi
      requests=$(awk '/requests in/ {print $1}' <<<"$out")
      rps[$set,$n,$round]=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
      host_us[$set,$n,$round]=$(per_request $((host_after - host_before)) "$requests")
      lb_us[$set,$n,$round]=$(per_request $((lb_after - lb_before)) "$requests")
      lb_sys_us[$set,$n,$round]=$(per_request $((lb_sys_after - lb_sys_before)) "$requests")
    done
  done
  for i in 1 2 3 4; do admin "set server pageserve/h$i state ready" >/dev/null; done
  for i in 1 2 3 4; do wait_status "h$i" UP; done
}
per_request() {  # ticks requests -> microseconds per request
  awk -v t="$1" -v r="$2" -v hz="$hz" 'BEGIN { printf "%.1f", t * 1e6 / hz / r }'
}
restart_hosts() {  # folder of templates, or nothing for each host's own
  local i
  for i in $(seq "$max_hosts"); do
    stop_host "$i" TERM
    start_host "$i" "$@"
  done
  for i in $(seq "$max_hosts"); do wait_status "h$i" UP; done
}
if [ "$short" = 0 ]; then
  scale_out example
  restart_hosts "$root/bench/pages/work"
  scale_out work
  restart_hosts
  get "$lb_addr:80" | cmp -s - "$tmp/old.html" || fail "the hosts do not serve the example page again"
fi

median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
column() {  # array set n -> the rounds' values
  local -n a=$1
  local r out=()
  for r in $(seq "$rounds"); do out+=("${a[$2,$3,$r]}"); done
  echo "${out[*]}"
}

# ---- 2. to 4. share the paced load.
if [ "$short" = 1 ]; then
  rate=4000 load_conns=16
else
  rate=20000 load_conns=64
fi
gen_threads=$(count_cores "$gen_cores")
start_load() {  # name, pages...
  local name=$1
  shift
  local pages=()
  for p in "$@"; do pages+=(--page "$p"); done
  # Run directly, not through a shell function, so that $! is the client's own pid.
  ip netns exec "$gen" taskset -c "$gen_cores" "$client" "$lb_addr:80" "${pages[@]}" \
    --connections "$load_conns" \
    --threads "$gen_threads" --rate "$rate" --seconds 120 >"$tmp/$name.out" 2>"$tmp/$name.log" &
  load_pid=$!
}
stop_load() {  # a load generator that is gone already leaves no report, which is checked
  kill -TERM "$load_pid" 2>/dev/null || true
  wait "$load_pid" || true
  load_pid=
}
field() {  # file key line-tag -> the value after key on the line that starts with tag
  awk -v k="$2" -v t="$3" '$1 == t { for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' "$1"
}

# 2. failover: a steady second, the kill, a second and a half down, the start again, back in
# rotation, a steady second.
victim=2
retries_before=$(backend_total wretr)
start_load failover "$tmp/old.html"
sleep 1
kill -0 "$load_pid" 2>/dev/null || fail "the load generator did not start"
kill -USR1 "$load_pid"
stop_host "$victim" KILL
sleep 1.5
start_host "$victim"
wait_status "h$victim" UP
sleep 1
stop_load
retries_after=$(backend_total wretr)
fo_failed=$(field "$tmp/failover.out" failed requests)
fo_total=$(field "$tmp/failover.out" requests requests)
[ -n "$fo_total" ] || fail "the load generator gave no report (failover)"

# Out of rotation through the runtime API; once it has no request in progress, restarted.
restart_drained() {  # i [start_host's folder and mode]
  admin "set server pageserve/h$1 state drain" >/dev/null
  local start=$SECONDS
  until [ "$(stat_field "h$1" scur)" = 0 ]; do
    [ $((SECONDS - start)) -lt 10 ] || fail "h$1 still busy 10 s after the drain"
    sleep 0.02
  done
  stop_host "$1" TERM
  start_host "$1" "${@:2}"
}
# Back in rotation, but only once HAProxy's own check has seen the new process answer /home:
# a restart quicker than the checks would otherwise leave it UP from before, and a host whose
# new templates fail would get requests until its checks caught up.
back_in_rotation() {  # i
  admin "set server pageserve/h$1 health down" >/dev/null
  admin "set server pageserve/h$1 state ready" >/dev/null
}

# 3. rolling update: the new index.html lands on every host (no effect until a restart), then
# one host at a time: drain, wait until it has no request in progress, stop, start, wait for
# its /home, put back, wait until HAProxy has it UP again.
for i in $(seq "$max_hosts"); do
  sed 's|</body>|<p>Atualizado.</p>\n</body>|' "$site/index.html" >"$tmp/h$i/index.html.new"
  mv "$tmp/h$i/index.html.new" "$tmp/h$i/index.html"
done
cmp -s "$site/index.html" "$tmp/h1/index.html" && fail "the new index.html is not new"
# The new page, from a copy started on the new templates in a namespace of its own, so that
# the load generator knows both pages from the start.
mkdir -p "$tmp/ref"
cp "$tmp/h1"/*.html "$tmp/ref/"
(cd "$tmp/ref" && exec ip netns exec "$prefix-ref" taskset -c "${host_cores[0]}" "$pageserve") \
  >>"$tmp/ref.log" 2>&1 &
host_pid[ref]=$!
start=$SECONDS
until get "$ref_addr:5000" >"$tmp/new.html"; do
  [ $((SECONDS - start)) -lt 5 ] || fail "the new templates give no page"
  sleep 0.02
done
stop_host ref KILL
cmp -s "$tmp/old.html" "$tmp/new.html" && fail "the new templates give the old page"
start_load rolling "$tmp/old.html" "$tmp/new.html"
sleep 1
kill -0 "$load_pid" 2>/dev/null || fail "the load generator did not start"
for i in $(seq "$max_hosts"); do
  restart_drained "$i"
  get "$(host_addr "$i"):5000" | cmp -s - "$tmp/new.html" || fail "host $i does not serve the new page"
  back_in_rotation "$i"
  wait_status "h$i" UP
  sleep 0.5
done
kill -USR1 "$load_pid"
sleep 1
stop_load
ro_failed=$(field "$tmp/rolling.out" failed requests)
ro_total=$(field "$tmp/rolling.out" requests requests)
[ -n "$ro_total" ] || fail "the load generator gave no report (rolling update)"
# After the mark: the requests due once every host serves the new page; none may get the old
# one. pages_after gives the old page's count, then the new page's.
ro_after=$(field "$tmp/rolling.out" due_after mark)
ro_failed_after=$(field "$tmp/rolling.out" failed_after mark)
read -r ro_old_after ro_new_after < <(awk '$1 == "mark" { for (i = 1; i < NF; i++) if ($i == "pages_after") print $(i + 1), $(i + 2) }' "$tmp/rolling.out")
new_after=no
[ "$ro_after" -gt 0 ] && [ "$ro_old_after" = 0 ] && [ "$ro_failed_after" = 0 ] && new_after=yes

# 4. an update whose index.html fails to render, on host 1 alone: its /home answers 500, so
# HAProxy's check keeps it out of rotation and no client sees the 500; then host 1 gets the
# good templates back.
start_load broken "$tmp/new.html"
sleep 0.5
kill -0 "$load_pid" 2>/dev/null || fail "the load generator did not start"
mv "$tmp/h1/index.html" "$tmp/h1-index.html"
sed 's|</body>|{{.Nada}}\n</body>|' "$tmp/h1-index.html" >"$tmp/h1/index.html"
log_tag=-broken restart_drained 1 "" any
status=0
get "$(host_addr 1):5000" >/dev/null || status=$?
[ "$status" = 1 ] || fail "host 1 with a template that fails to render: /home gives status $status, not 500"
back_in_rotation 1
sleep 2  # four checks
broken_status=$(stat_field h1 status)
mv "$tmp/h1-index.html" "$tmp/h1/index.html"
restart_drained 1
back_in_rotation 1
wait_status h1 UP
sleep 0.5
stop_load
[ "$broken_status" = DOWN ] || fail "host 1 answers 500 to /home, but HAProxy has it $broken_status"
br_failed=$(field "$tmp/broken.out" failed requests)
[ -n "$br_failed" ] || fail "the load generator gave no report (update that fails to render)"

# ---- the table
echo "load at end: $(uptime | sed 's/.*load average: //')"
echo
if [ "$short" = 0 ]; then
  printf '%-34s %9s %7s %11s %10s %10s   %s\n' "scale-out (wrk, $conns connections)" req/s ratio \
    host_us/req lb_us/req lb_sys_us "req/s by round"
  for set in example work; do
    if [ "$set" = example ]; then echo "  examples/site (1 KB, ~9 us a copy)"
    else echo "  bench/pages/work (1 KB, ~70 us a copy)"; fi
    base=$(column rps "$set" 1 | median)
    for n in 1 2 4; do
      r=$(column rps "$set" "$n" | median)
      ratio[$set,$n]=$(awk -v a="$r" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
      printf '%-34s %9s %6sx %11s %10s %10s   %s\n' "    $n cop$([ "$n" = 1 ] && echo y || echo ies) of 1 core" "$r" \
        "${ratio[$set,$n]}" "$(column host_us "$set" "$n" | median)" "$(column lb_us "$set" "$n" | median)" \
        "$(column lb_sys_us "$set" "$n" | median)" "$(column rps "$set" "$n")"
    done
  done
  lb_n=$(count_cores "$lb_cores")
  echo "  us/req: CPU time per request (user + system) of the copies together and of HAProxy;"
  echo "  lb_sys_us: HAProxy's system part. With $lb_n cores, HAProxy carries at most about"
  echo "  $(awk -v c="$lb_n" -v u="$(column lb_us example 4 | median)" 'BEGIN { printf "%.0f", c * 1e6 / u }') req/s of the example page ($lb_n x 1e6 us / its lb_us/req at 4 copies)."
  echo
fi
printf '%-34s %9s %7s %7s %8s %6s %7s %8s %8s\n' "paced load ($rate req/s)" requests failed \
  non_200 sock_err short p99_ms p99_kill max_kill
row() {  # label file [p99 and max around the kill]
  printf '%-34s %9s %7s %7s %8s %6s %7s %8s %8s\n' "$1" "$(field "$2" requests requests)" \
    "$(field "$2" failed requests)" "$(field "$2" non_200 requests)" \
    "$(field "$2" socket_errors requests)" "$(field "$2" short requests)" \
    "$(field "$2" p99 latency_ms)" "${3:--}" "${4:--}"
}
row "  failover ($max_hosts copies, kill h$victim)" "$tmp/failover.out" \
  "$(field "$tmp/failover.out" p99_ms mark)" "$(field "$tmp/failover.out" max_ms mark)"
row "  rolling update ($max_hosts copies)" "$tmp/rolling.out"
row "  update that fails to render (h1)" "$tmp/broken.out"
echo "  (latency in ms, from when each request was due; around the kill: the requests due from"
echo "   1 s before it to 2 s after it)"
echo "HAProxy retried $((retries_after - retries_before)) requests during the failover (show stat wretr)"
echo "rolling update: $ro_after requests due after the last host was back: $ro_new_after new page, $ro_old_after old, $ro_failed_after failed"
echo "update that fails to render: HAProxy had h1 $broken_status while its /home answered 500; h1 wrote:"
head -2 "$tmp/h1-broken.log" | cut -c1-100 | sed 's/^/  /'
# pageserve writes to standard error only when something went wrong.
for f in $(seq -f "$tmp/h%g.log" "$max_hosts") "$tmp/ref.log"; do
  [ -s "$f" ] && { echo "$(basename "$f" .log) wrote:"; head -5 "$f" | sed 's/^/  /'; }
done
echo
if [ "$short" = 0 ]; then
  echo "scale-out: 1 copy 1.00x, 2 copies ${ratio[work,2]}x, 4 copies ${ratio[work,4]}x"
fi
echo "failover: $fo_failed failed of $fo_total"
echo "rolling update: $ro_failed failed of $ro_total, new page served after the roll: $new_after"
[ "$fo_failed" = 0 ] && [ "$ro_failed" = 0 ] && [ "$new_after" = yes ] && [ "$br_failed" = 0 ]
