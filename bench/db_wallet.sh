#!/usr/bin/env bash
# The wallet point select and the sign-in transaction through the db pool beside a minimal loop
# on raw Connector/C prepared statements: same server, same statements, two threads each, run in
# alternating slices within one process (see bench/db_wallet.cpp).
set -euo pipefail
: "${BUILD:?BUILD (build dir) missing}" "${HT_MYSQL_HOST:?}" "${HT_MYSQL_PORT:?}" "${HT_MYSQL_USER:?}"
secs=${DB_WALLET_SECONDS:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dbname=ht_bench_wallet_$$
sql() { MYSQL_PWD=${HT_MYSQL_PASS:-} mariadb --no-defaults --protocol=tcp -h "$HT_MYSQL_HOST" -P "$HT_MYSQL_PORT" -u "$HT_MYSQL_USER" "$@"; }
cleanup() { sql -e "DROP DATABASE IF EXISTS \`$dbname\`" || true; }
trap cleanup EXIT

sql -e "CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4"
sql "$dbname" <"$root/db/schema.sql"
sql "$dbname" -e "
  INSERT INTO wallet_account (account_id, balance, total_earned, withdrawable_fen, today_income_coins)
    SELECT seq, seq * 10, seq * 20, seq, 100 FROM seq_1_to_1000;
  INSERT INTO task_definition (task_key, title, type, reward_coins, target, sort_no, repeat_type, status)
    VALUES ('bench_signin', '签到', 'signin', 100, 1, 1, 'daily', 1);"

sel=$("$BUILD/bench_db_wallet" select "$dbname" "$secs")
asel=$("$BUILD/bench_db_wallet" select-async "$dbname" "$secs")
tx=$("$BUILD/bench_db_wallet" signin "$dbname" "$secs")
read -r sel_ours sel_raw sel_med <<<"$sel"
read -r asel_ours asel_raw asel_med asel_ours_cpu asel_raw_cpu <<<"$asel"
read -r tx_ours tx_raw tx_med <<<"$tx"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# The ratio is the median over rounds of the two sides' rates in adjacent slices; the ratio of the
# totals follows for the record (host stalls of whole slices move it, see bench/db_wallet.cpp).
echo "wallet select/s, 2 event loops (the handlers' path): $asel_ours vs raw Connector/C $asel_raw = ratio $asel_med (goal >= 0.9; totals' ratio $(ratio "$asel_ours" "$asel_raw"))"
echo "  client CPU per select on those loop threads: ours $asel_ours_cpu us vs raw $asel_raw_cpu us (for the record)"
echo "wallet select/s, 2 blocking threads (workers' path): $sel_ours vs raw Connector/C $sel_raw = ratio $sel_med (for the record; totals' ratio $(ratio "$sel_ours" "$sel_raw"))"
echo "sign-in transactions/s, 2 threads: $tx_ours vs raw Connector/C $tx_raw = ratio $tx_med (goal >= 0.9; totals' ratio $(ratio "$tx_ours" "$tx_raw"))"
