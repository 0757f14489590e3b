#!/usr/bin/env bash
# CPU cost of one heartbeat of the real tq-agent process: HTTPS to
# tq-broker-sim (pinned private CA) with one live session in tq-service-sim,
# its streaming server running (so the agent has a server pid to check).
# Two runs: the broker keeps the connection alive between beats, and the
# broker's idle timeout is below the interval so every beat opens a new TLS
# connection. CPU is the agent's utime+stime (all threads) from
# /proc/PID/stat over N beats after a warm-up, so it includes everything the
# agent did in that time, not only the exchange; clock ticks are 10 ms, hence
# the many beats. A second line splits it by thread from schedstat (exact,
# threads alive at both ends): the run loop that beats, and the rest (timer
# thread, streaming-metrics poller, listener). A third line is the floor:
# build/bench/heartbeat_floor doing the same system work (sleeps, loopback
# GETs, /proc reads and the periodic walk, file checks, the TLS POST) without
# the agent, on the same substitutes.
#   bench/agent_heartbeat.sh [beats=60]
#   TQ_BIN_DIR selects the programs (default build/bin); TQ_AGENT_BIN the agent alone.
#   TQ_PERF_DIR=DIR also records the agent with perf over the measured beats
#   (DIR/kept-alive.data, DIR/new-connection.data); the CPU figure then
#   includes the sampling's own cost. TQ_PERF_CALLGRAPH sets perf's call-graph
#   option (default -g; "--call-graph dwarf,16384" for stacks through code
#   built without frame pointers).
set -euo pipefail
cd "$(dirname "$0")/.."
beats=${1:-60}
bin=${TQ_BIN_DIR:-$PWD/build/bin}
agent_bin=${TQ_AGENT_BIN:-$bin/tq-agent}
floor_bin=${TQ_FLOOR_BIN:-$PWD/build/bench/heartbeat_floor}
work=$(mktemp -d "${TMPDIR:-/tmp}/tq-hbbench.XXXXXX")
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NOTIFY_SOCKET

# A private CA and a server certificate for 127.0.0.1, in $work/tls.
source bench/lib/agent_env.sh
root=$work env_tls

beat_count() {
  curl -sS --noproxy '*' --cacert "$work/tls/ca.pem" \
    "https://127.0.0.1:$bport/admin/requests?path=/api/v1/agent/heartbeat" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'
}
wait_beats() {
  for _ in $(seq 1 $((beats * 40 + 400))); do
    (($(beat_count) >= $1)) && return
    sleep 0.05
  done
  echo "bench: the agent stopped beating (see $root/agent.out)" >&2
  exit 1
}

# "tid on-CPU-ns" per live thread (schedstat is exact; stat's ticks are 10 ms).
thread_times() {
  for t in /proc/$1/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"; done
}

# run NAME INTERVAL BROKER_IDLE_TIMEOUT_S
run() {
  local name=$1 interval=$2 idle=$3
  root="$work/$name"
  mkdir -p "$root/etc/tq-agent"
  export TQ_AGENT_ROOT="$root"
  local listen_port
  listen_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$bin/tq-broker-sim" --port 0 --enroll-token bench-token --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key" \
    --keep-alive-timeout "$idle" >"$root/broker.out" 2>&1 &
  pids+=($!)
  "$bin/tq-service-sim" --port 0 --agent-events "127.0.0.1:$listen_port" >"$root/service.out" 2>&1 &
  pids+=($!)
  bport=$(env_wait_port "$root/broker.out")
  local sport
  sport=$(env_wait_port "$root/service.out")
  printf 'server:\n  ca_cert: %s\nagent:\n  heartbeat_interval: %s\n  listen_port: %s\ntq_service:\n  port: %s\n' \
    "$work/tls/ca.pem" "$interval" "$listen_port" "$sport" >"$root/etc/tq-agent/config.yaml"
  "$agent_bin" enroll --server "https://127.0.0.1:$bport" --token bench-token --skip-service-check >"$root/enroll.out" 2>&1 ||
    { cat "$root/enroll.out" >&2; exit 1; }
  # The environment the installed unit gives it.
  MALLOC_ARENA_MAX=1 "$agent_bin" run >"$root/agent.out" 2>&1 &
  local agent=$!
  pids+=($agent)
  sleep 1
  curl -sS --noproxy '*' -X POST -H 'Content-Type: application/json' \
    --data "{\"session_id\":\"bench-$$-$name\",\"user\":\"alice\",\"server\":true}" \
    "http://127.0.0.1:$sport/_admin/sessions" >/dev/null
  wait_beats 3
  local c0 t0 c1 t1
  c0=$(beat_count)
  t0=$(awk '{print $14 + $15}' "/proc/$agent/stat")
  thread_times "$agent" >"$root/threads0"
  local perf=""
  if [[ -n "${TQ_PERF_DIR:-}" ]]; then
    perf record -q -F 1999 ${TQ_PERF_CALLGRAPH:--g} -p "$agent" -o "$TQ_PERF_DIR/$name.data" >/dev/null 2>&1 &
    perf=$!
  fi
  wait_beats $((c0 + beats))
  [[ -n "$perf" ]] && { kill -INT "$perf"; wait "$perf" || true; }
  t1=$(awk '{print $14 + $15}' "/proc/$agent/stat")
  thread_times "$agent" >"$root/threads1"
  c1=$(beat_count)
  # The sessions the last beat reported: the session must have stayed live.
  local live
  live=$(curl -sS --noproxy '*' --cacert "$work/tls/ca.pem" \
    "https://127.0.0.1:$bport/admin/requests?path=/api/v1/agent/heartbeat" |
    python3 -c 'import json,sys; b=json.loads(json.load(sys.stdin)["requests"][-1]["body"]); print(len((b.get("local_streams") or {}).get("sessions") or []))')
  python3 - "$name" "$interval" "$((c1 - c0))" "$((t1 - t0))" "$(getconf CLK_TCK)" "$live" "$root" <<'PY'
import sys
name, interval, n, ticks, hz, live, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], sys.argv[7]
print(f"{name:<16} interval {interval:<6} beats {n:3d}   agent CPU per beat {ticks / hz / n * 1000:6.2f} ms"
      f"   (live sessions reported: {live})")
def load(path):
    return {t: int(ns) for t, ns in (line.split() for line in open(path))}
a, b = load(f"{root}/threads0"), load(f"{root}/threads1")
per = sorted(((b[t] - a.get(t, 0)) / 1e6 / n for t in b), reverse=True)
if per:
    print(f"{'':<16} per thread, ns-exact: the run loop (busiest) {per[0]:.2f} ms, the other threads {sum(per[1:]):.2f} ms")
PY
  # The floor: the same system work without the agent, on the same
  # substitutes (the agent stopped first so it adds no load).
  kill -TERM "$agent"
  wait "$agent" 2>/dev/null || true
  local server_pid
  # This run's own server (the session id is unique to it): a paired run
  # beside it has one too.
  server_pid=$( (grep -l -a "TQ_SESSION_ID=bench-$$-$name" /proc/[0-9]*/environ 2>/dev/null || true) | head -1 | cut -d/ -f3)
  "$floor_bin" "$name" "$beats" "${interval%ms}" "$bport" "$work/tls/ca.pem" "$sport" "$server_pid" "$root"
  stop_all
}

run kept-alive 1000ms 5
run new-connection 1500ms 1
