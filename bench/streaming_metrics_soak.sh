#!/usr/bin/env bash
# Resident memory of a running tq-agent with the streaming-metrics poller on
# through a broker outage: the two substitutes on loopback, four open
# streaming sessions, a 1 s poll interval and the default 256-batch buffer.
#   bench/streaming_metrics_soak.sh [outage_seconds=1800]   (TQ_BIN_DIR selects the programs, default build/bin)
# The outage is every broker call answered 503 (heartbeats and metrics alike).
# Prints RSS before the outage, once the buffer is full, every 5 minutes, at
# the end of the outage and after the queue drained, plus the drop count the
# agent reported. Leaves out: TLS (the broker substitute is plain HTTP).
set -euo pipefail
cd "$(dirname "$0")/.."
outage=${1:-1800}
. bench/lib/agent_env.sh
env_init tq-metrics-soak
call() { env_curl -X "$1" -H 'Content-Type: application/json' --data "${3:-{\}}" "$2" >/dev/null; }
env_start_sims
for i in 1 2 3 4; do
  call POST "$service/_admin/sessions" "{\"session_id\":\"soak-$i\",\"user\":\"user$i\",\"server\":false}"
done
env_enroll_and_run "  heartbeat_interval: 10s
  metrics_poll_interval: 1s
"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$agent/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
pushes() {
  curl -sS --noproxy '*' "$broker/admin/requests?path=/api/v1/agent/metrics" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'
}

sleep 30  # the recovery scrape and some regular pushes
before=$(rss)
echo "before outage: RSS $(mib "$before"), batches pushed $(pushes)"
call POST "$broker/admin/faults" '{"path":"/api/v1/*","status":503,"count":-1}'
start=$(date +%s)
peak=$before
full=""
mark=300
while :; do
  sleep 10
  now=$(date +%s); elapsed=$((now - start)); r=$(rss)
  (( r > peak )) && peak=$r
  # 256 one-second ticks fill the buffer; give it a minute more.
  if [[ -z "$full" && $elapsed -ge 320 ]]; then full=$r; echo "buffer full (${elapsed} s): RSS $(mib "$r")"; fi
  if (( elapsed >= mark )); then echo "outage ${elapsed} s: RSS $(mib "$r")"; mark=$((mark + 300)); fi
  (( elapsed >= outage )) && break
done
end=$(rss)
echo "end of outage (${elapsed} s): RSS $(mib "$end"), peak $(mib "$peak")"
before_drain=$(pushes)
call DELETE "$broker/admin/faults"
sleep 20
after=$(rss)
drained=$(( $(pushes) - before_drain ))
drops=$(grep -o 'buffer overflow drops since last success.*count=[0-9]*' "$root/var/log/tq-agent/tq-agent.log" |
  sed 's/.*count=//' | tail -1 || true)
echo "after recovery: RSS $(mib "$after"), pushes in 20 s $drained, drops reported ${drops:-none}"
if [[ -n "$full" ]]; then echo "growth from full buffer to end of outage: $(( end - full )) KiB"; fi
