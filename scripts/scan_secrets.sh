#!/usr/bin/env bash
# Usage: scripts/scan_secrets.sh RUN_DIR [LOG...]
# The last step of `make test`: every secret the suites recorded in RUN_DIR/secrets.txt (keys,
# passwords, issued tokens, refresh digests; see tests/testutil/secrets.h) plus the MariaDB
# password from the environment is looked for in the logs they captured (RUN_DIR/logs/*) and in
# the further LOG files (ctest's record of every suite's output). Prints each hit as file:line with
# the secret shortened, and exits 1 if there is any.
set -euo pipefail
run=${1:?run dir}
shift
list=$(mktemp)
trap 'rm -f "$list"' EXIT
{
  if [ -f "$run/secrets.txt" ]; then cat "$run/secrets.txt"; fi
  if [ -n "${HT_TEST_MYSQL_PASS:-}" ]; then echo "$HT_TEST_MYSQL_PASS"; fi
} | awk 'length($0) >= 8' | sort -u >"$list"

files=()
[ -d "$run/logs" ] && while IFS= read -r f; do files+=("$f"); done < <(find "$run/logs" -type f | sort)
for f in "$@"; do [ -f "$f" ] && files+=("$f"); done

secrets=$(wc -l <"$list")
if [ "$secrets" -eq 0 ] || [ ${#files[@]} -eq 0 ]; then
  echo "secret scan: $secrets secrets, ${#files[@]} logs: nothing to compare"
  exit 0
fi
# -o prints each secret found; only its first 6 characters and its length go to the report.
hits=$(grep -HnoF -f "$list" -- "${files[@]}" || true)
if [ -z "$hits" ]; then
  echo "secret scan: $secrets secrets, ${#files[@]} logs: none found"
  exit 0
fi
echo "secret scan: secrets found in captured logs:"
awk -F: '{ s = $0; sub(/^[^:]*:[^:]*:/, "", s); printf "  %s:%s: %s... (%d chars)\n", $1, $2, substr(s, 1, 6), length(s) }' \
  <<<"$hits" | sort -u
exit 1
