#!/usr/bin/env bash
# make instructions: the server's user-space instructions per request, counted by callgrind, for
# GET /healthz and for GET /v1/wallet (a valid token, its revocation read in Redis, the coalesced
# wallet select), and their ratio. CPU time on a shared or virtual machine drifts by tens of percent
# within minutes; these counts repeat to within a few percent, so they show what a change to the
# request path did to our own code. Time in the kernel (system calls, waking Redis and MariaDB) is
# not counted: `make bench` measures that. PROFILE_SECONDS (default 8) of load per route.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_PROFILE=1 scripts/deps.sh
export BUILD=$PWD/build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHT_BENCH=ON -DHT_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target hollowtide-server bench_app_limits >/dev/null
secs=${PROFILE_SECONDS:-8}

. scripts/test_services.sh profile
export HT_BENCH_TMP=$tmp
. bench/lib.sh

bench_database ht_profile_$$
trap 'bench_cleanup; cleanup' EXIT
sql "$dbname" -e "INSERT INTO wallet_account (account_id, balance, total_earned, withdrawable_fen, today_income_coins)
  SELECT seq, seq * 10, seq * 20, seq, 100 FROM seq_1_to_1000"
secret=profile-$$-0123456789abcdef0123456789
"$BUILD/bench_app_limits" tokens "$secret" 1 1000 >"$dir/tokens"

# start_server runs $BUILD/hollowtide-server: here that is the real one under callgrind.
mkdir "$dir/vg"
cat >"$dir/vg/hollowtide-server" <<SH
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$dir/callgrind.%p "$BUILD/hollowtide-server" "\$@"
SH
chmod +x "$dir/vg/hollowtide-server"
BUILD=$dir/vg start_server APP_ENV=dev DB_HOST="$HT_MYSQL_HOST" DB_PORT="$HT_MYSQL_PORT" DB_USER="$HT_MYSQL_USER" \
  DB_PASS="${HT_MYSQL_PASS:-}" DB_NAME="$dbname" REDIS_ADDR="$HT_REDIS_ADDR" JWT_SECRET="$secret"

load() { # path seconds: wrk's report
  if [ "$1" = /healthz ]; then
    wrk -t1 -c8 -d"$2s" "http://127.0.0.1:$SERVER_PORT/healthz"
  else
    APP_TOKENS="$dir/tokens" APP_THREADS=1 APP_METHOD=GET APP_PATH="$1" \
      wrk -t1 -c8 -d"$2s" -s bench/app_tokens.lua "http://127.0.0.1:$SERVER_PORT$1"
  fi
}
# per_request PATH: callgrind's count over SECONDS of load on PATH, divided by the requests served.
per_request() {
  local out requests file
  callgrind_control -z "$SERVER_PID" >/dev/null 2>&1
  out=$(load "$1" "$secs")
  requests=$(wrk_requests "$out")
  callgrind_control -d "$SERVER_PID" >/dev/null 2>&1
  sleep 1
  file=$(ls -t "$dir"/callgrind."$SERVER_PID".* | head -1)
  awk -v n="$requests" '/^(summary|totals):/ { printf "%.0f\n", $2 / n; exit }' "$file"
}
load /v1/wallet 3 >/dev/null  # warm: connections made, statements prepared, tokens remembered
wallet=$(per_request /v1/wallet)
healthz=$(per_request /healthz)
echo "user-space instructions per request: GET /v1/wallet $wallet vs GET /healthz $healthz = ratio $(ratio "$wallet" "$healthz")"
