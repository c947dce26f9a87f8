#!/bin/sh
# Resident memory of an idle agent after ten scans: local-only by default;
# with STREAM=1 the agent holds a connected cloud stream to the test
# receiver (testdata/cloud/receiver.py on loopback) while it scans.
# Usage: [STREAM=1] [DETAIL=1] bench/agent_rss.sh path/to/quorvik
set -eu
bin=$(readlink -f "$1")
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/quorvik-rss-XXXXXX)
pid= rpid=
trap 'kill $pid $rpid 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/xdg-config/quorvik"
printf 'scan_interval: 1s\n' >"$dir/xdg-config/quorvik/config.yaml"
if [ -n "${STREAM:-}" ]; then
  mkfifo "$dir/recv-in"
  /usr/bin/python3 "$src/testdata/cloud/receiver.py" <"$dir/recv-in" >"$dir/recv-out" 2>&1 &
  rpid=$!
  exec 3>"$dir/recv-in"  # keeps the receiver's command pipe open
  until grep -q '"listening"' "$dir/recv-out" 2>/dev/null; do sleep 0.05; done
  port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$dir/recv-out" | head -1)
  mkdir -p "$dir/xdg-config/kavrin"
  printf 'rss-bench-secret\n' >"$dir/xdg-config/kavrin/secret"
  printf 'cloud:\n    receiver_url: ws://127.0.0.1:%s\n' "$port" \
    >>"$dir/xdg-config/quorvik/config.yaml"
fi
# The log exists before the agent starts, so the wait below never misreads it.
: >"$dir/log"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/xdg-config" XDG_DATA_HOME="$dir/xdg-data" \
  "$bin" start -v 2>"$dir/log" &
pid=$!
while [ "$(grep -c '\[users\] snapshot saved' "$dir/log" || true)" -lt 10 ]; do sleep 0.05; done
sleep 0.5
if [ -n "${STREAM:-}" ] && ! grep -q 'WebSocket connected to' "$dir/log"; then
  echo "the stream did not connect:" >&2
  cat "$dir/log" >&2
  exit 1
fi
grep -E "VmRSS|VmHWM|RssAnon|RssFile" "/proc/$pid/status"
if [ -n "${DETAIL:-}" ]; then awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{r[name]+=$2} END{for(n in r) if(r[n]>100) print r[n], n}' "/proc/$pid/smaps" | sort -rn; fi
