#!/usr/bin/env bash
# The exec watch measured on the whole agent process, as root:
#   capture  10,000 fork + exec of 10,000 distinct paths (hard links of one
#            static program that exits at once): the share of paths found
#            in the stored process snapshots, and the losses the agent
#            logged for the ones it missed;
#   cost     the agent's CPU time (every thread, from schedstat) during a
#            storm of 50,000 execs, per exec, with the watch and without it
#            (the same binary with CAP_SYS_ADMIN dropped), interleaved with
#            the floor (bench/exec_watch_floor: one fanotify group doing the
#            same reads per event and nothing else);
#   idle     CPU time and RSS of an idle agent over IDLE seconds, with and
#            without the watch, interleaved;
#   bound    200,000 execs over 20,000 distinct paths: the agent's peak RSS
#            (VmHWM) and the scans it ran against the ones due.
# Only the process collector runs, so the figures are the watch's and the
# process scan's. Medians of ROUNDS interleaved rounds.
# Usage: bench/exec_watch.sh BUILD_DIR [ROUNDS]   (BUILD_DIR built with
# -DQUORVIK_BENCH=ON: quorvik, bench/exec_storm, bench/exec_noop)
# CAPTURE, STORM, BOUND and IDLE scale the four parts down on a loaded
# machine (defaults 10000, 50000, 200000 execs and 20 s; 0 skips a part);
# BOUND_SECONDS ends the bound's storm after that long, however many execs
# it ran by then; BOUND_PATHS sets its distinct paths (default 20000: while
# learning, every new path also grows the baseline; 1 shows the watch alone).
set -euo pipefail
build=$(readlink -f "$1")
rounds=${2:-3}
idle=${IDLE:-20}
capture=${CAPTURE:-10000}
stormn=${STORM:-50000}
bound=${BOUND:-200000}
bound_secs=${BOUND_SECONDS:-}
bound_paths=${BOUND_PATHS:-20000}
bin=$build/src/cmd/quorvik/quorvik
storm=$build/bench/exec_storm
noop=$build/bench/exec_noop
floor=$build/bench/exec_watch_floor
[ "$(id -u)" = 0 ] || { echo "exec_watch.sh: run as root" >&2; exit 1; }
dir=$(mktemp -d /tmp/quorvik-exec-XXXXXX)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$dir"' EXIT

mkdir -p "$dir/links"
nlinks=$capture
[ "$bound" -gt 0 ] && [ "$nlinks" -lt "$bound_paths" ] && nlinks=$bound_paths
[ "$nlinks" -gt 0 ] || nlinks=1
/usr/bin/python3 -c 'import os, sys
for i in range(int(sys.argv[3])): os.link(sys.argv[1], f"{sys.argv[2]}{i}")' "$noop" "$dir/links/p" "$nlinks"

# start_agent with|without NAME: a fresh agent scanning every INTERVAL.
start_agent() {
  local mode=$1 name=$2 interval=${3:-2s}
  local home=$dir/$name
  rm -rf "$home"
  mkdir -p "$home/home" "$home/cfg/quorvik"
  printf 'scan_interval: %s\ncollectors:\n    network: false\n    filesystem: false\n    cron: false\n    users: false\n' \
    "$interval" >"$home/cfg/quorvik/config.yaml"
  : >"$home/log"
  local pre=()
  [ "$mode" = without ] && pre=(/usr/bin/setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin --)
  HOME="$home/home" XDG_CONFIG_HOME="$home/cfg" XDG_DATA_HOME="$home/data" \
    "${pre[@]}" "$bin" start -v 2>"$home/log" &
  pid=$!
  agent_home=$home
  wait_scans 2
}
scans() { grep -c '\[process\] snapshot saved' "$agent_home/log" || true; }
wait_scans() { # wait until N more scans than now... or N in total when called at start
  local want=$(($(scans) + $1))
  until [ "$(scans)" -ge "$want" ]; do sleep 0.05; done
}
stop_agent() { kill -TERM $pid; wait $pid || true; pid=; }
cpu_ns() { cat /proc/$pid/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }
status_kb() { awk -v k="$1:" '$1 == k {print $2}' /proc/$pid/status; }
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "== load before the run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

if [ "$capture" -gt 0 ]; then
echo "== capture: $capture execs of distinct paths"
start_agent with capture
"$storm" "$capture" "$dir/links/p" "$capture"
wait_scans 2
stop_agent
/usr/bin/python3 - "$agent_home/cfg/quorvik/data/quorvik.db" "$dir/links/p" "$agent_home/log" "$capture" <<'PY'
import json, re, sqlite3, sys
db, prefix, log, n = sys.argv[1:]
n = int(n)
want = {f"{prefix}{i}" for i in range(n)}
found = set()
for (data,) in sqlite3.connect(db).execute("SELECT data_json FROM snapshots WHERE collector='process'"):
    for p in json.loads(data)["processes"] or []:
        if p["binary_path"] in want:
            found.add(p["binary_path"])
