#!/usr/bin/env bash
# POST /v1/exchange/order, each request for a fresh funded account and one of many items with ample
# stock (token check, revocation read in Redis, two reads and the order transaction of four
# statements), wrk -t2 -c16, beside the same statements on raw Connector/C from 2 threads measured
# in the same run before and after the load (the larger counts), with the CPU per request.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD (build dir) missing}" "${HT_MYSQL_HOST:?}" "${HT_MYSQL_PORT:?}" "${HT_MYSQL_USER:?}" "${HT_REDIS_ADDR:?}"
secs=${APP_BENCH_SECONDS:-8}
accounts=${APP_EXCHANGE_ACCOUNTS:-60000}
items=100
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secret=bench-app-exchange-$$-0123456789abcdef
bench_database ht_bench_app_exchange_$$
sql "$dbname" -e "INSERT INTO exchange_item (id, category, name, coin_price, cash_price_fen, stock, status)
  SELECT seq, 'coupon', CONCAT('item ', seq), 10, 100, 1000000000, 'on' FROM seq_1_to_$items"
# Funded wallets: the server's accounts from 1000001, the raw runs' from 5000001 and 9000001.
for first in 1000001 5000001 9000001; do
  sql "$dbname" -e "INSERT INTO wallet_account (account_id, balance) SELECT seq, 1000
    FROM seq_${first}_to_$((first + accounts - 1))"
done
"$BUILD/bench_app_limits" tokens "$secret" 1000001 "$accounts" >"$dir/tokens"

start_server APP_ENV=dev DB_HOST="$HT_MYSQL_HOST" DB_PORT="$HT_MYSQL_PORT" DB_USER="$HT_MYSQL_USER" \
  DB_PASS="${HT_MYSQL_PASS:-}" DB_NAME="$dbname" REDIS_ADDR="$HT_REDIS_ADDR" JWT_SECRET="$secret"
answer=$(curl -fs -X POST -H "Authorization: Bearer $(head -1 "$dir/tokens")" -d '{"item_id":1}' \
  "http://127.0.0.1:$SERVER_PORT/v1/exchange/order")
case "$answer" in
  '{"code":0,"msg":"ok","data":{"order_id":'*) ;;
  *) echo "exchange: unexpected answer $answer" >&2; exit 1 ;;
esac
tail -n +2 "$dir/tokens" >"$dir/load-tokens"

db_before=$("$BUILD/bench_app_limits" exchange "$dbname" "$secs" 5000001 "$items")
cpu_begin "$SERVER_PID" "$(service_pid mysqld)" "$(service_pid redis)"
out=$(APP_TOKENS="$dir/load-tokens" APP_THREADS=2 APP_DISTINCT=1 APP_METHOD=POST APP_PATH=/v1/exchange/order \
  APP_ITEMS="$items" wrk -t2 -c16 -d"${secs}s" -s "$root/bench/app_tokens.lua" \
  "http://127.0.0.1:$SERVER_PORT/v1/exchange/order")
cpu=$(cpu_end "$(wrk_requests "$out")" server mariadbd redis)
ours=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
lat=$(awk '/Latency/ {print $2; exit}' <<<"$out")
stop_pid "$SERVER_PID"
SERVER_PID=
db_after=$("$BUILD/bench_app_limits" exchange "$dbname" "$secs" 9000001 "$items")
limit=$(awk -v a="$db_before" -v b="$db_after" 'BEGIN { print (a > b ? a : b) }')

orders=$(sql -N "$dbname" -e "SELECT COUNT(*) FROM exchange_order WHERE account_id BETWEEN 1000001 AND 4999999")
off=$(sql -N "$dbname" -e "SELECT COUNT(*) FROM wallet_account w WHERE account_id BETWEEN 1000001 AND 4999999
  AND balance <> 1000 - 10 * (SELECT COUNT(*) FROM exchange_order o WHERE o.account_id = w.account_id)")
echo "exchange limit: raw Connector/C orders/s (2 threads) $limit"
echo "POST /v1/exchange/order req/s, wrk -t2 -c16: $ours (mean latency $lat) vs limit $limit = ratio $(ratio "$ours" "$limit") (goal >= 0.8)"
echo "POST /v1/exchange/order: $cpu; at the goal the machine has $(awk -v l="$limit" -v c="$(nproc)" 'BEGIN { printf "%.0f", c * 1e6 / (0.8 * l) }') per request"
echo "POST /v1/exchange/order: ${bad:-0} non-2xx answers; $orders orders, $off wallets not matching their orders"
if [ "${bad:-0}" != 0 ] && [ "$orders" -ge "$accounts" ]; then
  echo "POST /v1/exchange/order: ran out of fresh accounts; raise APP_EXCHANGE_ACCOUNTS" >&2
fi
