#!/usr/bin/env bash
# Benchmark fendrel-serve beside nginx and python3 -m http.server on one corpus, interleaved
# rounds, medians and ratios to nginx; plus this machine's one-thread 8 KiB-write limit.
#
#   bench/run.sh                         # 3 rounds of 10 s runs
#   ROUNDS=1 DURATION=5 bench/run.sh     # a quick look
#   TESTS="small list" bench/run.sh      # some measurements only (small list big mem ranges)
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
export ROUNDS=${ROUNDS:-3} DURATION=${DURATION:-10} TESTS=${TESTS:-"small list big mem ranges"}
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
peer_tests=$(tr ' ' '\n' <<< "$TESTS" | grep -vx ranges | tr '\n' ' ' || true)
if [ -n "${peer_tests// /}" ]; then
  TESTS=$peer_tests bash "$SHARED/peers.sh" nginx python
fi

# Byte ranges beside nginx, interleaved rounds: resuming the last 10 % of the 1 GiB file
# (MB/s), and 1000 random 64 KiB ranges of it, one connection each (req/s). Every answer
# is checked: 206 and the file's bytes, or NA.
if [[ " $TESTS " == *" ranges "* ]]; then
  ranges_out="$RUN/ranges-$(date +%Y%m%d-%H%M%S).tsv"
  for round in $(seq "$ROUNDS"); do
    for peer in nginx custom; do
      port=$((BASE_PORT + 50)); name=$peer; [ "$peer" = custom ] && name=fendrel
      port_free "$port" || { log "port $port busy, skipping $name"; continue; }
      SPID=
      "start_$peer" "$port"
      if wait_ready "$port" "$SPID"; then
        cat "$CORPUS/huge-1g.bin" > /dev/null
        url="http://$HOST:$port/huge-1g.bin"
        for what in resume random; do
          value=$(taskset -c "$CLIENT_CPUS" python3 "$REPO/bench/ranges.py" "$what" "$url" "$CORPUS/huge-1g.bin") || value=NA
          printf '%s\t%s\t%s\t%s\n' "$name" "$round" "$what" "$value" >> "$ranges_out"
        done
      else
        log "$name did not come up"
      fi
      stop_pid "$SPID"
      sleep 1
    done
  done
  python3 - "$ranges_out" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
def median(peer, what):
    values = [float(v) for p, _, w, v in rows if p == peer and w == what and v != "NA"]
    return statistics.median(values) if values else None
print("| measurement | nginx | fendrel | fendrel / nginx |")
print("| --- | --- | --- | --- |")
for what, label in (("resume", "resume last 10 % of 1 GiB, MB/s"),
                    ("random", "1000 random 64 KiB ranges, req/s")):
    n, f = median("nginx", what), median("fendrel", what)
    ratio = f"{f / n:.2f}" if n and f else "NA"
    print(f"| {label} | {n if n is not None else 'NA'} | {f if f is not None else 'NA'} | {ratio} |")
PY
fi
cat "$RUN/limit-8k.txt"
