# Shared start of the bench scripts (source it): the repository, the measuring scripts of
# ../shared/bench, the build folder, and the tools the measurements need.
HERE=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
SHARED=${SHARED_BENCH:-$REPO/../shared/bench}
BUILD=${BUILD:-$REPO/build}
[ -f "$SHARED/peers.sh" ] || { echo "bench: no measuring scripts in $SHARED" >&2; exit 1; }

# need_tools COMMAND:PACKAGE ...: installs the distribution packages of missing commands.
need_tools() {
  local tool missing=() sudo=
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "bench: installing ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y "${missing[@]}" >/dev/null
}
