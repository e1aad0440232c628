#!/usr/bin/env bash
# make tsan: the suites that run threads, built with ThreadSanitizer (build-tsan/) and run against a
# throw-away MariaDB + Redis. The e2e suite drives the server binary of the same build, so the
# server's own threads are checked too: its reports land in the logs the suite keeps, which are
# searched after the run. SUITES="http kvstore" runs a subset.
#   http         the server in-process: I/O threads, worker pool, shutdown, 1,000 slow clients
#   kvstore      the Redis client: pipelining, reconnects, callers on many threads
#   ratelimit    counters hit from many threads
#   db           the connection pool under concurrent checkouts
#   auth         parallel refreshes and logins, login locks
#   appapi       concurrent sign-ins, claims, orders and withdrawals on MariaDB
#   advalue      the audit insert batcher's background thread
#   wechatlogin  concurrent first logins, the access-token cache
#   admin        WeChat settings saved while logins read them
#   ecpmverify   per-thread decryption state while keys are replaced
#   e2e          the binary under parallel requests
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${JOBS:-2}
read -r -a suites <<<"${SUITES:-http kvstore ratelimit db auth appapi advalue wechatlogin admin ecpmverify e2e}"
cmake -S . -B build-tsan -DHT_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j"$jobs" --target hollowtide-server "${suites[@]/#/test_}"

. scripts/test_services.sh tsan
# Reports from outside this code base are suppressed in scripts/tsan.supp, each with its reason.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4} suppressions=$PWD/scripts/tsan.supp"
export HT_TEST_RUN_DIR=$PWD/build-tsan/test-run
rm -rf "$HT_TEST_RUN_DIR"
mkdir -p "$HT_TEST_RUN_DIR"
status=0
ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 1200 \
  -R "^($(IFS='|'; echo "${suites[*]}"))\$" || status=$?
if grep -l "WARNING: ThreadSanitizer" "$HT_TEST_RUN_DIR"/logs/* 2>/dev/null; then
  echo "tsan: the server binary reported races (logs above)"
  status=1
fi
exit $status
