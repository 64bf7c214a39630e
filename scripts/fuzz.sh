#!/usr/bin/env bash
# fuzz.sh TARGET [SECONDS]: runs one libFuzzer harness (fuzz/TARGET.cpp) over
#   its seed corpus for SECONDS (default 600); new inputs go to
#   build-fuzz/corpus/TARGET, crashes to build/artifacts.
# fuzz.sh --ci [SECONDS]: builds every harness and runs each for SECONDS
#   (default 15). Any crash, leak, hang or failed property makes it fail and
#   leaves the reproducer in build/artifacts.
# fuzz.sh --list: the harness names.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build-fuzz
artifacts=$root/build/artifacts

targets() {
  sed -n 's/^fendrel_fuzzer(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt
}

build_all() {
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENDREL_FUZZ=ON -DFENDREL_TESTS=OFF -DFENDREL_GUI=OFF >/dev/null
  cmake --build "$build" --target fuzz_all
}

# run NAME SECONDS CORPUS_DIR: the harness over a scratch corpus and its seeds.
run() {
  local name=$1 seconds=$2 corpus=$3
  mkdir -p "$corpus" "$artifacts"
  # Leaks count as faults here, whatever the caller's sanitizer options say.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" "fuzz/corpus/$name"
}

case "${1:-}" in
--list)
  targets
  ;;
--ci)
  seconds=${2:-15}
  build_all
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # Two harnesses at a time: the whole run stays a few minutes on two cores.
  slots=2
  for name in $(targets); do
    while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
    (
      rc=0
      run "$name" "$seconds" "$scratch/$name" >"$scratch/$name.log" 2>&1 || rc=$?
      echo "$rc" >"$scratch/$name.rc"
    ) &
  done
  wait
  failed=()
  for name in $(targets); do
    stats=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$name.log" | tail -1 || true)
    printf 'fuzz %-16s %s\n' "$name" "${stats:-no final line}"
    [[ $(cat "$scratch/$name.rc" 2>/dev/null) == 0 ]] || failed+=("$name")
  done
  if ((${#failed[@]})); then
    for name in "${failed[@]}"; do
      echo "fuzz: $name FAILED; its output:" >&2
      tail -n 60 "$scratch/$name.log" >&2
    done
    echo "fuzz: reproducers are in $artifacts" >&2
    exit 1
  fi
  ;;
"" | -*)
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
*)
  name=$1
  seconds=${2:-600}
  if ! targets | grep -qx "$name"; then
    echo "fuzz: no harness $name; known: $(targets | tr '\n' ' ')" >&2
    exit 2
  fi
  build_all
  run "$name" "$seconds" "$root/$build/corpus/$name"
  ;;
esac
