#!/usr/bin/env bash
# Thumbnails made cold: fendrel-serve (?thumb over loopback, as many at once as
# cores) beside vipsthumbnail and ImageMagick's convert -thumbnail on the same
# photos. Time and peak memory (the server's own, and its thumbnailers').
# bench/thumbnails.sh [PHOTOS] [HEICS]   (defaults 200 and 20; fewer is quicker)
set -euo pipefail
source "$(dirname "$0")/common.sh"
need_tools vipsthumbnail:libvips-tools convert:imagemagick heif-enc:libheif-examples curl:curl
photos=${1:-200}
heics=${2:-20}
work=$(mktemp -d /tmp/fendrel-thumbs-XXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/share" "$work/out" "$work/cache"
# 12 MP (4000x3000) JPEGs: one drawn, the rest copies with distinct bytes.
convert -size 4000x3000 plasma:fractal -quality 90 "$work/seed.jpg"
for i in $(seq 1 "$photos"); do
  cp "$work/seed.jpg" "$work/share/photo$i.jpg"
  printf '%08d' "$i" >>"$work/share/photo$i.jpg"
done
convert "$work/seed.jpg" -resize 50% "PNG24:$work/seed.png"
heif-enc -q 80 -o "$work/seed.heic" "$work/seed.png" >/dev/null
for i in $(seq 1 "$heics"); do cp "$work/seed.heic" "$work/share/photo$i.heic"; done
files=$(cd "$work/share" && ls)
jobs=$(nproc)

XDG_CACHE_HOME=$work/cache "$BUILD/apps/fendrel-serve" --address 127.0.0.1 --port 0 "$work/share" \
  2>"$work/serve.log" &
server=$!
for _ in $(seq 100); do grep -q 'sharing' "$work/serve.log" && break; sleep 0.1; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/serve.log" | head -1)
peak_children=0
watch_children() {
  while kill -0 $server 2>/dev/null; do
    for pid in $(pgrep -f fendrel-thumbnailer || true); do
      rss=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
      [ "${rss:-0}" -gt "$peak_children" ] && peak_children=$rss && echo "$rss" >"$work/children"
    done
    sleep 0.2
  done
}
watch_children & watcher=$!
start=$(date +%s.%N)
echo "$files" | xargs -P "$jobs" -I{} curl -s -o /dev/null "http://127.0.0.1:$port/{}?thumb"
fendrel=$(echo "$(date +%s.%N) - $start" | bc)
server_peak=$(awk '/VmHWM/ {print $2}' /proc/$server/status)
kill $watcher 2>/dev/null || true
children_peak=$(cat "$work/children" 2>/dev/null || echo 0)
start=$(date +%s.%N)
echo "$files" | xargs -P "$jobs" -I{} curl -s -o /dev/null "http://127.0.0.1:$port/{}?thumb"
warm=$(echo "$(date +%s.%N) - $start" | bc)

measure() { # label command...: wall seconds and peak KiB of one process per file, $jobs at once
  local label=$1; shift
  start=$(date +%s.%N)
  echo "$files" | xargs -P "$jobs" -I{} /usr/bin/time -f '%M' -a -o "$work/$label.mem" "$@" 2>/dev/null
  printf '%-26s %8.2f s   peak %7d KiB per process\n' "$label" \
    "$(echo "$(date +%s.%N) - $start" | bc)" "$(sort -n "$work/$label.mem" | tail -1)"
}
echo "$photos photos of 12 MP (JPEG) and $heics HEIC (2000x1500), $jobs at once, thumbnails within 320 px"
printf '%-26s %8.2f s   server peak %d KiB, thumbnailer peak %d KiB\n' "fendrel-serve ?thumb cold" \
  "$fendrel" "$server_peak" "$children_peak"
printf '%-26s %8.2f s\n' "fendrel-serve ?thumb warm" "$warm"
measure vipsthumbnail sh -c 'cd "$0" && vipsthumbnail "$1" -s 320 -o "$0/../out/%s.jpg"' "$work/share" {}
measure "convert -thumbnail" sh -c 'cd "$0" && convert "$1" -thumbnail 320x320 "$0/../out/$1.im.jpg"' \
  "$work/share" {}
