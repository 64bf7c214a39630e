#!/usr/bin/env bash
# Large files beside nginx and lighttpd, interleaved rounds (server pinned to one core, clients
# on the other): one client on the 1 GiB file, the resume of its last 10 %, 8 clients on 8
# different 256 MiB files, 1000 random 64 KiB ranges, and the 4 KiB close load. Each row gives
# the rate and the server's CPU per GiB sent (per request for the 4 KiB and range rows).
#
#   bench/large.sh                           # 3 rounds; AFTER: this tree's build
#   ROUNDS=5 BEFORE=/tmp/old/fendrel-serve bench/large.sh
#
# Loopback only; servers are started and stopped by PID. Raw rows and the table in RUN.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_tools wrk:wrk nginx:nginx lighttpd:lighttpd curl:curl taskset:util-linux python3:python3

if [ -z "${AFTER:-}" ]; then
  [ -x "$BUILD/apps/fendrel-serve" ] || "$REPO/scripts/build.sh" "$BUILD" >/dev/null
  cmake --build "$BUILD" --target fendrel-serve >/dev/null
  AFTER=$BUILD/apps/fendrel-serve
fi
export CORPUS=${CORPUS:-/tmp/fendrel-bench-corpus}
export RUN=${RUN:-/tmp/fendrel-large-run}
export BASE_PORT=${BASE_PORT:-19580} DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-3}
source "$SHARED/lib.sh"
[ -f "$CORPUS/huge-1g.bin" ] && [ -d "$CORPUS/many" ] || bash "$SHARED/corpus.sh" "$CORPUS"
# Eight distinct 256 MiB files (quarters of the 1 GiB file, twice): separate inodes, so
# separate page cache.
mkdir -p "$CORPUS/large"
for i in $(seq 0 7); do
  f=$CORPUS/large/part-$i.bin
  [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" = 268435456 ] ||
    dd if="$CORPUS/huge-1g.bin" of="$f" bs=1M skip=$(( (i % 4) * 256 )) count=256 status=none
done
cat "$CORPUS/huge-1g.bin" "$CORPUS"/large/*.bin > /dev/null

OUT=$RUN/large-$(date +%Y%m%d-%H%M%S).tsv
hz=$(getconf CLK_TCK)
# cpu_per PID TICKS_BEFORE UNITS -> server CPU milliseconds per unit
cpu_per() { awk -v d=$(( $(tree_cpu_ticks "$1") - $2 )) -v hz="$hz" -v n="$3" 'BEGIN{printf "%.1f", d/hz*1000/n}'; }
measure() { # measure NAME PID PORT ROUND
  local name=$1 pid=$2 base="http://$HOST:$3" round=$4 c v r
  rec() { printf '%s\t%s\t%s\t%s\n' "$name" "$round" "$1" "$2" >> "$OUT"; }
  rec load "$(cut -d' ' -f1 /proc/loadavg)"
  wait_idle "$pid"
  c=$(tree_cpu_ticks "$pid")
  v=$(taskset -c "$CLIENT_CPUS" "$PYTHON" "$SHARED/getbig.py" "$base/huge-1g.bin" 1073741824 || echo NA)
  rec big_MBps "$v"; rec big_ms_per_GiB "$(cpu_per "$pid" "$c" 1)"
  c=$(tree_cpu_ticks "$pid")
  v=$(taskset -c "$CLIENT_CPUS" "$PYTHON" "$REPO/bench/ranges.py" resume "$base/huge-1g.bin" "$CORPUS/huge-1g.bin" || echo NA)
  rec resume_MBps "$v"; rec resume_ms_per_GiB "$(cpu_per "$pid" "$c" 0.1)"
  c=$(tree_cpu_ticks "$pid")
  v=$(taskset -c "$CLIENT_CPUS" "$PYTHON" "$REPO/bench/getmany.py" "$base/large" "$CORPUS/large" \
        part-0.bin part-1.bin part-2.bin part-3.bin part-4.bin part-5.bin part-6.bin part-7.bin || echo NA)
  rec par8_MBps "$v"; rec par8_ms_per_GiB "$(cpu_per "$pid" "$c" 2)"
  c=$(tree_cpu_ticks "$pid")
  v=$(taskset -c "$CLIENT_CPUS" "$PYTHON" "$REPO/bench/ranges.py" random "$base/huge-1g.bin" "$CORPUS/huge-1g.bin" || echo NA)
  rec ranges_rps "$v"; rec ranges_us_per_req "$(cpu_per "$pid" "$c" 1000 | awk '{printf "%.1f", $1*1000}')"
  read -r r _ v _ <<< "$(wrk_rps "$base/small-4k.bin" close "$pid")"
  rec s4k_rps "$r"; rec s4k_us_per_req "$v"
}

peers="nginx lighttpd after"
[ -n "${BEFORE:-}" ] && peers="nginx lighttpd before after"
trap '[ -n "${SPID:-}" ] && stop_pid "$SPID"' EXIT
echo "load before: $(uptime)" | tee "$OUT.load"
for round in $(seq "$ROUNDS"); do
  i=0
  for peer in $peers; do
    i=$((i + 1)); port=$((BASE_PORT + i)); SPID=
    port_free "$port" || { log "port $port busy, skipping $peer"; continue; }
    case $peer in
      nginx|lighttpd) "start_$peer" "$port" ;;
      before) SERVER_NAME=fendrel-before SERVER_CMD="$BEFORE --address $HOST --port {port} {root}" start_custom "$port" ;;
      after) SERVER_NAME=fendrel-after SERVER_CMD="$AFTER --address $HOST --port {port} {root}" start_custom "$port" ;;
    esac
    log "round $round: $peer"
    if wait_ready "$port" "$SPID"; then measure "$peer" "$SPID" "$port" "$round"; else log "$peer did not come up"; fi
    stop_pid "$SPID"
    sleep 1
  done
done
echo "load after: $(uptime)" | tee -a "$OUT.load"

python3 - "$OUT" $peers <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
peers = sys.argv[2:]
def med(p, w):
    v = [float(x) for n, _, m, x in rows if n == p and m == w and x not in ("NA", "")]
    return statistics.median(v) if v else None
lines = [("1 GiB, one client: MB/s", "big_MBps"), ("  server CPU ms per GiB", "big_ms_per_GiB"),
         ("resume last 10 %: MB/s", "resume_MBps"), ("  server CPU ms per GiB", "resume_ms_per_GiB"),
         ("8 clients, 8 files of 256 MiB: MB/s", "par8_MBps"), ("  server CPU ms per GiB", "par8_ms_per_GiB"),
         ("1000 random 64 KiB ranges: req/s", "ranges_rps"), ("  server CPU µs per request", "ranges_us_per_req"),
         ("4 KiB close: req/s", "s4k_rps"), ("  server CPU µs per request", "s4k_us_per_req"),
         ("load average at start", "load")]
print("| measure | " + " | ".join(peers) + " |")
print("| --- |" + " --- |" * len(peers))
for label, w in lines:
    n = med("nginx", w)
    cells = []
    for p in peers:
        v = med(p, w)
        if v is None:
            cells.append("NA")
        elif p == "nginx" or not n or w == "load":
            cells.append(f"{v:,.1f}" if v < 100 else f"{v:,.0f}")
        else:
            cells.append((f"{v:,.1f}" if v < 100 else f"{v:,.0f}") + f" ({v / n:.2f}×)")
    print(f"| {label} | " + " | ".join(cells) + " |")
PY
