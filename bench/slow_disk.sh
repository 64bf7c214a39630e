#!/usr/bin/env bash
# A slow disk beside nginx (Debian's defaults) and nginx with `aio threads`: reads of the
# server's processes throttled by a blkio cgroup (or cgroup v2 io.max) on the corpus's disk,
# 4 clients on 4 cold 96 MiB files and a prober on a cached 4 KiB file every 25 ms. Per disk
# speed: prober median / p99 / max (ms) and the large files' MB/s. Then the usual rows on
# the fast disk: one client on the 1 GiB file (MB/s) and the 4 KiB close load (req/s).
#
#   sudo bench/slow_disk.sh                      # speeds 40 10 200 MB/s, 1 round
#   SPEEDS="40" ROUNDS=3 SECONDS_PER_RUN=8 bench/slow_disk.sh
#
# Needs root (cgroups, dropping the corpus from the page cache). SHARED_BENCH: the peers'
# measuring scripts (default ../shared/bench beside the repository). Loopback only; servers are
# started and stopped by PID; the cgroup is removed at the end.
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_tools wrk:wrk nginx:nginx curl:curl taskset:util-linux python3:python3
[ "$(id -u)" -eq 0 ] || { echo "slow_disk.sh: needs root for the read throttle" >&2; exit 1; }

if [ -z "${AFTER:-}" ]; then
  [ -x "$BUILD/apps/fendrel-serve" ] || "$REPO/scripts/build.sh" "$BUILD" >/dev/null
  cmake --build "$BUILD" --target fendrel-serve >/dev/null
  AFTER=$BUILD/apps/fendrel-serve
fi
# On the disk, not in memory: /tmp may be a tmpfs elsewhere.
export CORPUS=${CORPUS:-/var/tmp/fendrel-slow-disk}
export RUN=${RUN:-/tmp/fendrel-slow-disk-run}
export BASE_PORT=${BASE_PORT:-19680} DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-1}
SPEEDS=${SPEEDS:-40 10 200}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-8}
BENCH=$HERE # lib.sh takes HERE for its own folder
source "$SHARED/lib.sh"

mkdir -p "$CORPUS/cold"
head -c 4096 /dev/urandom > "$CORPUS/small-4k.bin"
for i in 0 1 2 3; do
  f=$CORPUS/cold/big-$i.bin
  [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" = 100663296 ] ||
    head -c 100663296 /dev/urandom > "$f"
done
[ "$(stat -c %s "$CORPUS/huge-1g.bin" 2>/dev/null || echo 0)" = 1073741824 ] ||
  head -c 1073741824 /dev/urandom > "$CORPUS/huge-1g.bin"
sync

device=$(stat -c '%Hd:%Ld' "$CORPUS")
GROUP=
if [ -e /sys/fs/cgroup/blkio/blkio.throttle.read_bps_device ]; then
  GROUP=/sys/fs/cgroup/blkio/fendrel-bench-$$
  throttle() { echo "$device $1" > "$GROUP/blkio.throttle.read_bps_device"; }
else
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    grep -qw io "$root/cgroup.subtree_control" 2>/dev/null && { GROUP=$root/fendrel-bench-$$; break; }
  done
  throttle() { echo "$device rbps=$1" > "$GROUP/io.max"; }
fi
[ -n "$GROUP" ] || { echo "slow_disk.sh: no blkio or io cgroup here" >&2; exit 1; }
mkdir "$GROUP"

# nginx as lib.sh starts it, plus disk reads (and sendfile) on its thread pool.
start_nginx_aio() {
  local port=$1 d="$RUN/nginx-aio-$1"; mkdir -p "$d"
  cat > "$d/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile 65536;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 8192; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  aio threads;
  client_body_temp_path $d/t1; proxy_temp_path $d/t2; fastcgi_temp_path $d/t3;
  uwsgi_temp_path $d/t4; scgi_temp_path $d/t5;
  server { listen $HOST:$port; root $CORPUS; autoindex on; }
}
EOF
  taskset -c "$SERVER_CPUS" nginx -p "$d" -c "$d/nginx.conf" >"$d/stdout.log" 2>&1 &
  SPID=$!
}

