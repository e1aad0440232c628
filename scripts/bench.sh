#!/usr/bin/env bash
# make bench: Release build, its own MariaDB + Redis, then every bench/*.sh. Each script prints its
# figures beside a limit measured in the same run, as ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_BENCH=1 scripts/deps.sh
export BUILD=$PWD/build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHT_BENCH=ON -DHT_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}"
tmp=$(mktemp -d /tmp/ht-bench.XXXXXX)
cleanup() { scripts/services.sh stop "$tmp" || true; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/services.sh start "$tmp" "$(scripts/freeport.sh)" "$(scripts/freeport.sh)"
set -a; . "$tmp/env"; set +a
export HT_BENCH_TMP=$tmp
status=0
for s in bench/*.sh; do
  [ "$s" = bench/lib.sh ] && continue
  [ -n "${ONLY:-}" ] && [[ "$s" != *"$ONLY"* ]] && continue
  echo "== $s"
  bash "$s" || { echo "bench $s failed"; status=1; }
done
exit $status
