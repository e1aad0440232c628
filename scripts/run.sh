#!/usr/bin/env bash
# make run: install what is missing, build Release, start MariaDB + Redis under .local/ (created
# once, reused after), load the schema and demo data, and serve on :8080 in "dev".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHT_TESTS=OFF >/dev/null
cmake --build build -j"${JOBS:-2}" --target hollowtide-server
mkdir -p .local
MYSQL_PORT=${HT_RUN_MYSQL_PORT:-13306}
REDIS_PORT=${HT_RUN_REDIS_PORT:-16379}
scripts/services.sh start .local "$MYSQL_PORT" "$REDIS_PORT"
set -a; . .local/env; set +a
scripts/services.sh sql .local -e "CREATE DATABASE IF NOT EXISTS app_dev CHARACTER SET utf8mb4"
scripts/services.sh sql .local app_dev < db/schema.sql
scripts/services.sh sql .local app_dev < db/seed-demo.sql
# A stable dev token secret, kept beside the data, so tokens survive restarts of make run.
[ -f .local/jwt-secret ] || head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >.local/jwt-secret
# The configuration file the admin console saves the WeChat settings into, read again at the next start.
[ -f .local/config.json ] || { (umask 077; printf '{}' >.local/config.json); }
export APP_ENV=dev PORT=${PORT:-8080} DB_HOST=127.0.0.1 DB_PORT="$HT_MYSQL_PORT" DB_NAME=app_dev \
  DB_USER="$HT_MYSQL_USER" DB_PASS="$HT_MYSQL_PASS" REDIS_ADDR="$HT_REDIS_ADDR" JWT_SECRET_FILE=.local/jwt-secret \
  CONFIG_FILE=.local/config.json
echo "admin console:  http://127.0.0.1:$PORT/admin"
if [ -x build/hollowtide-demo-token ] || cmake --build build --target hollowtide-demo-token >/dev/null 2>&1; then
  token=$(build/hollowtide-demo-token "$(cat .local/jwt-secret)" 1001)
  echo "H5 task page:   http://127.0.0.1:$PORT/h5/tasks?token=$token"
fi
echo "services stay up under .local/ (stop them with: scripts/services.sh stop .local)"
exec build/hollowtide-server
