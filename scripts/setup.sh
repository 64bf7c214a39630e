#!/usr/bin/env bash
# Installs what building, running and testing Fendrel needs on Debian 12.
# Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libwxgtk3.2-dev libboost-log-dev libboost-iostreams-dev libboost-thread-dev
  libboost-filesystem-dev libboost-date-time-dev libjsoncpp-dev libbz2-dev
  libsodium-dev libsecret-1-dev libssl-dev libssh-dev libqrencode-dev
  libgtest-dev libgmock-dev libarchive-dev libvips-dev libffmpegthumbnailer-dev
  imagemagick ffmpeg libheif-examples libvips-tools
  clang libclang-rt-14-dev
  python3 curl unzip p7zip-full libarchive-tools
  xvfb xauth x11-apps trayer fonts-wqy-microhei chromium vpx-tools
  openbox tesseract-ocr tesseract-ocr-chi-sim xdotool zbar-tools
  openssh-server gnome-keyring libsecret-tools dbus dbus-x11 gettext wx3.2-i18n locales
  dpkg-dev fakeroot file lintian desktop-file-utils appstream man-db
  strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has node and npm from elsewhere keeps them.
command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null
fi

# GTK's own dialogs (the folder picker) speak the process's locale: the
# language tests run the window under these two.
for lang in zh_CN de_DE; do
  if ! locale -a | grep -qix "$lang.utf-\?8"; then
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO localedef -i "$lang" -f UTF-8 "$lang.UTF-8"
  fi
done

# Front-end pieces pinned by package-lock.json.
if [[ ! -f node_modules/jquery/dist/cdn/jquery-1.11.1.min.js ||
      ! -f node_modules/tus-js-client/dist/tus.min.js ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
