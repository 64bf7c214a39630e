#!/usr/bin/env bash
# Two builds of fendrel-serve beside nginx and lighttpd, interleaved: each round measures
# nginx, lighttpd and the BEFORE binary, then the AFTER binary, so every ratio to nginx comes
# from the same noise. Prints one table (medians over rounds) and this machine's limits.
#
#   BEFORE=/tmp/old/fendrel-serve bench/compare.sh        # AFTER defaults to this tree's build
#   ROUNDS=3 TESTS="small big list mem" BEFORE=... bench/compare.sh
#   LIMITS=0 BEFORE=... bench/compare.sh                  # skip limits.sh (about 3 minutes)
#
# Uses ../shared/bench beside the repository (SHARED_BENCH to override); loopback only,
# servers are started and stopped by PID. Its own ports (BASE_PORT, default 19480) and
# run folder (RUN), so other benchmarks on the machine keep theirs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ -n "${BEFORE:-}" ] && [ -x "$BEFORE" ] || { echo "compare: BEFORE=/path/to/fendrel-serve needed" >&2; exit 1; }
need_tools wrk:wrk nginx:nginx lighttpd:lighttpd curl:curl cc:gcc taskset:util-linux python3:python3

if [ -z "${AFTER:-}" ]; then
  [ -x "$BUILD/apps/fendrel-serve" ] || "$REPO/scripts/build.sh" "$BUILD" >/dev/null
  cmake --build "$BUILD" --target fendrel-serve >/dev/null
  AFTER=$BUILD/apps/fendrel-serve
fi

export CORPUS=${CORPUS:-/tmp/fendrel-bench-corpus}
export RUN=${RUN:-/tmp/fendrel-compare-run}
export BASE_PORT=${BASE_PORT:-19480} DURATION=${DURATION:-10} HOLD=${HOLD:-10}
export TESTS=${TESTS:-"small big list mem"}
ROUNDS=${ROUNDS:-3}
mkdir -p "$RUN"
[ -f "$CORPUS/huge-1g.bin" ] && [ -d "$CORPUS/many" ] || bash "$SHARED/corpus.sh" "$CORPUS"

stamp=$(date +%Y%m%d-%H%M%S)
results=()
echo "load before: $(uptime)" | tee "$RUN/load-$stamp.txt"
for round in $(seq "$ROUNDS"); do
  out="$RUN/results-$stamp-r$round-a.tsv"
  ROUNDS=1 OUT=$out SERVER_NAME=fendrel-before \
    SERVER_CMD="$BEFORE --address 127.0.0.1 --port {port} {root}" \
    bash "$SHARED/peers.sh" nginx lighttpd > /dev/null || true
  results+=("$out")
  out="$RUN/results-$stamp-r$round-b.tsv"
  # Only the custom server: a blank peer list.
  PEERS=" " ROUNDS=1 OUT=$out SERVER_NAME=fendrel-after \
    SERVER_CMD="$AFTER --address 127.0.0.1 --port {port} {root}" \
    bash "$SHARED/peers.sh" > /dev/null || true
  results+=("$out")
done
echo "load after: $(uptime)" | tee -a "$RUN/load-$stamp.txt"
python3 "$SHARED/table.py" "${results[@]}" | tee "$RUN/table-$stamp.txt"

if [ "${LIMITS:-1}" = 1 ]; then
  RUN="$RUN/limits" bash "$SHARED/limits.sh" 2>&1 | tee "$RUN/limits-$stamp.txt"
fi
