#!/usr/bin/env bash
# The outbox against the test receiver (testdata/cloud/receiver.py) on
# loopback: drain throughput of a backlog of N unsent anomalies (default
# 100,000), and how late the scans run while it drains, against the same
# agent scanning with an empty outbox. Interleaved rounds; medians.
#
# Scan start times come from a fake `last` on PATH (the users collector runs
# it once per scan) that writes a nanosecond stamp, so lateness is exact:
# scan k should start at start + k * interval.
#
# Usage: bench/outbox_drain.sh path/to/quorvik [rounds=3] [anomalies=100000]
# Prints "figure ..." lines: throughput against the paced maximum (10
# messages of 500 a second = 5,000 anomalies/s) and the worst lateness
# against the 1 s limit.
set -euo pipefail
bin=$(readlink -f "$1")
rounds=${2:-3}
count=${3:-100000}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/quorvik-drain-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# One agent run over a fresh home: $1 = anomalies to seed, $2 = seconds of
# scans to record after the drain started (or in total without a backlog).
# Writes "<anomalies/s or -> <lateness samples...>" to stdout.
run_once() {
  local seed=$1 seconds=$2 home="$dir/run-$RANDOM"
  mkdir -p "$home/home" "$home/bin" "$home/xdg-config/quorvik/data" "$home/xdg-config/kavrin"
  printf '#!/bin/sh\ndate +%%s.%%N >>%s/scans\nexit 0\n' "$home" >"$home/bin/last"
  printf '#!/bin/sh\nexit 0\n' >"$home/bin/systemctl"
  chmod +x "$home/bin/last" "$home/bin/systemctl"
  mkfifo "$home/recv-in"
  /usr/bin/python3 "$src/testdata/cloud/receiver.py" <"$home/recv-in" >"$home/recv-out" 2>&1 &
  local rpid=$!
  pids+=("$rpid")
  exec 3>"$home/recv-in"
  until grep -q '"listening"' "$home/recv-out" 2>/dev/null; do sleep 0.05; done
  local port
  port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$home/recv-out" | head -1)
  printf 'drain-bench-secret\n' >"$home/xdg-config/kavrin/secret"
  printf 'scan_interval: 1s\ncloud:\n    receiver_url: ws://127.0.0.1:%s\n' "$port" \
    >"$home/xdg-config/quorvik/config.yaml"
  local env=(HOME="$home/home" XDG_CONFIG_HOME="$home/xdg-config" XDG_DATA_HOME="$home/xdg-data"
    PATH="$home/bin:/usr/bin:/bin" TZ=UTC)
  env "${env[@]}" "$bin" status >/dev/null
  local db="$home/xdg-config/quorvik/data/quorvik.db"
  sqlite3 "$db" "INSERT INTO state (key, value) VALUES ('mode', 'monitoring'),
    ('learning_started_at', '2026-03-01T00:00:00Z'), ('learning_completed_at', '2026-03-04T00:00:00Z');"
  if [ "$seed" -gt 0 ]; then
    # Anomalies of a realistic size: a new process with its details.
    sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $seed - 1)
      INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, detected_at)
      SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'process', 'new_process', 'medium',
        'New process: /opt/vendor/bin/tool-' || i,
        '{\"binary_path\":\"/opt/vendor/bin/tool-' || i || '\",\"cmdline\":\"/opt/vendor/bin/tool-' || i ||
        ' --serve --port 8' || (i % 1000) || '\",\"name\":\"tool-' || i || '\",\"pid\":' || (1000 + i % 30000) ||
        ',\"ppid\":1}', '2026-03-05 10:00:00.123456 +0000 UTC' FROM n;"
  fi
  env "${env[@]}" "$bin" start 2>"$home/log" &
  local apid=$!
  pids+=("$apid")
  local deadline=$((SECONDS + 600))
  if [ "$seed" -gt 0 ]; then
    # Until the receiver has every message of the backlog.
    until [ "$(grep -c '"ev": "msg"' "$home/recv-out")" -ge $(((seed + 499) / 500)) ]; do
      [ $SECONDS -lt $deadline ] || { echo "drain did not finish" >&2; cat "$home/log" >&2; exit 1; }
      sleep 0.5
    done
  else
    sleep "$seconds"
  fi
  kill -TERM "$apid"
  wait "$apid" || true
  exec 3>&-
  kill "$rpid" 2>/dev/null || true
  wait "$rpid" 2>/dev/null || true
  /usr/bin/python3 - "$home" "$seed" <<'EOF'
import json, sys
home, seed = sys.argv[1], int(sys.argv[2])
opened = None
msgs = []
n = 0
for line in open(home + "/recv-out"):
    e = json.loads(line)
    if e["ev"] == "open" and opened is None:
        opened = e["t"]
    if e["ev"] == "msg":
        d = json.loads(e["text"])
        if d["type"] == "qv_anomalies":
            msgs.append(e["t"])
            n += len(d["data"]["anomalies"])
scans = [float(x) for x in open(home + "/scans")]
# Lateness of every scan against the grid of the first one.
late = [s - scans[0] - k * 1.0 for k, s in enumerate(scans)]
if seed:
    # Scans that ran while the drain did (the receiver's clock is not the
    # wall clock: take the drain's length from the start of the scans).
    span = msgs[-1] - opened if msgs else 0
    late = [l for s, l in zip(scans, late) if s <= scans[0] + span + 1]
    rate = n / (msgs[-1] - opened)
    print(f"{rate:.1f}", " ".join(f"{l:.4f}" for l in late))
else:
    print("-", " ".join(f"{l:.4f}" for l in late))
EOF
  rm -rf "$home"
}

echo "== load before the run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
rates=()
drain_late=()
idle_late=()
for r in $(seq "$rounds"); do
  out=$(run_once "$count" 0)
  read -r rate rest <<<"$out"
  rates+=("$rate")
  drain_late+=($rest)
  secs=$(awk -v n="$count" 'BEGIN { print int(n / 5000) + 2 }')
  out=$(run_once 0 "$secs")
  read -r _ rest <<<"$out"
  idle_late+=($rest)
  echo "round $r: ${rate} anomalies/s"
done

/usr/bin/python3 - "${rates[*]}" "${drain_late[*]}" "${idle_late[*]}" <<'EOF'
import statistics, sys
rates = [float(x) for x in sys.argv[1].split()]
drain = sorted(float(x) for x in sys.argv[2].split())
idle = sorted(float(x) for x in sys.argv[3].split())
def pct(v, p):
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
rate = statistics.median(rates)
print(f"drain throughput: median {rate:.0f} anomalies/s over {len(rates)} rounds {rates}")
print(f"scan lateness during the drain: median {pct(drain, 50)*1000:.1f} ms, p99 {pct(drain, 99)*1000:.1f} ms, max {drain[-1]*1000:.1f} ms ({len(drain)} scans)")
print(f"scan lateness without a backlog: median {pct(idle, 50)*1000:.1f} ms, p99 {pct(idle, 99)*1000:.1f} ms, max {idle[-1]*1000:.1f} ms ({len(idle)} scans)")
print(f"figure outbox drain throughput {rate:.0f}/s vs paced maximum 5000/s: ratio {rate/5000:.3f} (goal ~1)")
print(f"figure scan lateness max during drain {drain[-1]*1000:.1f} ms vs limit 1000 ms: ratio {drain[-1]:.3f} (goal <= 1)")
print(f"figure scan lateness p99 during drain vs without backlog: {pct(drain, 99)*1000:.1f} ms vs {pct(idle, 99)*1000:.1f} ms")
EOF
