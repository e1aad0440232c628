#!/usr/bin/env bash
# GET /v1/wallet with valid tokens for 1000 accounts (token check, revocation read in Redis, one
# wallet select), wrk -t2 -c16, beside its limit measured in the same run before and after the
# load. Then the server's CPU per wallet request against its CPU per /healthz request, both taken
# from the same process under the same wrk settings, in alternating slices. The limit: the lower
# of the wallet select on raw Connector/C from 2 threads and the single-connection Redis GET rate
# (the revocation read goes over the store's one connection). Each limit takes the larger of its
# two measurements, so a busy moment on a shared machine cannot flatter us.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD (build dir) missing}" "${HT_MYSQL_HOST:?}" "${HT_MYSQL_PORT:?}" "${HT_MYSQL_USER:?}" "${HT_REDIS_ADDR:?}"
secs=${APP_BENCH_SECONDS:-8}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secret=bench-app-wallet-$$-0123456789abcdef
bench_database ht_bench_app_wallet_$$
sql "$dbname" -e "INSERT INTO wallet_account (account_id, balance, total_earned, withdrawable_fen, today_income_coins)
  SELECT seq, seq * 10, seq * 20, seq, 100 FROM seq_1_to_1000"
"$BUILD/bench_app_limits" tokens "$secret" 1 1000 >"$dir/tokens"

start_server APP_ENV=dev DB_HOST="$HT_MYSQL_HOST" DB_PORT="$HT_MYSQL_PORT" DB_USER="$HT_MYSQL_USER" \
  DB_PASS="${HT_MYSQL_PASS:-}" DB_NAME="$dbname" REDIS_ADDR="$HT_REDIS_ADDR" JWT_SECRET="$secret"
answer=$(curl -fs -H "Authorization: Bearer $(head -1 "$dir/tokens")" "http://127.0.0.1:$SERVER_PORT/v1/wallet")
case "$answer" in
  '{"code":0,"msg":"ok","data":{"coin_balance":10,'*) ;;
  *) echo "wallet: unexpected answer $answer" >&2; exit 1 ;;
esac

host=${HT_REDIS_ADDR%:*}
port=${HT_REDIS_ADDR##*:}
redis_get() {
  redis-benchmark -h "$host" -p "$port" -t get -c 1 -P 1 -n 100000 --csv |
    awk -F, '$1 == "\"GET\"" { gsub(/"/, "", $2); printf "%.0f\n", $2 }'
}
db_before=$("$BUILD/bench_app_limits" wallet "$dbname" "$secs" 1000)
kv_before=$(redis_get)

# Statements MariaDB executed, to show how many wallet reads one select serves.
executed() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | awk '{print $2}'; }
# wallet_load SECONDS: wrk's report of SECONDS of wallet reads, each with one of the tokens.
wallet_load() {
  APP_TOKENS="$dir/tokens" APP_THREADS=2 APP_METHOD=GET APP_PATH=/v1/wallet \
    wrk -t2 -c16 -d"${1}s" -s "$root/bench/app_tokens.lua" "http://127.0.0.1:$SERVER_PORT/v1/wallet"
}
stmts0=$(executed)
cpu_begin "$SERVER_PID" "$(service_pid mysqld)" "$(service_pid redis)"
out=$(wallet_load "$secs")
cpu=$(cpu_end "$(wrk_requests "$out")" server mariadbd redis)
stmts=$(($(executed) - stmts0))
ours=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
lat=$(awk '/Latency/ {print $2; exit}' <<<"$out")

# Server CPU per request: wallet against healthz, on the same process, in alternating slices (the
# order swapped every round) so that the machine's drift over the run falls on both alike.
wallet_ticks=0 wallet_reqs=0 wallet_switches=0 healthz_ticks=0 healthz_reqs=0 healthz_switches=0
slice() { # wallet|healthz: one slice, added to that side's ticks, requests and context switches
  local t0 s0 o
  t0=$(cpu_ticks_of "$SERVER_PID")
  s0=$(ctx_switches_of "$SERVER_PID")
  if [ "$1" = wallet ]; then
    o=$(wallet_load "$slice_secs")
    wallet_ticks=$((wallet_ticks + $(cpu_ticks_of "$SERVER_PID") - t0))
    wallet_switches=$((wallet_switches + $(ctx_switches_of "$SERVER_PID") - s0))
    wallet_reqs=$((wallet_reqs + $(wrk_requests "$o")))
  else
    o=$(wrk -t2 -c16 -d"${slice_secs}s" "http://127.0.0.1:$SERVER_PORT/healthz")
    healthz_ticks=$((healthz_ticks + $(cpu_ticks_of "$SERVER_PID") - t0))
    healthz_switches=$((healthz_switches + $(ctx_switches_of "$SERVER_PID") - s0))
    healthz_reqs=$((healthz_reqs + $(wrk_requests "$o")))
  fi
}
rounds=4
slice_secs=$(awk -v s="$secs" -v r="$rounds" 'BEGIN { v = int(s / r); print (v < 1 ? 1 : v) }')
for r in $(seq 1 $rounds); do
  if [ $((r % 2)) = 1 ]; then slice wallet; slice healthz; else slice healthz; slice wallet; fi
done
wallet_us=$(ticks_us_per_request "$wallet_ticks" "$wallet_reqs")
healthz_us=$(ticks_us_per_request "$healthz_ticks" "$healthz_reqs")
stop_pid "$SERVER_PID"
SERVER_PID=

db_after=$("$BUILD/bench_app_limits" wallet "$dbname" "$secs" 1000)
kv_after=$(redis_get)
db=$(awk -v a="$db_before" -v b="$db_after" 'BEGIN { print (a > b ? a : b) }')
kv=$(awk -v a="$kv_before" -v b="$kv_after" 'BEGIN { print (a > b ? a : b) }')
limit=$(awk -v a="$db" -v b="$kv" 'BEGIN { print (a < b ? a : b) }')
echo "wallet limits: raw Connector/C select/s (2 threads) $db, Redis GET/s (1 connection) $kv"
echo "GET /v1/wallet req/s, wrk -t2 -c16: $ours (mean latency $lat) vs limit $limit = ratio $(ratio "$ours" "$limit") (goal >= 0.8)"
echo "GET /v1/wallet: ${bad:-0} non-2xx answers; $(awk -v s="$stmts" -v n="$(wrk_requests "$out")" 'BEGIN { printf "%.2f", s / n }') statements per request (concurrent reads share a select)"
echo "server CPU µs per request: GET /v1/wallet $wallet_us vs GET /healthz $healthz_us = ratio $(ratio "$wallet_us" "$healthz_us") (goal <= 3)"
echo "GET /v1/wallet: $cpu; at the goal the machine has $(awk -v l="$limit" -v c="$(nproc)" 'BEGIN { printf "%.0f", c * 1e6 / (0.8 * l) }') per request"
echo "server context switches per request: GET /v1/wallet $(per_request "$wallet_switches" "$wallet_reqs") vs GET /healthz $(per_request "$healthz_switches" "$healthz_reqs"); $(kernel_costs) (for the record)"
