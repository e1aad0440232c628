#!/usr/bin/env bash
# POST /v1/signin, each request for a fresh account (token check, revocation read in Redis, the
# sign-in transaction of six statements), wrk -t2 -c16, beside the same transaction on raw
# Connector/C from 2 threads measured in the same run before and after the load (the larger
# counts). The single-connection Redis GET rate is measured too; the lower of the two is the limit.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD (build dir) missing}" "${HT_MYSQL_HOST:?}" "${HT_MYSQL_PORT:?}" "${HT_MYSQL_USER:?}" "${HT_REDIS_ADDR:?}"
secs=${APP_BENCH_SECONDS:-8}
accounts=${APP_SIGNIN_ACCOUNTS:-60000}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secret=bench-app-signin-$$-0123456789abcdef
bench_database ht_bench_app_signin_$$
sql "$dbname" -e "INSERT INTO task_definition (task_key, title, type, reward_coins, sort_no)
  VALUES ('bench_signin', '签到', 'signin', 100, 1)"
# The server's accounts start at 1000001; the raw runs use their own ranges.
"$BUILD/bench_app_limits" tokens "$secret" 1000001 "$accounts" >"$dir/tokens"

start_server APP_ENV=dev DB_HOST="$HT_MYSQL_HOST" DB_PORT="$HT_MYSQL_PORT" DB_USER="$HT_MYSQL_USER" \
  DB_PASS="${HT_MYSQL_PASS:-}" DB_NAME="$dbname" REDIS_ADDR="$HT_REDIS_ADDR" JWT_SECRET="$secret"
# The first token signs in here, so the load starts with the second.
answer=$(curl -fs -X POST -H "Authorization: Bearer $(head -1 "$dir/tokens")" "http://127.0.0.1:$SERVER_PORT/v1/signin")
case "$answer" in
  '{"code":0,"msg":"ok","data":{"reward_coins":100,'*) ;;
  *) echo "signin: unexpected answer $answer" >&2; exit 1 ;;
esac
tail -n +2 "$dir/tokens" >"$dir/load-tokens"

host=${HT_REDIS_ADDR%:*}
port=${HT_REDIS_ADDR##*:}
redis_get() {
  redis-benchmark -h "$host" -p "$port" -t get -c 1 -P 1 -n 100000 --csv |
    awk -F, '$1 == "\"GET\"" { gsub(/"/, "", $2); printf "%.0f\n", $2 }'
}
db_before=$("$BUILD/bench_app_limits" signin "$dbname" "$secs" 5000001)
kv=$(redis_get)

out=$(APP_TOKENS="$dir/load-tokens" APP_THREADS=2 APP_DISTINCT=1 APP_METHOD=POST APP_PATH=/v1/signin \
  wrk -t2 -c16 -d"${secs}s" -s "$root/bench/app_tokens.lua" "http://127.0.0.1:$SERVER_PORT/v1/signin")
ours=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
lat=$(awk '/Latency/ {print $2; exit}' <<<"$out")
stop_pid "$SERVER_PID"
SERVER_PID=

db_after=$("$BUILD/bench_app_limits" signin "$dbname" "$secs" 9000001)
db=$(awk -v a="$db_before" -v b="$db_after" 'BEGIN { print (a > b ? a : b) }')
limit=$(awk -v a="$db" -v b="$kv" 'BEGIN { print (a < b ? a : b) }')
signed=$(sql -N "$dbname" -e "SELECT COUNT(*) FROM signin_record WHERE account_id BETWEEN 1000001 AND 4999999")
paid=$(sql -N "$dbname" -e "SELECT COUNT(*) FROM wallet_account WHERE account_id BETWEEN 1000001 AND 4999999 AND balance = 100")
echo "sign-in limits: raw Connector/C transactions/s (2 threads) $db, Redis GET/s (1 connection) $kv"
echo "POST /v1/signin req/s, wrk -t2 -c16: $ours (mean latency $lat) vs limit $limit = ratio $(ratio "$ours" "$limit") (goal >= 0.8)"
echo "POST /v1/signin: ${bad:-0} non-2xx answers; $signed accounts signed in, $paid wallets at exactly 100"
if [ "${bad:-0}" != 0 ] && [ "$signed" -ge "$accounts" ]; then
  echo "POST /v1/signin: ran out of fresh accounts; raise APP_SIGNIN_ACCOUNTS" >&2
fi
