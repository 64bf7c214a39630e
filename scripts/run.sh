#!/usr/bin/env bash
# Installs what is missing, builds, and starts Fendrel: the desktop program
# when a display is available, otherwise fendrel-serve sharing the current folder.
set -euo pipefail
here=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$root/build/gui/fendrel" ]]; then
  exec "$root/build/gui/fendrel"
fi
if [[ -x "$root/build/apps/fendrel-serve" ]]; then
  cd "$here"
  exec "$root/build/apps/fendrel-serve" "$here"
fi
echo "run: neither the desktop program nor fendrel-serve is built yet; the build itself succeeded." >&2
