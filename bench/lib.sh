# Shared helpers for bench scripts (sourced, not run).
free_port() { "$(dirname "${BASH_SOURCE[0]}")/../scripts/freeport.sh"; }
# wrk_rps ARGS... : prints the requests/s wrk measured.
wrk_rps() { wrk "$@" | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# start_server VAR=VALUE... : starts the Release binary in the background; sets SERVER_PID, SERVER_PORT.
start_server() {
  SERVER_PORT=$(free_port)
  env "$@" PORT="$SERVER_PORT" "$BUILD/hollowtide-server" 2>"${HT_BENCH_TMP:-/tmp}/server-$SERVER_PORT.log" &
  SERVER_PID=$!
  for _ in $(seq 1 600); do
    curl -fs "http://127.0.0.1:$SERVER_PORT/healthz" >/dev/null 2>&1 && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "server did not start; its log:" >&2
  cat "${HT_BENCH_TMP:-/tmp}/server-$SERVER_PORT.log" >&2
  return 1
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# sql ARGS... : the mariadb client on the bench's MariaDB.
sql() {
  MYSQL_PWD=${HT_MYSQL_PASS:-} mariadb --no-defaults --protocol=tcp -h "$HT_MYSQL_HOST" -P "$HT_MYSQL_PORT" \
    -u "$HT_MYSQL_USER" "$@"
}
# bench_database NAME: creates database NAME from db/schema.sql and a scratch dir $dir; on exit the
# server started by start_server, the database and the dir are removed.
bench_database() {
  dbname=$1
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  SERVER_PID=
  trap bench_cleanup EXIT
  sql -e "CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4"
  sql "$dbname" <"$(dirname "${BASH_SOURCE[0]}")/../db/schema.sql"
}
bench_cleanup() {
  [ -n "${SERVER_PID:-}" ] && stop_pid "$SERVER_PID"
  sql -e "DROP DATABASE IF EXISTS \`$dbname\`" || true
  rm -rf "$dir"
}
# Where the CPU goes: cpu_begin PID... before a load run, cpu_end REQUESTS NAME... after it prints
# the CPU microseconds per request of the whole machine and of each process given to cpu_begin
# (all its threads), NAME for each in the same order; "other" is the rest (mostly the load
# generator). With the machine saturated, the machine's figure is the cost of one request.
cpu_ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
cpu_busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
cpu_begin() {
  CPU_PIDS=("$@")
  CPU_START=("$(cpu_busy_ticks)")
  for p in "$@"; do CPU_START+=("$(cpu_ticks_of "$p")"); done
}
cpu_end() {
  local requests=$1 hz i t used rest sep="="
  shift
  hz=$(getconf CLK_TCK)
  per() { awk -v t="$1" -v h="$hz" -v n="$requests" 'BEGIN { printf "%.0f", t * 1e6 / h / n }'; }
  used=$(($(cpu_busy_ticks) - CPU_START[0]))
  line="CPU µs per request: machine $(per "$used")"
  rest=$used
  for ((i = 0; i < ${#CPU_PIDS[@]}; i++)); do
    t=$(($(cpu_ticks_of "${CPU_PIDS[$i]}") - CPU_START[i + 1]))
    rest=$((rest - t))
    line+=" $sep ${1:-process$i} $(per "$t")"
    sep="+"
    shift || true
  done
  echo "$line + other $(per "$rest")"
}
# wrk_requests OUTPUT: the number of requests wrk completed.
wrk_requests() { awk '/requests in/ {print $1; exit}' <<<"$1"; }
# The bench services' pids (scripts/services.sh writes them into the services dir).
service_pid() { cat "${HT_BENCH_TMP:?}/$1.pid" 2>/dev/null || echo 0; }
# ticks_us_per_request TICKS REQUESTS: CPU ticks (as cpu_ticks_of counts them) in µs per request,
# with one decimal.
ticks_us_per_request() {
  awk -v t="$1" -v h="$(getconf CLK_TCK)" -v n="$2" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / h / n; else print "n/a" }'
}
# ctx_switches_of PID: the context switches of all PID's threads so far, voluntary or not.
ctx_switches_of() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}'; }
# per_request COUNT REQUESTS: COUNT per request, with two decimals.
per_request() { awk -v c="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", c / n; else print "n/a" }'; }
# kernel_costs: what this machine charges for a system call and for waking a sleeping thread (the
# CPU ratios move with both; a virtual machine may charge several times what bare metal does).
kernel_costs() {
  local call wake
  read -r call wake < <("$BUILD/bench_kernel_costs")
  echo "this machine: a system call costs $call µs, handing off to a sleeping thread $wake µs"
}
