#!/usr/bin/env bash
# Memory, threads, descriptors and CPU of a running tq-agent over a given time:
# HTTPS to tq-broker-sim (private CA in server.ca_cert), one live session in
# tq-service-sim, system and streaming metrics switched on by the broker's
# policies. Sampled every SAMPLE seconds (default 10) after a 30 s settle.
#   bench/agent_soak.sh [seconds=1800] [heartbeat_interval_seconds=30]
#   (TQ_BIN_DIR selects the programs, default build/bin; METRICS=off leaves
#   both metrics off, for the idle figure)
# Prints min/median/max and the least-squares slope per hour of RSS, PSS and
# USS (smaps_rollup; USS = private clean + private dirty), threads and open
# descriptors, and the agent's CPU (utime+stime, all threads) as seconds per
# hour over the whole run and per minute (min/median/max).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-1800}
interval=${2:-30}
sample=${SAMPLE:-10}
. bench/lib/agent_env.sh
env_init tq-soak
env_tls
env_start_sims
env_enroll_and_run "  heartbeat_interval: ${interval}s
"
sleep 1
env_session soak-1 alice
# Policies carry the interval too: once they apply, theirs is the one used.
metrics=true
[[ ${METRICS:-on} == off ]] && metrics=false
env_policies "{\"metrics_enabled\":$metrics,\"stream_metrics_enabled\":$metrics,\"heartbeat_interval_sec\":$interval}"
sleep 30

hz=$(getconf CLK_TCK)
# "tid name on-CPU-ns" per live thread (schedstat is exact; stat's ticks are 10 ms).
thread_times() {
  for t in /proc/$1/task/*; do echo "${t##*/} $(tr ' ' '_' <"$t/comm") $(cut -d' ' -f1 "$t/schedstat")"; done
}
out="$root/samples"
start=$(date +%s.%N)
beats0=$(env_beats)
end_at=$(($(date +%s) + duration))
while :; do
  now=$(date +%s.%N)
  ticks=$(awk '{print $14 + $15}' "/proc/$agent/stat")
  read -r rss threads < <(awk '/^VmRSS:/ {r=$2} /^Threads:/ {t=$2} END {print r, t}' "/proc/$agent/status")
  read -r pss uss < <(awk '/^Pss:/ {p=$2} /^Private_(Clean|Dirty):/ {u+=$2} END {print p, u}' "/proc/$agent/smaps_rollup")
  fds=$(find "/proc/$agent/fd" -mindepth 1 -maxdepth 1 | wc -l)
  oncpu=$(cat /proc/$agent/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s}')
  echo "$now $ticks $rss $pss $uss $threads $fds $oncpu" >>"$out"
  [ -f "$root/threads0" ] || thread_times "$agent" >"$root/threads0"
  (($(date +%s) >= end_at)) && break
  sleep "$sample"
done
beats=$(($(env_beats) - beats0))
thread_times "$agent" >"$root/threads1"
python3 - "$out" "$hz" "$beats" "$interval" "$metrics" "$root/threads0" "$root/threads1" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
hz, beats, interval, metrics = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "true"
def threads(path):
    return {tid: (name, int(ns)) for tid, name, ns in (l.split() for l in open(path))}
th0, th1 = threads(sys.argv[6]), threads(sys.argv[7])
t = [r[0] - rows[0][0] for r in rows]
wall = t[-1]
def slope(ys, xs=None):  # least squares, per hour
    xs = xs or t
    mt, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mt) ** 2 for x in xs)
    return sum((x - mt) * (y - my) for x, y in zip(xs, ys)) / den * 3600 if den else 0.0
print(f"wall {wall:.0f} s, {len(rows)} samples, heartbeat interval {interval} s, heartbeats {beats}; TLS, 1 session, metrics {'on' if metrics else 'off'}")
for name, col, unit, scale in (("RSS", 2, "MiB", 1024), ("PSS", 3, "MiB", 1024), ("USS", 4, "MiB", 1024),
                               ("threads", 5, "", 1), ("fds", 6, "", 1)):
    ys = [r[col] / scale for r in rows]
    print(f"{name:<8} min {min(ys):7.2f}  median {statistics.median(ys):7.2f}  max {max(ys):7.2f} {unit:<3}"
          f"  slope {slope(ys):+8.3f} {unit}/h")
cpu = (rows[-1][1] - rows[0][1]) / hz
print(f"CPU      {cpu:.2f} s in {wall:.0f} s = {cpu / wall * 3600:.2f} CPU-s/h"
      + (f", {cpu / beats * 1000:.1f} ms per heartbeat (all work included)" if beats else ""))
exact = (rows[-1][7] - rows[0][7]) / 1e9
print(f"CPU      {exact:.3f} s exact (schedstat of the threads alive at both ends) = {exact / wall * 3600:.2f} CPU-s/h")
split = sorted(((th1[k][1] - th0[k][1]) / 1e9 / wall * 3600, th1[k][0]) for k in th1 if k in th0)
print("  by thread, busiest first, CPU-s/h: " + ", ".join(f"{rate:.2f}" for rate, _ in reversed(split)))
# Per-minute rates: each from the first sample at least 60 s after the last.
rates, at, i = [], [], 0
for j in range(1, len(rows)):
    if t[j] - t[i] >= 60:
        rates.append((rows[j][1] - rows[i][1]) / hz / (t[j] - t[i]) * 3600)
        at.append((t[i] + t[j]) / 2)
        i = j
if len(rates) > 1:
    print(f"CPU-s/h per minute: min {min(rates):.2f}  median {statistics.median(rates):.2f}  max {max(rates):.2f}"
          f"  slope {slope(rates, at):+.3f} per h")
PY
