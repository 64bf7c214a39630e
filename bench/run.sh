#!/usr/bin/env bash
# Benchmark fendrel-serve beside nginx and python3 -m http.server on one corpus, interleaved
# rounds, medians and ratios to nginx; plus this machine's one-thread 8 KiB-write limit.
#
#   bench/run.sh                         # 3 rounds of 10 s runs
#   ROUNDS=1 DURATION=5 bench/run.sh     # a quick look
#   TESTS="small list" bench/run.sh      # some measurements only (small list big mem)
#
# Uses the measuring scripts in ../shared/bench beside the repository (SHARED_BENCH to
# override). Everything talks to loopback; servers are started and stopped by PID.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
SHARED=${SHARED_BENCH:-$REPO/../shared/bench}
BUILD=${BUILD:-$REPO/build}
[ -f "$SHARED/peers.sh" ] || { echo "bench: no measuring scripts in $SHARED" >&2; exit 1; }

# Tools the measurements need, from the distribution's packages.
missing=()
for tool in wrk:wrk nginx:nginx curl:curl cc:gcc taskset:util-linux python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y "${missing[@]}" >/dev/null
fi

if [ ! -x "$BUILD/apps/fendrel-serve" ]; then
  "$REPO/scripts/build.sh" "$BUILD" >/dev/null
fi
cmake --build "$BUILD" --target fendrel-serve >/dev/null

export CORPUS=${CORPUS:-/tmp/fendrel-bench-corpus}
export RUN=${RUN:-/tmp/fendrel-bench-run}
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-10} TESTS=${TESTS:-"small list big mem"}
mkdir -p "$RUN"
[ -f "$CORPUS/huge-1g.bin" ] && [ -d "$CORPUS/many" ] || bash "$SHARED/corpus.sh" "$CORPUS"

# The 8 KiB-write limit in this same run: one thread writing the cached 1 GiB file
# into a loopback socket from a fresh mapping, 8 KiB per write (the server's chunk size).
source "$SHARED/lib.sh"
limit_port=$((BASE_PORT + 101))
cc -O2 -o "$RUN/sendpath" "$SHARED/sendpath.c"
for i in $(seq "$ROUNDS"); do
  taskset -c "$CLIENT_CPUS" "$RUN/sendpath" recv "$limit_port" 1 & receiver=$!
  sleep 0.2
  taskset -c "$SERVER_CPUS" "$RUN/sendpath" send "$limit_port" "$CORPUS/huge-1g.bin" mmap8k 1
  wait "$receiver"
done | awk '/pass 1:/{print $4}' | sort -n | awk '{a[NR]=$1} END{print "8 KiB-write limit, fresh mapping (median MB/s): " a[int((NR+1)/2)]}' \
  | tee "$RUN/limit-8k.txt"

SERVER_CMD="$BUILD/apps/fendrel-serve --address $HOST --port {port} {root}" SERVER_NAME=fendrel \
  bash "$SHARED/peers.sh" nginx python
cat "$RUN/limit-8k.txt"
