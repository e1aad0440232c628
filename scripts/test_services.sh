# Sourced by the test runners (and make instructions): throw-away MariaDB + Redis on free loopback
# ports in $tmp, stopped on every way out, and their addresses exported the way the suites read
# them (HT_TEST_*).
tmp=$(mktemp -d "/tmp/ht-${1:-test}.XXXXXX")
cleanup() { scripts/services.sh stop "$tmp" || true; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
scripts/services.sh start "$tmp" "$(scripts/freeport.sh)" "$(scripts/freeport.sh)"
set -a; . "$tmp/env"; set +a
export HT_TEST_MYSQL_HOST=$HT_MYSQL_HOST HT_TEST_MYSQL_PORT=$HT_MYSQL_PORT HT_TEST_MYSQL_USER=$HT_MYSQL_USER \
  HT_TEST_MYSQL_PASS=$HT_MYSQL_PASS HT_TEST_REDIS_ADDR=$HT_REDIS_ADDR
