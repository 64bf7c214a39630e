#!/usr/bin/env bash
# A 1 GiB file to fendrel-serve --upload by curl -T (PUT) and by tus-js-client in 8 MiB
# pieces (tus), and to nginx with WebDAV PUT, in interleaved rounds: MB/s and the server's
# CPU seconds per upload (medians). Then the tus upload through a relay that cuts the
# connection every 100 MiB: total time and the bytes sent twice.
#
#   bash bench/upload.sh                 # target folder on tmpfs (/dev/shm): the servers' own cost
#   TARGET=/var/tmp bash bench/upload.sh # target folder on disk (fendrel-serve also fsyncs)
#
# Env: BUILD (build folder), ROUNDS (5), SIZE_MB (1024), PORT_BASE (18800), CUT_MB (100).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
BUILD=${BUILD:-$REPO/build}
ROUNDS=${ROUNDS:-5}
SIZE_MB=${SIZE_MB:-1024}
PORT_BASE=${PORT_BASE:-18800}
TARGET=${TARGET:-/dev/shm}
CUT_MB=${CUT_MB:-100}
TUS_CLIENT=$REPO/tests/server/tus_client.js
[ -d "$REPO/node_modules/tus-js-client" ] || { echo "no tus-js-client: run npm ci" >&2; exit 1; }
SERVE=$BUILD/apps/fendrel-serve
[ -x "$SERVE" ] || { echo "no $SERVE: build first" >&2; exit 1; }

# nginx from Debian (its http_dav_module does PUT); installed here, not by setup.sh.
if ! command -v nginx >/dev/null; then
  echo "bench: installing nginx" >&2
  apt-get install -y nginx-light >/dev/null
fi

WORK=$(mktemp -d "$TARGET/fx-upload-bench.XXXXXX")
SRC=$(mktemp -d /dev/shm/fx-upload-src.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK" "$SRC"
}
trap cleanup EXIT
# Random bytes: nothing on the way can shortcut zeros.
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC/big.bin"
mkdir -p "$WORK/fendrel" "$WORK/nginx/root" "$WORK/nginx/tmp"

# fendrel-serve
"$SERVE" --address 127.0.0.1 --port $PORT_BASE --threads 4 --upload "$WORK/fendrel" 2>"$WORK/fendrel.log" &
pids+=($!); FENDREL_PID=$!

# nginx: one worker, the body's temporary file on the target's file system (so it is renamed).
cat > "$WORK/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$((PORT_BASE + 1));
    root $WORK/nginx/root;
    location / { dav_methods PUT; }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
pids+=($!); NGINX_PID=$!
sleep 1

# CPU ticks of a process and its children (nginx's worker), user + system.
ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo $total
}

measure() { # measure NAME PORT PID FOLDER -> "MB/s cpu_s"
  local before after seconds
  rm -f "$4"/big*.bin
  before=$(ticks "$3")
  seconds=$(curl -s -S -T "$SRC/big.bin" -o /dev/null -w '%{time_total}' "http://127.0.0.1:$2/big.bin")
  after=$(ticks "$3")
  cmp -s "$SRC/big.bin" "$4/big.bin" || { echo "$1: stored file differs" >&2; exit 1; }
  rm -f "$4"/big*.bin
  awk -v s="$seconds" -v mb="$SIZE_MB" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.2f\n", mb * 1.048576 / s, t / hz }'
}

# measure_tus CUT_BYTES -> "MB/s cpu_s seconds resent_MiB cuts"
measure_tus() {
  local before after out
  rm -f "$WORK/fendrel"/big*.bin
  before=$(ticks "$FENDREL_PID")
  out=$(node "$TUS_CLIENT" --modules "$REPO/node_modules" --port $PORT_BASE --file "$SRC/big.bin" \
    --folder / --chunk $((8 << 20)) --cut-every "$1")
  after=$(ticks "$FENDREL_PID")
  echo "$out" | grep -q '"ok":true' || { echo "tus: $out" >&2; exit 1; }
  cmp -s "$SRC/big.bin" "$WORK/fendrel/big.bin" || { echo "tus: stored file differs" >&2; exit 1; }
  rm -f "$WORK/fendrel"/big*.bin
  echo "$out" | python3 -c '
import json, sys
r = json.load(sys.stdin)
mb, ticks, hz, size = (float(a) for a in sys.argv[1:5])
resent = max(0, r["patchBytes"] - size) / 1048576 if r["cuts"] else 0
print("%.0f %.2f %.1f %.1f %d" % (mb * 1.048576 / r["seconds"], ticks / hz, r["seconds"], resent, r["cuts"]))
' "$SIZE_MB" $((after - before)) "$(getconf CLK_TCK)" $((SIZE_MB << 20))
}

declare -A rate cpu
for round in $(seq "$ROUNDS"); do
  read -r r c <<< "$(measure fendrel $PORT_BASE $FENDREL_PID "$WORK/fendrel")"
  rate[fendrel]+="$r "; cpu[fendrel]+="$c "
  read -r r c _ <<< "$(measure_tus 0)"
  rate[tus]+="$r "; cpu[tus]+="$c "
  read -r r c <<< "$(measure nginx $((PORT_BASE + 1)) $NGINX_PID "$WORK/nginx/root")"
  rate[nginx]+="$r "; cpu[nginx]+="$c "
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "$SIZE_MB MiB into $TARGET (PUT by curl -T, tus by tus-js-client in 8 MiB pieces), $ROUNDS rounds, medians"
printf '%-14s %10s %14s   %s\n' server "MB/s" "server CPU s" "all rounds (MB/s)"
declare -A label=([fendrel]="fendrel PUT" [tus]="fendrel tus" [nginx]="nginx PUT")
for s in fendrel tus nginx; do
  printf '%-14s %10s %14s   %s\n' "${label[$s]}" "$(echo ${rate[$s]} | median)" "$(echo ${cpu[$s]} | median)" "${rate[$s]}"
done

read -r r c seconds resent cuts <<< "$(measure_tus $((CUT_MB << 20)))"
echo "tus through a relay that cuts every $CUT_MB MiB: $cuts cuts, $seconds s in all ($r MB/s)," \
  "$resent MiB sent twice (at most $cuts x 8 MiB allowed)"
