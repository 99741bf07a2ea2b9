#!/usr/bin/env bash
# The start-up curve: read, parse and prepare of an index.html of 1, 10 and 100 MB, dense with
# actions and of plain text, one process per case (startup_bench), with the rate and the peak
# memory against the template's size, whole (peak/MB) and above what the process held before it
# read the template (own/MB; base_MB is the program, its libraries and the engine's code and
# tables, which weigh on a small template). Writes the table to OUT (bench/tmpl/startup.txt) and,
# with gnuplot (Debian gnuplot-nox), the chart OUT_SVG (bench/tmpl/startup.svg).
#   bench/tmpl/startup.sh            build/release must be built first
# Environment: SIZES ("1 10 100"), BUILD (build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
program=${BUILD:-$root/build/release}/bench/tmpl/startup_bench
[ -x "$program" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }
sizes=${SIZES:-1 10 100}
out=${OUT:-$root/bench/tmpl/startup.txt}
svg=${OUT_SVG:-$root/bench/tmpl/startup.svg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
  echo "# start-up of index.html: $(git -C "$root" rev-parse --short HEAD), load $(uptime | sed 's/.*load average: //')"
  printf '%-7s %8s %8s %8s %8s %8s %9s %9s %7s %8s %7s\n' kind MB read_s parse_s prep_s total_s MB/s \
    peak_MB peak/MB base_MB own/MB
  for kind in actions text; do
    for mb in $sizes; do
      (cd "$work" && timeout 600 "$program" "$kind" "$mb")
      rm -f "$work/index.html"
    done
  done
} | tee "$out"

command -v gnuplot >/dev/null || { echo "no gnuplot (Debian gnuplot-nox): no chart"; exit 0; }
grep -v '^#\|^kind' "$out" >"$work/data"
gnuplot <<PLOT
set terminal svg size 900,420 dynamic font "sans,12" background "white"
set output "$svg"
set multiplot layout 1,2 title "start-up of one template (read, parse, prepare)"
set logscale x
set xlabel "template size (MB)"
set key below
set grid
set ylabel "seconds"
set logscale y
plot "< grep ^actions $work/data" using 2:6 with linespoints title "dense with actions", \
     "< grep ^text $work/data" using 2:6 with linespoints title "plain text"
unset logscale y
set ylabel "peak memory / template size"
set yrange [0:*]
plot "< grep ^actions $work/data" using 2:9 with linespoints title "dense with actions", \
     "< grep ^text $work/data" using 2:9 with linespoints title "plain text", \
     "< grep ^actions $work/data" using 2:11 with linespoints dashtype 3 title "dense, above the process's own", \
     "< grep ^text $work/data" using 2:11 with linespoints dashtype 3 title "text, above the process's own", \
     4 with lines dashtype 2 title "target 4x"
unset multiplot
PLOT
echo "chart: $svg"
