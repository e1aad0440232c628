#!/usr/bin/env bash
# POST /v1/ad/verify with genuine reports (RSA-2048 decryption, pricing, one audit insert each),
# wrk -t2 -c16, beside the machine's RSA-2048 private-key operations per second on both cores
# (openssl speed -multi 2 rsa2048, sign/s) measured in the same run, before and after the load
# run; the larger figure is the limit, so a busy moment on a shared machine cannot flatter us.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD (build dir) missing}" "${HT_MYSQL_HOST:?}" "${HT_MYSQL_PORT:?}" "${HT_MYSQL_USER:?}"
secs=${AD_VERIFY_SECONDS:-8}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_database ht_bench_ad_$$

# The key pair and a report as the ad platform would send them.
openssl genrsa -out "$dir/key.pem" 2048 2>/dev/null
openssl pkey -in "$dir/key.pem" -pubout -out "$dir/pub.pem"
cipher=$(printf 'src_1.5_0123456789abcdef0123456789abcdef' |
  openssl pkeyutl -encrypt -pubin -inkey "$dir/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 | base64 -w0)
body="{\"account_id\":\"10001\",\"slot_id\":\"bench\",\"event_id\":\"ev\",\"secret_id\":\"bench\",\"enc_ecpm\":\"$cipher\",\"plain_ecpm_usd\":1.5,\"ad_source_id\":\"src\"}"
cat >"$dir/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA

start_server APP_ENV=dev REDIS_ADDR= DB_HOST="$HT_MYSQL_HOST" DB_PORT="$HT_MYSQL_PORT" DB_USER="$HT_MYSQL_USER" \
  DB_PASS="${HT_MYSQL_PASS:-}" DB_NAME="$dbname" ADVALUE_SSV_TOKEN= ADVALUE_ECPM_SECRET_ID=bench \
  ADVALUE_ECPM_KEY_PEM="$(cat "$dir/key.pem")"
# sign/s of the "rsa 2048 bits" line: the private-key operation a decryption costs.
rsa_ops() { openssl speed -seconds 3 -multi 2 rsa2048 2>/dev/null | awk '/^rsa 2048 bits/ {print $(NF-1)}'; }
before=$(rsa_ops)

answer=$(curl -fs -X POST --data "$body" "http://127.0.0.1:$SERVER_PORT/v1/ad/verify")
case "$answer" in
  '{"code":0,'*) ;;
  *) echo "ad verify: unexpected answer $answer" >&2; exit 1 ;;
esac

switches0=$(ctx_switches_of "$SERVER_PID")
cpu_begin "$SERVER_PID" "$(service_pid mysqld)"
out=$(wrk -t2 -c16 -d"${secs}s" -s "$dir/post.lua" "http://127.0.0.1:$SERVER_PORT/v1/ad/verify")
cpu=$(cpu_end "$(wrk_requests "$out")" server mariadbd)
switches=$(per_request $(($(ctx_switches_of "$SERVER_PID") - switches0)) "$(wrk_requests "$out")")
machine_us=$(awk '{ for (i = 1; i <= NF; i++) if ($i == "machine") { print $(i + 1); exit } }' <<<"$cpu")
ours=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
stop_pid "$SERVER_PID"
SERVER_PID=
rows=$(sql -N "$dbname" -e "SELECT COUNT(*) FROM advalue_verify_log WHERE verify_code = 0")

after=$(rsa_ops)
theirs=$(awk -v a="$before" -v b="$after" 'BEGIN { print (a > b ? a : b) }')
echo "ad verify/s (decrypt + audit row), 2 cores: $ours vs openssl rsa2048 private ops/s $theirs = ratio $(ratio "$ours" "$theirs") (goal >= 0.7)"
echo "ad verify: ${bad:-0} non-2xx answers, $rows verified audit rows written"
rsa_us=$(awk -v r="$theirs" -v c="$(nproc)" 'BEGIN { printf "%.0f", c * 1e6 / r }')
echo "ad verify: $cpu; one RSA-2048 decryption costs $rsa_us (cores / limit)"
echo "ad verify: machine CPU per request / one RSA decryption = $(ratio "$machine_us" "$rsa_us") (goal <= 1.45)"
echo "ad verify: $switches server context switches per request; $(kernel_costs) (for the record)"
