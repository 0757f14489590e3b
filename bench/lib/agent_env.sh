# Start-up shared by the whole-agent soaks (sourced, not run): tq-broker-sim
# and tq-service-sim on loopback, an enrolled tq-agent, live sessions.
#   env_init PREFIX                 work directory $root (removed on exit), $bin
#   env_tls                         a private CA and a certificate for 127.0.0.1 in $root/tls
#   env_start_sims [broker args]    $broker, $service, $listen_port ($root/tls present: HTTPS broker)
#   env_enroll_and_run AGENT_YAML   config.yaml (agent: lines), enroll, run; $agent is the pid
#   env_session ID USER             one live session in tq-service-sim, its streaming server running
#   env_policies JSON               merged into the broker's agent_policies
#   env_beats                       heartbeats the broker has logged
# TQ_BIN_DIR selects the programs (default build/bin).

env_init() {
  bin=${TQ_BIN_DIR:-$PWD/build/bin}
  root=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap env_cleanup EXIT
  export TQ_AGENT_ROOT="$root"
  unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NOTIFY_SOCKET
}

env_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}

env_tls() {
  mkdir -p "$root/tls"
  (
    cd "$root/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=soak-ca \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
      -out server.pem 2>/dev/null
  )
}

env_wait_port() {
  for _ in $(seq 1 200); do
    grep -q '^listening on ' "$1" 2>/dev/null && { sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1" | head -1; return; }
    sleep 0.05
  done
  echo "soak: $1 not listening" >&2
  exit 1
}

# curl against either substitute: the private CA when there is one.
env_curl() {
  local ca=()
  [[ -f "$root/tls/ca.pem" ]] && ca=(--cacert "$root/tls/ca.pem")
  curl -sS --noproxy '*' "${ca[@]}" "$@"
}

env_start_sims() {
  local tls=() scheme=http
  if [[ -f "$root/tls/ca.pem" ]]; then
    tls=(--tls-cert "$root/tls/server.pem" --tls-key "$root/tls/server.key")
    scheme=https
  fi
  listen_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$bin/tq-broker-sim" --port 0 --enroll-token soak-token "${tls[@]}" "$@" >"$root/broker.out" 2>&1 &
  pids+=($!)
  "$bin/tq-service-sim" --port 0 --agent-events "127.0.0.1:$listen_port" >"$root/service.out" 2>&1 &
  pids+=($!)
  broker="$scheme://127.0.0.1:$(env_wait_port "$root/broker.out")"
  service="http://127.0.0.1:$(env_wait_port "$root/service.out")"
}

env_enroll_and_run() {
  mkdir -p "$root/etc/tq-agent"
  {
    [[ -f "$root/tls/ca.pem" ]] && printf 'server:\n  ca_cert: %s\n' "$root/tls/ca.pem"
    printf 'agent:\n  listen_port: %s\n%s' "$listen_port" "$1"
    printf 'tq_service:\n  port: %s\n' "${service##*:}"
  } >"$root/etc/tq-agent/config.yaml"
  "$bin/tq-agent" enroll --server "$broker" --token soak-token --skip-service-check >"$root/enroll.out" 2>&1 ||
    { cat "$root/enroll.out" >&2; exit 1; }
  # The environment the installed unit gives it.
  MALLOC_ARENA_MAX=1 "$bin/tq-agent" run >"$root/agent.out" 2>&1 &
  agent=$!
  pids+=($agent)
}

env_session() {
  env_curl -X POST -H 'Content-Type: application/json' \
    --data "{\"session_id\":\"$1\",\"user\":\"$2\",\"server\":true}" "$service/_admin/sessions" >/dev/null
}

env_policies() {
  local base
  base=$(env_curl "$broker/admin/heartbeat/base" |
    python3 -c 'import json,sys; b=json.load(sys.stdin) or {}; p=b.get("agent_policies") or {}; p.update(json.loads(sys.argv[1])); b["agent_policies"]=p; print(json.dumps(b))' "$1")
  env_curl -X PUT -H 'Content-Type: application/json' --data "$base" "$broker/admin/heartbeat/base" >/dev/null
}

env_beats() {
  env_curl "$broker/admin/requests?path=/api/v1/agent/heartbeat" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'
}
