#!/usr/bin/env bash
# The one place that starts and stops MariaDB and Redis in a directory, without systemd.
#   services.sh start DIR MYSQL_PORT REDIS_PORT   (idempotent: running services are reused)
#   services.sh stop DIR
#   services.sh sql DIR < file.sql               (root over the socket)
# After start, DIR/env holds the shell assignments for connecting (HT_MYSQL_*, HT_REDIS_ADDR).
set -euo pipefail
cmd=${1:?usage: services.sh start|stop|sql DIR ...}
dir=$(realpath -m "${2:?DIR missing}")
mkdir -p "$dir"
# Unix socket paths are limited to about 107 bytes; deep dirs keep the socket in /tmp.
sock="$dir/mysqld.sock"
if [ ${#sock} -gt 100 ]; then sock="/tmp/ht-mysql-$(echo -n "$dir" | sha1sum | cut -c1-12).sock"; fi
DB_USER=hollowtide
# The init process here reaps orphans a second or two late, and a reaped process's pid may then
# be given to an unrelated process; so a process's name and state are read together, from one read
# of /proc/PID/stat ("pid (comm) state ...", comm cut at the last ") " as it may hold one).
#   proc_state PID: prints "STATE COMM", or fails when there is no such process.
proc_state() {
  local stat comm state
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  comm=${stat#*(}
  comm=${comm%) *}
  state=${stat##*) }
  echo "${state%% *} $comm"
}
# gone PID: no such process, or only its zombie.
gone() {
  local s
  s=$(proc_state "$1") || return 0
  [[ "$s" == [ZX]\ * ]]
}
# runs PID NAME: PID is a live process running NAME.
runs() {
  local s
  s=$(proc_state "$1") || return 1
  [[ "$s" != [ZX]\ * ]] && [ "${s#* }" = "$2" ]
}
# alive PIDFILE NAME: the pid in PIDFILE is a live NAME process.
alive() {
  [ -f "$1" ] && runs "$(cat "$1" 2>/dev/null)" "$2"
}

start_mysql() {
  local port=$1
  if alive "$dir/mysqld.pid" mariadbd; then return 0; fi
  if [ ! -f "$dir/data/.ht-initialized" ]; then
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults --datadir="$dir/data" --user=root --auth-root-authentication-method=socket \
      --skip-test-db --skip-name-resolve >"$dir/install-db.log" 2>&1
    touch "$dir/data/.ht-initialized"
  fi
  setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" --pid-file="$dir/mysqld.pid" \
    --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --log-error="$dir/error.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=256M \
    --max-connections=500 </dev/null >/dev/null 2>&1 &
  local pid=$!
  # Crash recovery after a kill can take a while on a slow disk: up to a minute, not a count of tries.
  local until=$((SECONDS + 60))
  while [ $SECONDS -lt $until ]; do
    if mariadb-admin --no-defaults --protocol=socket --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; then
      break
    fi
    if gone $pid; then echo "services: mariadbd died; see $dir/error.log" >&2; tail -5 "$dir/error.log" >&2; exit 1; fi
    sleep 0.05
  done
  [ -f "$dir/db-pass" ] || head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/db-pass"
  local pass; pass=$(cat "$dir/db-pass")
  mariadb --no-defaults --protocol=socket --socket="$sock" -uroot <<SQL
CREATE USER IF NOT EXISTS '$DB_USER'@'%' IDENTIFIED BY '$pass';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'%';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost';
SQL
}

start_redis() {
  local port=$1
  if alive "$dir/redis.pid" redis-server; then return 0; fi
  setsid redis-server --port "$port" --bind 127.0.0.1 --protected-mode yes --save '' --appendonly no \
    --daemonize no --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --dir "$dir" </dev/null >/dev/null 2>&1 &
  local pid=$!
  local until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    if [ "$(timeout 2 redis-cli -p "$port" ping 2>/dev/null)" = PONG ]; then echo $pid >"$dir/redis.pid"; return 0; fi
    if gone $pid; then echo "services: redis-server died; see $dir/redis.log" >&2; exit 1; fi
    sleep 0.05
  done
  echo "services: redis-server on $port did not answer" >&2; exit 1
}

# stop_pidfile PIDFILE NAME: stops the NAME process the file names, if it still runs (a stale
# file's pid may belong to another process by now, which is left alone).
stop_pidfile() {
  local f=$1 p
  [ -f "$f" ] || return 0
  p=$(cat "$f" 2>/dev/null || true)
  if runs "$p" "$2"; then
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 100); do
      runs "$p" "$2" || break
      sleep 0.05
    done
  fi
  rm -f "$f"
}

case "$cmd" in
  start)
    mport=${3:?MYSQL_PORT missing}; rport=${4:?REDIS_PORT missing}
    start_mysql "$mport"
    start_redis "$rport"
    cat >"$dir/env" <<ENV
HT_MYSQL_HOST=127.0.0.1
HT_MYSQL_PORT=$mport
HT_MYSQL_USER=$DB_USER
HT_MYSQL_PASS=$(cat "$dir/db-pass")
HT_MYSQL_SOCKET=$sock
HT_REDIS_ADDR=127.0.0.1:$rport
ENV
    ;;
  stop)
    stop_pidfile "$dir/mysqld.pid" mariadbd
    stop_pidfile "$dir/redis.pid" redis-server
    ;;
  sql)
    mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "${@:3}"
    ;;
  *) echo "usage: services.sh start|stop|sql DIR ..." >&2; exit 2 ;;
esac
