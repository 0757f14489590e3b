#!/usr/bin/env bash
# Whole-process CPU of `tq-agent status` with an HTTPS broker URL against the
# same command with a plain-HTTP one: two tq-broker-sim on loopback (one with
# a private CA, trusted through SSL_CERT_FILE so the handshake completes) and
# a configuration naming each. The runs alternate (plain, TLS, plain, ...) and
# the ratio is taken pair by pair, so a drift in the machine's speed moves
# both. CPU is the child's user+system from getrusage; start-up and dynamic
# loading are in it, as an operator meets them. A second line is the floor:
# build/bench/get_floor doing only the GET, plain and over TLS with OpenSSL's
# defaults, so what TLS costs any process here is seen apart from the agent.
#   bench/status_https.sh [pairs=40]
#   TQ_BIN_DIR selects the programs (default build/bin); TQ_AGENT_BIN the agent alone.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-40}
source bench/lib/agent_env.sh
env_init tq-statusbench
agent_bin=${TQ_AGENT_BIN:-$bin/tq-agent}
floor_bin=${TQ_FLOOR_BIN:-$PWD/build/bench/get_floor}
env_tls

# broker_root NAME [broker TLS args]: a root whose configuration names its own
# broker; the broker's port in $port.
broker_root() {
  local name=$1 scheme=http
  shift
  [[ $# -gt 0 ]] && scheme=https
  mkdir -p "$root/$name/etc/tq-agent"
  "$bin/tq-broker-sim" --port 0 "$@" >"$root/$name/broker.out" 2>&1 &
  pids+=($!)
  port=$(env_wait_port "$root/$name/broker.out")
  printf 'server:\n  url: %s://127.0.0.1:%s\n' "$scheme" "$port" >"$root/$name/etc/tq-agent/config.yaml"
}
broker_root plain
plain_port=$port
broker_root tls --tls-cert "$root/tls/server.pem" --tls-key "$root/tls/server.key"
tls_port=$port
TQ_AGENT_ROOT="$root/tls" SSL_CERT_FILE="$root/tls/ca.pem" "$agent_bin" status >"$root/tls.status" 2>&1 || true
grep -q '^Broker (https.*REACHABLE' "$root/tls.status" || { echo "bench: status over TLS did not reach the broker:" >&2; cat "$root/tls.status" >&2; exit 1; }

python3 - "$pairs" "$agent_bin" "$root" "$floor_bin" "$plain_port" "$tls_port" <<'PY'
import os, resource, statistics, subprocess, sys
pairs, agent, root, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ports = {"plain": sys.argv[5], "tls": sys.argv[6]}
def cpu(argv, name):
    env = dict(os.environ, TQ_AGENT_ROOT=f"{root}/{name}", SSL_CERT_FILE=f"{root}/tls/ca.pem")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    rc = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rc != 0:
        sys.exit(f"bench: {' '.join(argv)} exited {rc}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
def pair(label, plain_argv, tls_argv):
    cpu(plain_argv, "plain"); cpu(tls_argv, "tls")  # warm the page cache
    plain, tls = [], []
    for _ in range(pairs):
        plain.append(cpu(plain_argv, "plain"))
        tls.append(cpu(tls_argv, "tls"))
    ratios = sorted(t / p for p, t in zip(plain, tls) if p > 0)
    med = lambda xs: statistics.median(xs) * 1000
    print(f"{label:<12} CPU median: plain HTTP {med(plain):5.1f} ms, HTTPS {med(tls):5.1f} ms, "
          f"difference {med(tls) - med(plain):4.1f} ms; HTTPS / HTTP pair by pair {statistics.median(ratios):.2f} "
          f"(min {ratios[0]:.2f}, max {ratios[-1]:.2f}), {pairs} pairs")
pair("status", [agent, "status"], [agent, "status"])
pair("floor (GET)", [floor, "http", ports["plain"]], [floor, "https", ports["tls"]])
PY
