#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# a normal build, then one under AddressSanitizer and UndefinedBehaviorSanitizer;
# then the fuzzing harnesses and the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# External sharing is one folder the core does not depend on.
if grep -rlE '#include "(net|proxy)/' server --include='*.cpp' --include='*.h' |
    grep -vE '^server/(external/|server\.(cpp|h)$)'; then
  echo "test.sh: the files above include net/ or proxy/; only server/external/ and server.cpp/server.h may" >&2
  exit 1
fi

scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/build.sh build-asan -DFENDREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure -j"$jobs")
scripts/fuzz.sh --ci
# Last, since it installs into the machine: the Debian package (root only).
tests/package/package_test.sh
