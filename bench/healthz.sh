#!/usr/bin/env bash
# /healthz on the server vs the same 2-byte answer from nginx (2 workers), wrk -t2 -c64 -d10s each;
# then the memory cost of 10,000 idle keep-alive connections.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=$(mktemp -d /tmp/ht-nginx.XXXXXX)
nport=$(free_port)
cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location = /healthz { default_type text/plain; return 200 "ok"; }
  }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" &
npid=$!
start_server APP_ENV=dev REDIS_ADDR= DB_PORT=1
trap 'stop_pid $SERVER_PID; stop_pid $npid; rm -rf "$dir"' EXIT
sleep 0.3
ours=$(wrk_rps -t2 -c64 -d10s "http://127.0.0.1:$SERVER_PORT/healthz")
theirs=$(wrk_rps -t2 -c64 -d10s "http://127.0.0.1:$nport/healthz")
echo "healthz: $ours req/s vs nginx $theirs req/s = ratio $(ratio "$ours" "$theirs") (goal >= 0.8)"
"$BUILD/bench_idle_conns" "$SERVER_PID" "$SERVER_PORT" 10000
