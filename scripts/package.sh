#!/usr/bin/env bash
# package.sh [BUILD_DIR]: installs what is missing, builds a Release in BUILD_DIR
# (default build-package) and makes the Debian package with CPack. The path of
# the .deb is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
dir=${1:-build-package}

# Debian's own compiler and linker flags (hardening included), without -g: the
# package ships stripped programs and no debugging symbols. Without the source
# path in the flags, ccache (paths relative to the checkout, see build.sh) shares
# objects between checkouts.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DFENDREL_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" >&2

rm -f "$dir"/package/*.deb
# Files keep the modes the install gives them, whatever the caller's umask.
(cd "$dir" && umask 022 && cpack -G DEB >&2)
deb=$(ls "$PWD/$dir"/package/fendrel_*.deb)
# CPack adds ldconfig calls for any shared object under /usr/lib, the plugin in
# its private folder included, which needs none: the package goes without them.
unpacked=$(mktemp -d)
dpkg-deb -R "$deb" "$unpacked"
rm -f "$unpacked/DEBIAN/postinst" "$unpacked/DEBIAN/postrm"
dpkg-deb --root-owner-group -b "$unpacked" "$deb" >&2
rm -rf "$unpacked"
echo "$deb"