lost = sum(int(m) for m in re.findall(r"Exec watch: (\d+) events lost", open(log).read()))
print(f"figure capture {len(found)}/{n} = {100 * len(found) / n:.2f}% (goal >= 99.9%); "
      f"missed {n - len(found)}, losses logged {lost}")
PY
fi

if [ "$stormn" -gt 0 ]; then
echo "== cost: agent CPU during $stormn execs of one path, with and without the watch"
for r in $(seq 1 "$rounds"); do
  for mode in with without floor; do
    if [ "$mode" = floor ]; then
      "$floor" "$dir" 2>"$dir/floor.log" &
      pid=$!
      sleep 0.5
      before=$(cpu_ns)
      "$storm" "$stormn" "$dir/links/p" 1 >/dev/null
      sleep 1 # the events still queued
      after=$(cpu_ns)
      stop_agent
      echo "$mode $(((after - before) / stormn))" >>"$dir/cost"
      echo "round $r $mode: $(((after - before) / stormn)) ns per exec ($(cat "$dir/floor.log"))"
      continue
    fi
    start_agent $mode cost-$mode
    before=$(cpu_ns)
    "$storm" "$stormn" "$dir/links/p" 1 >/dev/null
    wait_scans 1
    after=$(cpu_ns)
    stop_agent
    echo "$mode $(((after - before) / stormn))" >>"$dir/cost"
    echo "round $r $mode: $(((after - before) / stormn)) ns per exec"
  done
done
with=$(awk '$1 == "with" {print $2}' "$dir/cost" | median)
without=$(awk '$1 == "without" {print $2}' "$dir/cost" | median)
floorns=$(awk '$1 == "floor" {print $2}' "$dir/cost" | median)
echo "figure cost per exec: with watch ${with} ns, without ${without} ns, watch's share $(((with - without))) ns (limit 20000 ns; ratio $(awk -v a="$with" 'BEGIN {printf "%.3f", a / 20000}') of the limit)"
echo "figure watch's share against the floor: $(((with - without))) ns vs ${floorns} ns, ratio $(awk -v a="$((with - without))" -v b="$floorns" 'BEGIN {printf "%.3f", a / b}')"
fi

if [ "$idle" -gt 0 ]; then
echo "== idle: ${idle}s without execs by the benchmark"
for r in $(seq 1 "$rounds"); do
  for mode in with without; do
    start_agent $mode idle-$mode 1s
    before=$(cpu_ns)
    sleep "$idle"
    after=$(cpu_ns)
    echo "$mode $(((after - before) / idle / 1000)) $(status_kb VmRSS)" >>"$dir/idle"
    stop_agent
  done
done
for mode in with without; do
  echo "idle $mode: CPU $(awk -v m=$mode '$1 == m {print $2}' "$dir/idle" | median) us/s, RSS $(awk -v m=$mode '$1 == m {print $3}' "$dir/idle" | median) kB"
done
echo "figure idle CPU ratio with/without $(awk '{c[$1] = c[$1] " " $2} END {print c["with"] " /" c["without"]}' "$dir/idle") us/s (other execs on the host count too)"
echo "figure idle RSS ratio with/without $(awk '{r[$1] = r[$1] " " $3} END {print r["with"] " /" r["without"]}' "$dir/idle") kB"
fi

[ "$bound" -gt 0 ] || exit 0
echo "== bound: $bound execs over $bound_paths distinct paths, scans every 5s${bound_secs:+, for ${bound_secs}s at most}"
start_agent with bound 5s
rss0=$(status_kb VmRSS)
s0=$(scans)
t0=$(date +%s.%N)
"$storm" "$bound" "$dir/links/p" "$bound_paths" 2 "$bound_secs" >"$dir/storm" &
spid=$!
# The agent's memory while the storm runs, every 30 s.
while kill -0 $spid 2>/dev/null; do
  for _ in $(seq 60); do kill -0 $spid 2>/dev/null && sleep 0.5; done
  kill -0 $spid 2>/dev/null || break
  echo "  $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%4.0f", b - a}')s: VmRSS $(status_kb VmRSS) kB, VmHWM $(status_kb VmHWM) kB, scans $(($(scans) - s0))"
done
wait $spid
t1=$(date +%s.%N)
cat "$dir/storm"
wait_scans 1
hwm=$(status_kb VmHWM)
ran=$(($(scans) - s0))
stop_agent
execs=$(awk '{print $2}' "$dir/storm")
due=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%d", (b - a) / 5}')
lost=$({ grep -o 'Exec watch: [0-9]* events lost' "$agent_home/log" || true; } | awk '{s += $3} END {print s + 0}')
echo "storm ran $execs execs in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}')s; scans ran $ran (due during the storm: $due, plus the one after)"
echo "figure bound: RSS before ${rss0} kB, peak ${hwm} kB (ratio $(awk -v a="$hwm" -v b="$rss0" 'BEGIN {printf "%.2f", a / b}')) over $execs execs; losses logged $lost"
