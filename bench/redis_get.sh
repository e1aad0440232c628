#!/usr/bin/env bash
# Single-connection GET rate of the store's Redis client beside redis-benchmark's on the same
# server and key, in alternating rounds (REDIS_GET_ROUNDS, default 2); the best of each counts.
# Then the same with REDIS_GET_CALLERS (default 32) concurrent callers sharing the client, beside
# redis-benchmark pipelining as many GETs at a time on one connection.
set -euo pipefail
: "${BUILD:?BUILD (build dir) missing}" "${HT_REDIS_ADDR:?HT_REDIS_ADDR missing}"
host=${HT_REDIS_ADDR%:*}
port=${HT_REDIS_ADDR##*:}
n=${REDIS_GET_N:-100000}
rounds=${REDIS_GET_ROUNDS:-2}
callers=${REDIS_GET_CALLERS:-32}

ours() { "$BUILD/bench_redis_get" "$HT_REDIS_ADDR" "$n" "${1:-1}"; }
theirs() {
  redis-benchmark -h "$host" -p "$port" -t get -c 1 -P "${1:-1}" -n "$n" --csv |
    awk -F, '$1 == "\"GET\"" { gsub(/"/, "", $2); printf "%.0f\n", $2 }'
}

# best <callers/pipeline depth>: sets best_ours and best_theirs and ratio.
best() {
  best_ours=0
  best_theirs=0
  for _ in $(seq 1 "$rounds"); do
    o=$(ours "$1")
    t=$(theirs "$1")
    [ "$o" -gt "$best_ours" ] && best_ours=$o
    [ "$t" -gt "$best_theirs" ] && best_theirs=$t
  done
  ratio=$(awk -v a="$best_ours" -v b="$best_theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
}

best 1
echo "redis GET req/s, one connection: $best_ours vs redis-benchmark $best_theirs = ratio $ratio (goal >= 0.9)"
best "$callers"
echo "redis GET req/s, $callers callers on one connection: $best_ours vs redis-benchmark -P $callers $best_theirs = ratio $ratio (for the record)"
