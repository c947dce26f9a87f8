#!/bin/sh
# Resident memory of an idle agent in local-only mode after ten scans.
# Usage: bench/agent_rss.sh path/to/quorvik
set -eu
bin=$(readlink -f "$1")
dir=$(mktemp -d /tmp/quorvik-rss-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/xdg-config/quorvik"
printf 'scan_interval: 200ms\n' >"$dir/xdg-config/quorvik/config.yaml"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/xdg-config" XDG_DATA_HOME="$dir/xdg-data" \
  "$bin" start -v 2>"$dir/log" &
pid=$!
while [ "$(grep -c '\[users\] snapshot saved' "$dir/log" || true)" -lt 10 ]; do sleep 0.05; done
sleep 0.5
grep -E "VmRSS|VmHWM|RssAnon|RssFile" "/proc/$pid/status"
if [ -n "${DETAIL:-}" ]; then awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{r[name]+=$2} END{for(n in r) if(r[n]>100) print r[n], n}' "/proc/$pid/smaps" | sort -rn; fi
