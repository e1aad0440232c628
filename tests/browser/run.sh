#!/usr/bin/env bash
# ctest entry of the browser tests: installs playwright-core from the committed lockfile into the
# build tree (npm ci, only when the lockfile changed), then runs the scenarios in headless Chromium.
# Needs /usr/bin/chromium and node (scripts/deps.sh installs them); without them the test fails.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
work=${HT_BROWSER_DIR:?HT_BROWSER_DIR names the build directory of the browser tests}
mkdir -p "$work"
if [ -z "${HT_TEST_MYSQL_HOST:-}" ] || [ -z "${HT_TEST_REDIS_ADDR:-}" ]; then
  echo "skipped: HT_TEST_MYSQL_* and HT_TEST_REDIS_ADDR not set (run through make test)"
  exit 77
fi
command -v node >/dev/null || { echo "FAIL: node is not installed (scripts/deps.sh installs it)"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "FAIL: /usr/bin/chromium is missing (scripts/deps.sh installs it)"; exit 1; }
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
export NODE_PATH="$work/node_modules"
export HT_BROWSER_OUT="$work/output"
mkdir -p "$HT_BROWSER_OUT"
exec node --test "$src/pages.test.js"
