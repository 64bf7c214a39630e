#!/usr/bin/env bash
# Benchmark fendrel-serve beside nginx and python3 -m http.server on one corpus, interleaved
# rounds, medians and ratios to nginx; plus this machine's one-thread 8 KiB-write limit.
#
#   bench/run.sh                         # 3 rounds of 10 s runs
#   ROUNDS=1 DURATION=5 bench/run.sh     # a quick look
#   TESTS="small list" bench/run.sh      # some measurements only (small list big mem ranges distinct)
#
# Uses the measuring scripts in ../shared/bench beside the repository (SHARED_BENCH to
# override). Everything talks to loopback; servers are started and stopped by PID.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_tools wrk:wrk nginx:nginx curl:curl cc:gcc taskset:util-linux python3:python3

if [ ! -x "$BUILD/apps/fendrel-serve" ]; then
  "$REPO/scripts/build.sh" "$BUILD" >/dev/null
fi
cmake --build "$BUILD" --target fendrel-serve >/dev/null

export CORPUS=${CORPUS:-/tmp/fendrel-bench-corpus}
export RUN=${RUN:-/tmp/fendrel-bench-run}
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-10} TESTS=${TESTS:-"small list big mem ranges distinct"}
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

export SERVER_CMD="$BUILD/apps/fendrel-serve --address $HOST --port {port} {root}" SERVER_NAME=fendrel
peer_tests=$(tr ' ' '\n' <<< "$TESTS" | grep -vx 'ranges\|distinct' | tr '\n' ' ' || true)
if [ -n "${peer_tests// /}" ]; then
  TESTS=$peer_tests bash "$SHARED/peers.sh" nginx python
fi

# Rounds of nginx and fendrel in turn on one port: `beside_nginx OFFSET OUT MEASURE` calls
# `MEASURE NAME ROUND PORT` while each server runs; MEASURE appends rows
# "NAME ROUND WHAT VALUE" (tab-separated) to OUT.
beside_nginx() {
  local offset=$1 out=$2 measure=$3 round peer port name
  for round in $(seq "$ROUNDS"); do
    for peer in nginx custom; do
      port=$((BASE_PORT + offset)); name=$peer; [ "$peer" = custom ] && name=fendrel
      port_free "$port" || { log "port $port busy, skipping $name"; continue; }
      SPID=
      "start_$peer" "$port"
      if wait_ready "$port" "$SPID"; then
        "$measure" "$name" "$round" "$port" >> "$out"
      else
        log "$name did not come up"
      fi
      stop_pid "$SPID"
      sleep 1
    done
  done
}

# The medians of OUT beside nginx: `median_table OUT WHAT LABEL [WHAT LABEL ...]`.
median_table() {
  python3 - "$@" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
def median(peer, what):
    values = [float(v) for p, _, w, v in rows if p == peer and w == what and v != "NA"]
    return statistics.median(values) if values else None
print("| measurement | nginx | fendrel | fendrel / nginx |")
print("| --- | --- | --- | --- |")
pairs = sys.argv[2:]
for what, label in zip(pairs[::2], pairs[1::2]):
    n, f = median("nginx", what), median("fendrel", what)
    ratio = f"{f / n:.2f}" if n and f else "NA"
    print(f"| {label} | {n if n is not None else 'NA'} | {f if f is not None else 'NA'} | {ratio} |")
PY
}

# Byte ranges beside nginx, interleaved rounds: resuming the last 10 % of the 1 GiB file
# (MB/s), and 1000 random 64 KiB ranges of it, one connection each (req/s). Every answer
# is checked: 206 and the file's bytes, or NA.
measure_ranges() {
  local what value url="http://$HOST:$3/huge-1g.bin"
  cat "$CORPUS/huge-1g.bin" > /dev/null
  for what in resume random; do
    value=$(taskset -c "$CLIENT_CPUS" python3 "$REPO/bench/ranges.py" "$what" "$url" "$CORPUS/huge-1g.bin") || value=NA
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$what" "$value"
  done
}
if [[ " $TESTS " == *" ranges "* ]]; then
  ranges_out="$RUN/ranges-$(date +%Y%m%d-%H%M%S).tsv"
  beside_nginx 50 "$ranges_out" measure_ranges
  median_table "$ranges_out" resume "resume last 10 % of 1 GiB, MB/s" \
    random "1000 random 64 KiB ranges, req/s"
fi

# 50,000 distinct small files, one request each, beside nginx, interleaved rounds: the
# request rate and the server's resident memory once all were answered (a cache that
# kept every file would grow with their count).
distinct=${DISTINCT_FILES:-50000}
measure_distinct() {
  local rate rss
  read -r rate rss < <(taskset -c "$CLIENT_CPUS" python3 "$REPO/bench/distinct.py" \
    "http://$HOST:$3/distinct" "$CORPUS/distinct" "$distinct" "$SPID") || { rate=NA; rss=NA; }
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" rate "$rate" "$1" "$2" rss "$rss"
}
if [[ " $TESTS " == *" distinct "* ]]; then
  if [ "$(ls "$CORPUS/distinct" 2>/dev/null | wc -l)" -lt "$distinct" ]; then
    mkdir -p "$CORPUS/distinct"
    python3 - "$CORPUS/distinct" "$distinct" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, f"f{i:06d}.txt"), "wb") as f:
        f.write(bytes((i + j) % 251 for j in range(1000 + i % 3000)))
PY
  fi
  distinct_out="$RUN/distinct-$(date +%Y%m%d-%H%M%S).tsv"
  beside_nginx 60 "$distinct_out" measure_distinct
  median_table "$distinct_out" rate "$distinct distinct small files, one request each, req/s" \
    rss "resident memory afterwards, MiB"
fi
cat "$RUN/limit-8k.txt"
