#!/usr/bin/env bash
# make test: sanitizer build, throw-away MariaDB + Redis on free loopback ports, every suite, then
# the scan of the captured logs for the secrets the suites used.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_BROWSER=1 scripts/deps.sh
jobs=${JOBS:-2}
cmake -S . -B build-test -DHT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j"$jobs"
# The build without the MySQL driver must compile and pass its unit tests too.
cmake -S . -B build-nodb -DMYSQL_DRIVER=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-nodb -j"$jobs" --target test_db
build-nodb/test_db --gtest_filter='NoDriver*'

. scripts/test_services.sh test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The suites keep their servers' logs and the secrets they used here; after the run no log, nor
# any suite's output, may hold one of those secrets.
export HT_TEST_RUN_DIR=$PWD/build-test/test-run
rm -rf "$HT_TEST_RUN_DIR"
mkdir -p "$HT_TEST_RUN_DIR"
status=0
ctest --test-dir build-test --output-on-failure -j"$jobs" "$@" || status=$?
scripts/scan_secrets.sh "$HT_TEST_RUN_DIR" build-test/Testing/Temporary/LastTest.log || status=1
exit $status
