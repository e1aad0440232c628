#!/usr/bin/env bash
# scripts/services.sh against real MariaDB and Redis: a pid file is trusted only while its pid runs
# the service it names. A killed service's pid lingers as a zombie here until init reaps it, and a
# reaped pid may be handed to any other process; start must then start the service again (not
# "reuse" a dead or foreign process, leaving the port closed), and stop must not signal a process
# that is not ours.
set -euo pipefail
src=${HT_SOURCE_DIR:?HT_SOURCE_DIR names the source tree}
svc=$src/scripts/services.sh
dir=$(mktemp -d /tmp/ht-svctest.XXXXXX)
stranger=
cleanup() {
  [ -n "$stranger" ] && kill "$stranger" 2>/dev/null
  "$svc" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
mport=$("$src/scripts/freeport.sh")
rport=$("$src/scripts/freeport.sh")
start() { "$svc" start "$dir" "$mport" "$rport"; }
# Both services answer on their TCP ports, as the server reaches them.
answers() {
  MYSQL_PWD=$(cat "$dir/db-pass") mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$mport" -u hollowtide \
    --connect-timeout=3 -N -e 'SELECT 1' >/dev/null 2>&1 || { echo "mariadb on $mport does not answer"; return 1; }
  [ "$(timeout 3 redis-cli -p "$rport" ping 2>/dev/null)" = PONG ] || { echo "redis on $rport does not answer"; return 1; }
}

start
answers || fail "after the first start"

# Restart after a kill, at once: the killed pids are zombies or already reaped.
for victim in mysqld redis; do
  old=$(cat "$dir/$victim.pid")
  kill -KILL "$old"
  for _ in $(seq 1 250); do
    case "$(awk '{print $3}' "/proc/$old/stat" 2>/dev/null || echo gone)" in Z | X | gone | '') break ;; esac
    sleep 0.02
  done
  start
  [ "$(cat "$dir/$victim.pid")" != "$old" ] || fail "$victim was killed, yet start kept its old pid $old"
  answers || fail "after $victim was killed and started again"
done

# Pid files naming a live process that is not ours (as after a reboot, or once a pid is reused).
sleep 300 &
stranger=$!
"$svc" stop "$dir"
echo "$stranger" >"$dir/mysqld.pid"
echo "$stranger" >"$dir/redis.pid"
start
answers || fail "start trusted pid files that name another process"
for f in mysqld redis; do [ "$(cat "$dir/$f.pid")" != "$stranger" ] || fail "$f.pid still names the stranger"; done
"$svc" stop "$dir"
echo "$stranger" >"$dir/mysqld.pid"
"$svc" stop "$dir"
kill -0 "$stranger" 2>/dev/null || fail "stop signalled a process that is not ours"
echo "services.sh: restarts after kills and ignores foreign pids: ok"
