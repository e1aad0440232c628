#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets under fuzz/ with clang (build-fuzz/) and runs each for
# FUZZ_SECONDS (default 60), FUZZ_PARALLEL (default 1) at a time; ONLY=<name> runs the targets
# whose name holds it. Prints per target the executions and crashes; exits 1 on any crash.
# The corpus each run grows is kept in build-fuzz/corpus/<target>/, crash inputs in
# build-fuzz/artifacts/<target>/ (emptied when the target starts); the committed seeds are in
# fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_FUZZ=1 scripts/deps.sh
BUILD=${BUILD:-$PWD/build-fuzz}
SECONDS_PER=${FUZZ_SECONDS:-60}
PARALLEL=${FUZZ_PARALLEL:-1}
targets=()
for f in fuzz/*.cpp; do
  t=$(basename "$f" .cpp)
  [ -n "${ONLY:-}" ] && [[ "$t" != *"$ONLY"* ]] && continue
  targets+=("$t")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target matches ONLY=${ONLY:-}"; exit 2; }

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DHT_FUZZ=ON -DHT_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target "${targets[@]/#/fuzz_}"

# PEM seeds: a throw-away key made now, in both forms the decryptor takes, and a non-RSA key.
pem=$BUILD/seeds/pem_base64
if [ ! -d "$pem" ]; then
  mkdir -p "$pem"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$pem/pkcs8" 2>/dev/null
  openssl pkey -in "$pem/pkcs8" -traditional -out "$pem/pkcs1" 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pem/ec" 2>/dev/null
  { echo "key follows:"; cat "$pem/pkcs1"; echo "trailer"; } >"$pem/wrapped"
fi

# Runs one target; its summary line goes to $BUILD/fuzz-<target>.summary.
run_one() {
  local t=$1 corpus=$BUILD/corpus/$1 art=$BUILD/artifacts/$1/ log=$BUILD/fuzz-$1.log
  rm -rf "$art"
  mkdir -p "$corpus" "$art"
  local extra=(fuzz/corpus/"$t")
  [ -d "$BUILD/seeds/$t" ] && extra+=("$BUILD/seeds/$t")
  local dict=()
  [ -f fuzz/dict/"$t".dict ] && dict=(-dict=fuzz/dict/"$t".dict)
  local rc=0
  "$BUILD/fuzz_$t" "$corpus" "${extra[@]}" "${dict[@]}" -max_total_time="$SECONDS_PER" -print_final_stats=1 \
    -artifact_prefix="$art" -timeout=10 -rss_limit_mb=2048 >"$log" 2>&1 || rc=$?
  local execs crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(find "$art" -type f | wc -l)
  [ $rc -ne 0 ] && [ "$crashes" -eq 0 ] && crashes=1
  printf '%-14s %12s executions  %s crashes  (%ss)\n' "$t" "${execs:-?}" "$crashes" "$SECONDS_PER" \
    >"$BUILD/fuzz-$t.summary"
  if [ "$crashes" -ne 0 ]; then
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error' "$log" \
      >>"$BUILD/fuzz-$t.summary" || true
    echo "  log: $log; inputs: $art" >>"$BUILD/fuzz-$t.summary"
  fi
}

for t in "${targets[@]}"; do
  run_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
done
wait

status=0
for t in "${targets[@]}"; do
  cat "$BUILD/fuzz-$t.summary"
  grep -q ' 0 crashes' "$BUILD/fuzz-$t.summary" || status=1
done
exit $status
