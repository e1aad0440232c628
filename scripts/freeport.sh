#!/usr/bin/env bash
# Prints a loopback TCP port that nothing listens on now. It is taken below the kernel's range
# for outgoing connections, so a busy machine's client sockets cannot already hold it when a
# service binds it a moment later.
read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
base=10000
span=$((low - base))
if [ "$span" -lt 1000 ]; then base=20000; span=40000; fi
for _ in $(seq 1 200); do
  p=$((base + RANDOM % span))
  if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo $p; exit 0; fi
done
echo "freeport: none found" >&2; exit 1