start_peer() { # start_peer NAME PORT
  case $1 in
    nginx) start_nginx "$2" ;;
    nginx-aio) start_nginx_aio "$2" ;;
    fendrel) SERVER_NAME=fendrel SERVER_CMD="$AFTER --address $HOST --port {port} {root}" start_custom "$2" ;;
  esac
}

drop_cold() { # the large files leave the page cache
  python3 - "$CORPUS"/cold/*.bin <<'PY'
import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}

OUT=$RUN/slow-disk-$(date +%Y%m%d-%H%M%S).tsv
cleanup() {
  [ -n "${SPID:-}" ] && stop_pid "$SPID"
  rmdir "$GROUP" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT
peers="nginx nginx-aio fendrel"
echo "load before: $(uptime)" | tee "$OUT.load"
for round in $(seq "$ROUNDS"); do
  i=0
  for peer in $peers; do
    i=$((i + 1)); port=$((BASE_PORT + i)); SPID=
    port_free "$port" || { log "port $port busy, skipping $peer"; continue; }
    start_peer "$peer" "$port"
    wait_ready "$port" "$SPID" || { log "$peer did not come up"; stop_pid "$SPID"; continue; }
    for p in "$SPID" $(descendants "$SPID"); do echo "$p" > "$GROUP/cgroup.procs"; done
    base="http://$HOST:$port"
    for speed in $SPEEDS; do
      log "round $round: $peer at $speed MB/s"
      throttle $((speed * 1000000))
      drop_cold
      curl -s -o /dev/null "$base/small-4k.bin"
      read -r med p99 max n mbps <<< "$(taskset -c "$CLIENT_CPUS" python3 "$BENCH/slow_disk.py" \
        "$base" /small-4k.bin /cold/big-0.bin /cold/big-1.bin /cold/big-2.bin /cold/big-3.bin \
        --seconds "$SECONDS_PER_RUN" || echo NA NA NA NA NA)"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$peer" "$round" "$speed" "$med" "$p99" "$max" "$n" "$mbps" >> "$OUT"
      wait_idle "$SPID"
    done
    # The fast disk: no throttle, the 1 GiB file in the page cache.
    throttle 0 2>/dev/null || echo "$device max" > "$GROUP/io.max" 2>/dev/null || true
    cat "$CORPUS/huge-1g.bin" > /dev/null
    v=$(taskset -c "$CLIENT_CPUS" python3 "$SHARED/getbig.py" "$base/huge-1g.bin" 1073741824 || echo NA)
    printf '%s\t%s\tbig\t%s\n' "$peer" "$round" "$v" >> "$OUT"
    read -r r _ _ _ <<< "$(wrk_rps "$base/small-4k.bin" close "$SPID")"
    printf '%s\t%s\ts4k\t%s\n' "$peer" "$round" "$r" >> "$OUT"
    stop_pid "$SPID"; SPID=
    sleep 1
  done
done
echo "load after: $(uptime)" | tee -a "$OUT.load"

python3 - "$OUT" $peers <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
peers = sys.argv[2:]
def med(vals):
    v = [float(x) for x in vals if x not in ("NA", "")]
    return statistics.median(v) if v else None
def fmt(v):
    return "NA" if v is None else (f"{v:,.1f}" if v < 100 else f"{v:,.0f}")
print("| measure | " + " | ".join(peers) + " |")
print("| --- |" + " --- |" * len(peers))
speeds = []
for r in rows:
    if len(r) == 8 and r[2] not in speeds:
        speeds.append(r[2])
for s in speeds:
    for label, col in (("prober median ms", 3), ("prober p99 ms", 4), ("prober max ms", 5), ("large files MB/s", 7)):
        cells = [fmt(med([r[col] for r in rows if len(r) == 8 and r[0] == p and r[2] == s])) for p in peers]
        print(f"| {s} MB/s disk: {label} | " + " | ".join(cells) + " |")
for key, label in (("big", "1 GiB, one client, fast disk: MB/s"), ("s4k", "4 KiB close, fast disk: req/s")):
    cells = [fmt(med([r[3] for r in rows if len(r) == 4 and r[0] == p and r[2] == key])) for p in peers]
    print(f"| {label} | " + " | ".join(cells) + " |")
PY
