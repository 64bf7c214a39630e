#!/usr/bin/env bash
# The Debian package from end to end: builds it with scripts/package.sh, checks
# its fields, contents and lint, installs it into this machine, uses the
# installed programs (a share on loopback, a tunnel through a private sshd, the
# window started from the desktop entry) and removes it, leaving nothing behind.
# It changes /usr, so scripts/test.sh runs it last, and only as root.
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { echo "package test: $*"; }
fail() { say "FAILED: $*"; exit 1; }

if [[ $(id -u) -ne 0 ]]; then
  say "skipped: it installs the package, which needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' fendrel 2>/dev/null | grep -q "ok installed"; then
  say "skipped: a fendrel package is installed on this machine already, and the test would remove it"
  exit 0
fi

work=$(mktemp -d /tmp/fendrel-package-test-XXXXXX)
pids=()
installed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((installed)); then dpkg -r fendrel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the extended regular expression $1 in the file $3.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; ++i)); do
    grep -Eq "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Ends the process started last; its exit status is the function's.
stop_last() {
  local pid=${pids[-1]} status=0
  unset 'pids[-1]'
  kill "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  return $status
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

started=$SECONDS
deb=$(scripts/package.sh | tail -n 1)
[[ -f $deb ]] || fail "scripts/package.sh did not end with the path of a package: $deb"
say "built $deb in $((SECONDS - started)) s"
version=$(sed -n 's/^project(Fendrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == fendrel ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project has $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) == *@* ]] || fail "Maintainer without an address: $(field Maintainer)"
[[ $(field Section) == net && $(field Priority) == optional ]] || fail "Section/Priority: $(field Section)/$(field Priority)"
[[ $(field Description) == *$'\n'* ]] || fail "no long description"
# Depends comes from dpkg-shlibdeps: the libraries of both programs and of the plugin.
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for library in libc6 libstdc++6 libwxgtk3.2-1 libboost-log1.74.0 libjsoncpp25 libsodium23 \
  libsecret-1-0 libssl3 libssh-4; do
  grep -qxF -e "$library" <<<"$names" || fail "Depends lacks $library: $depends"
done

# Contents: where everything goes, its modes, stripped, no RPATH.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
expect_file() { # MODE PATH
  grep -qxF -e "$1 root/root ./${2#/}" "$work/contents" || fail "$2 missing or not $1 root/root: $(grep -F "${2#/}" "$work/contents")"
}
for program in /usr/bin/fendrel /usr/bin/fendrel-serve; do expect_file -rwxr-xr-x "$program"; done
expect_file -rw-r--r-- /usr/lib/fendrel/proxy_client_online.api
expect_file -rw-r--r-- /usr/share/applications/fendrel.desktop
for size in 16 32 48 256; do expect_file -rw-r--r-- "/usr/share/icons/hicolor/${size}x$size/apps/fendrel.png"; done
expect_file -rw-r--r-- /usr/share/metainfo/org.fendrel.Fendrel.metainfo.xml
for po in po/*.po; do
  lang=$(basename "$po" .po)
  expect_file -rw-r--r-- "/usr/share/locale/$lang/LC_MESSAGES/fendrel.mo"
done
for page in fendrel fendrel-serve; do expect_file -rw-r--r-- "/usr/share/man/man1/$page.1.gz"; done
expect_file -rw-r--r-- /usr/share/doc/fendrel/copyright
expect_file -rw-r--r-- /usr/share/doc/fendrel/changelog.gz
if grep -v '^d' "$work/contents" | grep -Ev '^-rw-r--r-- |^-rwxr-xr-x ' | grep .; then fail "files with other modes"; fi
if grep -v '^d' "$work/contents" | grep -v ' root/root ' | grep .; then fail "files not owned by root"; fi
dpkg-deb -x "$deb" "$work/tree"
for elf in usr/bin/fendrel usr/bin/fendrel-serve usr/lib/fendrel/proxy_client_online.api; do
  file "$work/tree/$elf" | grep -q 'ELF.*, stripped' || fail "$elf is not stripped"
  if readelf -d "$work/tree/$elf" | grep -E 'RPATH|RUNPATH'; then fail "$elf has a run path"; fi
done
dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./md5sums >"$work/md5sums" || fail "no md5sums"
(cd "$work/tree" && md5sum --quiet -c "$work/md5sums") || fail "md5sums do not match the files"

# Lint: lintian errors fail; its warnings are printed for the reader.
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian" || fail "lintian reports errors"
desktop-file-validate "$work/tree/usr/share/applications/fendrel.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$work/tree/usr/share/metainfo/org.fendrel.Fendrel.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q '<screenshot' "$work/tree/usr/share/metainfo/org.fendrel.Fendrel.metainfo.xml" || fail "no screenshot"
for page in fendrel fendrel-serve; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$work/tree/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man page $page.1: $warnings"
done

# Install; missing dependencies come from apt.
installed=1
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y -qq </dev/null >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "the package does not install"; }
fi
dpkg-query -W -f='${Status}' fendrel | grep -q "install ok installed" || fail "not installed"
export HOME=$work/home XDG_DATA_HOME=$work/xdg PATH=/usr/bin:/bin:/usr/sbin:/sbin
mkdir -p "$HOME/.ssh" "$XDG_DATA_HOME" "$work/share"
chmod 700 "$HOME" "$HOME/.ssh" "$XDG_DATA_HOME"

[[ $(fendrel-serve --version) == "fendrel-serve $version" ]] || fail "--version says $(fendrel-serve --version)"
fendrel-serve --help | grep -q -- "--password-file" || fail "--help"

# The installed fendrel-serve shares a folder on loopback.
echo "shared by the installed package" >"$work/share/hello.txt"
fendrel-serve --address 127.0.0.1 --port 0 "$work/share" 2>"$work/serve.log" &
pids+=($!)
wait_for 'sharing .* on 127\.0\.0\.1:[0-9]+' 20 "$work/serve.log" || fail "fendrel-serve did not start: $(cat "$work/serve.log")"
port=$(sed -nE 's/.*sharing .* on 127\.0\.0\.1:([0-9]+).*/\1/p' "$work/serve.log" | head -n 1)
[[ $(curl -s --max-time 20 "http://127.0.0.1:$port/hello.txt") == "shared by the installed package" ]] ||
  fail "the file did not come back"
stop_last || fail "fendrel-serve did not end cleanly on SIGTERM"

# --external takes the plugin from /usr/lib/fendrel: a tunnel through a private
# sshd on loopback brings the same file back through the forwarded port.
mkdir -p "$work/sshd" /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_ed25519"
ssh-keygen -q -t ed25519 -N "" -f "$HOME/.ssh/id_ed25519"
cp "$HOME/.ssh/id_ed25519.pub" "$work/sshd/authorized_keys"
ssh_port=$(free_port)
cat >"$work/sshd/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_ed25519
PidFile none
AuthorizedKeysFile $work/sshd/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
GatewayPorts clientspecified
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
EOF
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_for "Server listening on 127\.0\.0\.1 port $ssh_port" 20 "$work/sshd.log" || fail "sshd did not start: $(cat "$work/sshd.log")"
fendrel-serve --external --account "$(id -un)@127.0.0.1:$ssh_port" --address 127.0.0.1 --port 0 \
  "$work/share" >"$work/external.out" 2>"$work/external.log" &
pids+=($!)
wait_for '^external: http://127\.0\.0\.1:[0-9]+/' 30 "$work/external.out" ||
  fail "no tunnel through the installed plugin: $(cat "$work/external.out" "$work/external.log")"
forwarded=$(sed -nE 's|^external: http://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$work/external.out" | head -n 1)
[[ $(curl -s --max-time 20 "http://127.0.0.1:$forwarded/hello.txt") == "shared by the installed package" ]] ||
  fail "the file did not come back through the tunnel"
[[ ! -e $XDG_DATA_HOME/Fendrel/proxy_client_online.api ]] || fail "a plugin was fetched into the data folder"
stop_last || fail "fendrel-serve --external did not end cleanly on SIGTERM"

# The desktop entry's command opens the window.
command=$(sed -n 's/^Exec=//p' /usr/share/applications/fendrel.desktop | sed 's/ *%[fFuUick]//g')
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for '^[0-9]+$' 20 "$work/display" || fail "Xvfb did not start"
display=$(cat "$work/display")
export DISPLAY=:$display NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
sh -c "exec $command" >"$work/window.log" 2>&1 &
pids+=($!)
# GTK names the window in _NET_WM_NAME only, which xdotool's --name search skips.
window=$(timeout 30 xdotool search --sync --onlyvisible --class '^fendrel$' | head -n 1) ||
  fail "the desktop entry did not open a window: $(cat "$work/window.log")"
[[ $(xdotool getwindowname "$window") == CorvaneWeb* ]] ||
  fail "the window is not the main window: $(xdotool getwindowname "$window")"
stop_last || true

# Removed, nothing of the package stays.
dpkg -r fendrel >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
installed=0
left=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | while read -r path; do
  [[ -d $path ]] || [[ ! -e $path ]] || echo "$path"
done)
[[ -z $left ]] || fail "left behind: $left"
for folder in /usr/lib/fendrel /usr/share/doc/fendrel; do
  [[ ! -e $folder ]] || fail "left behind: $folder"
done
say "passed in $((SECONDS - started)) s; lintian's remarks: $(grep -c . "$work/lintian" || true)"
