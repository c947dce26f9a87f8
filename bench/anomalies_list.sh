#!/bin/sh
# `anomalies list --severity high -n 20` over a store of 1,000,000 anomaly
# rows, whole process against whole process: the same query typed into the
# sqlite3 shell (which opens the same file, runs the statement and prints
# the rows). Rounds are interleaved; the medians of CPU time (user + system,
# children included) and of wall time are printed, with their ratio.
# Usage: bench/anomalies_list.sh path/to/quorvik [rows] [rounds]
# Needs ~400 MB free under ${TMPDIR:-/tmp}; removes everything it made.
set -eu
bin=$(readlink -f "$1")
rows=${2:-1000000}
rounds=${3:-31}
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvik-list-XXXXXX")
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/cfg" XDG_DATA_HOME="$dir/data" TZ=UTC
mkdir -p "$HOME" "$XDG_CONFIG_HOME/quorvik/data"
db="$XDG_CONFIG_HOME/quorvik/data/quorvik.db"
"$bin" status >/dev/null # creates the file with its schema

# One row a second back from now, types mixed as on a busy host: about 29 %
# of the rows are high or critical.
echo "== seeding $rows anomalies"
/usr/bin/sqlite3 "$db" <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows),
k(i, r) AS (SELECT i, abs(random()) % 100 FROM n)
INSERT INTO anomalies (id, collector, anomaly_type, severity, summary, details_json, detected_at)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-a' || substr(lower(hex(randomblob(2))), 2) ||
         '-' || lower(hex(randomblob(6))),
       CASE WHEN r < 50 THEN 'process' WHEN r < 85 THEN 'network' WHEN r < 93 THEN 'filesystem'
            WHEN r < 97 THEN 'cron' ELSE 'users' END,
       CASE WHEN r < 50 THEN 'new_process' WHEN r < 70 THEN 'new_outbound_dest'
            WHEN r < 85 THEN 'new_listening_port' WHEN r < 93 THEN 'config_changed'
            WHEN r < 97 THEN 'new_cron_job' WHEN r = 97 THEN 'new_user'
            WHEN r = 98 THEN 'new_ssh_key' ELSE 'new_login_source' END,
       CASE WHEN r < 70 THEN 'medium' WHEN r < 97 THEN 'high' WHEN r < 99 THEN 'critical'
            ELSE 'medium' END,
       'New process: /opt/app/releases/' || i || '/bin/worker',
       '{"binary_path":"/opt/app/releases/' || i || '/bin/worker","cmdline":"worker --port ' ||
         (i % 50000) || '","parent_path":"/usr/lib/systemd/systemd","pid":' || (i % 4000000) || '}',
       strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || ($rows - i) || ' seconds') || '.' ||
         printf('%06d', i % 1000000) || ' +0000 UTC'
FROM k;
COMMIT;
SQL
ls -l "$db" | awk '{printf "== database: %.0f MB\n", $5 / 1048576}'

sql="SELECT id, collector, anomaly_type, severity, summary, details_json, detected_at, synced FROM anomalies WHERE severity IN ('high', 'critical') ORDER BY detected_at DESC LIMIT 20;"
# Both print the same 20 rows (the shell in its own format).
"$bin" anomalies list --severity high -n 20 >"$dir/ours"
/usr/bin/sqlite3 "$db" "$sql" >"$dir/shell"
test "$(wc -l <"$dir/ours")" -eq 20 && test "$(wc -l <"$dir/shell")" -eq 20
cut -d'|' -f1 "$dir/shell" >"$dir/shell-ids"
"$bin" anomalies list --severity high -n 20 --json | /usr/bin/python3 -c '
import json, sys
print("\n".join(a["id"] for a in json.load(sys.stdin)["anomalies"]))' >"$dir/our-ids"
cmp -s "$dir/shell-ids" "$dir/our-ids" || { echo "the two runs disagree" >&2; exit 1; }

/usr/bin/python3 - "$bin" "$db" "$sql" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time
bin, db, sql, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cmds = {
    "quorvik": [bin, "anomalies", "list", "--severity", "high", "-n", "20"],
    "sqlite3": ["/usr/bin/sqlite3", db, sql],
}
def once(argv):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    assert status == 0, argv
    return ru.ru_utime + ru.ru_stime, wall
for argv in cmds.values():  # warm the page cache and the loader
    once(argv)
cpu = {k: [] for k in cmds}
wall = {k: [] for k in cmds}
for _ in range(rounds):
    for k, argv in cmds.items():
        c, w = once(argv)
        cpu[k].append(c)
        wall[k].append(w)
def ms(v):
    return "%.2f ms" % (v * 1000)
for k in cmds:
    print("%-8s cpu median %s p99 %s | wall median %s max %s" % (
        k, ms(statistics.median(cpu[k])), ms(sorted(cpu[k])[int(0.99 * (rounds - 1))]),
        ms(statistics.median(wall[k])), ms(max(wall[k]))))
c = statistics.median(cpu["quorvik"]) / statistics.median(cpu["sqlite3"])
w = statistics.median(wall["quorvik"]) / statistics.median(wall["sqlite3"])
print("figure anomalies list --severity high -n 20, 1M rows: cpu %.2fx, wall %.2fx the sqlite3 "
      "shell (goal <= 2x)" % (c, w))
PY
