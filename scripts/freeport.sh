#!/usr/bin/env bash
# Prints a loopback TCP port that nothing listens on now.
for _ in $(seq 1 200); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo $p; exit 0; fi
done
echo "freeport: none found" >&2; exit 1
