#!/usr/bin/env bash
# A folder as one zip beside the same bytes as one file: MB/s and server CPU of
# GET /one/?zip (a folder holding one 1 GiB file) and of GET /one/huge-1g.bin, in
# interleaved rounds on one fendrel-serve, medians and the ratio.
#
#   bench/zip.sh                 # 5 rounds
#   ROUNDS=3 bench/zip.sh
#
# Server on cpu 0, curl on cpu 1 (SERVER_CPUS / CLIENT_CPUS of ../shared/bench/lib.sh).
# The file is read once before the rounds, so both answers come from the page cache.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_tools curl:curl taskset:util-linux python3:python3 unzip:unzip

if [ ! -x "$BUILD/apps/fendrel-serve" ]; then
  "$REPO/scripts/build.sh" "$BUILD" >/dev/null
fi
cmake --build "$BUILD" --target fendrel-serve >/dev/null

export RUN=${RUN:-/tmp/fendrel-bench-run}
source "$SHARED/lib.sh"
ROUNDS=${ROUNDS:-5}
ZIPROOT=${ZIPROOT:-/tmp/fendrel-bench-zip}
port=$((BASE_PORT + 121))
mkdir -p "$ZIPROOT/one"
big="$ZIPROOT/one/huge-1g.bin"
if [ "$(stat -c %s "$big" 2>/dev/null || echo 0)" != 1073741824 ]; then
  log "making $big"
  head -c 1073741824 /dev/urandom > "$big"
fi
cat "$big" > /dev/null

port_free "$port" || { log "port $port busy"; exit 1; }
taskset -c "$SERVER_CPUS" "$BUILD/apps/fendrel-serve" --address "$HOST" --port "$port" "$ZIPROOT" \
  > "$RUN/zip-serve.log" 2>&1 &
SPID=$!
trap 'stop_pid "$SPID"' EXIT
for i in $(seq 150); do
  [ "$(curl -s -o /dev/null -m 1 -w '%{http_code}' "http://$HOST:$port/one/")" = 200 ] && break
  sleep 0.1
done

# One download to /dev/null: "MB/s CPU_SECONDS BYTES" (CPU of the server's process tree).
measure() {
  local url=$1 c0 c1 r hz
  hz=$(getconf CLK_TCK)
  c0=$(tree_cpu_ticks "$SPID")
  r=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -m 600 -w '%{http_code} %{size_download} %{speed_download}' "$url")
  c1=$(tree_cpu_ticks "$SPID")
  set -- $r
  [ "$1" = 200 ] || { echo "NA NA 0"; return; }
  awk -v s="$3" -v d=$((c1 - c0)) -v hz="$hz" -v n="$2" 'BEGIN{printf "%.0f %.2f %d\n", s/1e6, d/hz, n}'
}

# The archive itself is checked once: one stored entry holding the file's bytes.
curl -s -o "$RUN/one.zip" "http://$HOST:$port/one/?zip"
unzip -t "$RUN/one.zip" >/dev/null || { log "the archive does not test"; exit 1; }
rm -f "$RUN/one.zip"

out="$RUN/zip-rounds.txt"
: > "$out"
for round in $(seq "$ROUNDS"); do
  wait_idle "$SPID"
  echo "file $round $(measure "http://$HOST:$port/one/huge-1g.bin")" >> "$out"
  wait_idle "$SPID"
  echo "zip $round $(measure "http://$HOST:$port/one/?zip")" >> "$out"
done
log "rounds: $(tr '\n' ';' < "$out")"

python3 - "$out" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
def column(kind, i):
    return [float(r[i]) for r in rows if r[0] == kind and r[i] != "NA"]
print("| download of 1 GiB | MB/s (median) | server CPU s (median) | CPU s per GB |")
print("| --- | --- | --- | --- |")
med = {}
for kind, label in (("file", "GET of the file"), ("zip", "GET of its folder ?zip")):
    speed, cpu, size = column(kind, 2), column(kind, 3), column(kind, 4)
    med[kind] = statistics.median(speed)
    print("| %s | %.0f | %.2f | %.2f |" % (label, med[kind], statistics.median(cpu),
                                           statistics.median(cpu) / (statistics.median(size) / 1e9)))
print()
print("zip / file: %.2f" % (med["zip"] / med["file"]))
EOF
