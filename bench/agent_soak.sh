#!/usr/bin/env bash
# Resident memory and CPU time of a running tq-agent against the two
# substitutes at a 10 s heartbeat, sampled once a second.
#   bench/agent_soak.sh [seconds=120]    (TQ_BIN_DIR selects the programs, default build/bin)
# Prints the median RSS and the CPU time extrapolated to seconds per hour.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-120}
bin=${TQ_BIN_DIR:-$PWD/build/bin}
root=$(mktemp -d "${TMPDIR:-/tmp}/tq-soak.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
export TQ_AGENT_ROOT="$root"
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NOTIFY_SOCKET

wait_port() {
  for _ in $(seq 1 200); do
    grep -q '^listening on ' "$1" 2>/dev/null && { sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1" | head -1; return; }
    sleep 0.05
  done
  echo "soak: $1 not listening" >&2; exit 1
}
listen_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/tq-broker-sim" --port 0 --enroll-token soak-token >"$root/broker.out" 2>&1 & pids+=($!)
"$bin/tq-service-sim" --port 0 --agent-events "127.0.0.1:$listen_port" >"$root/service.out" 2>&1 & pids+=($!)
bport=$(wait_port "$root/broker.out"); sport=$(wait_port "$root/service.out")
mkdir -p "$root/etc/tq-agent"
printf 'agent:\n  heartbeat_interval: 10s\n  listen_port: %s\ntq_service:\n  port: %s\n' "$listen_port" "$sport" \
  >"$root/etc/tq-agent/config.yaml"
"$bin/tq-agent" enroll --server "http://127.0.0.1:$bport" --token soak-token --skip-service-check >/dev/null 2>&1
"$bin/tq-agent" run >"$root/agent.out" 2>&1 & agent=$!; pids+=($agent)
# One live session so every beat carries a session report.
sleep 1
curl -sS --noproxy '*' -X POST -H 'Content-Type: application/json' \
  --data '{"session_id":"soak-1","user":"alice","server":false}' "http://127.0.0.1:$sport/_admin/sessions" >/dev/null

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
t0=$(ticks); start=$(date +%s.%N)
rss=()
for _ in $(seq 1 "$duration"); do
  sleep 1
  rss+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")")
done
t1=$(ticks); end=$(date +%s.%N)
beats=$(curl -sS --noproxy '*' "http://127.0.0.1:$bport/admin/requests?path=/api/v1/agent/heartbeat" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))')
python3 - "$t0" "$t1" "$hz" "$start" "$end" "$beats" "${rss[@]}" <<'PY'
import statistics, sys
t0, t1, hz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
start, end, beats = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
rss = [int(x) for x in sys.argv[7:]]
wall = end - start
cpu = (t1 - t0) / hz
print(f"wall {wall:.1f} s, heartbeats {beats}, CPU {cpu:.2f} s")
print(f"CPU seconds per hour: {cpu / wall * 3600:.2f}")
print(f"RSS median {statistics.median(rss) / 1024:.1f} MiB (min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f})")
PY
