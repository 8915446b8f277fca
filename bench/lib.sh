# Shared helpers of the benchmarks: an optimised build, big media made quickly,
# and timing of whole commands. Source it from a benchmark script.
set -euo pipefail

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="$BENCH_ROOT/build/bench"
BENCH_WORK="${BENCH_WORK:-${TMPDIR:-/tmp}/vr-bench}"
BENCH_RUNS="${BENCH_RUNS:-3}"
DRIVER="$BENCH_BUILD/tests/clipsmith/clipsmith_driver"
CLIPSMITH="$BENCH_BUILD/stage/Fixwell/lib/x64/lib_clipsmith.so"

bench_build() {
  "$BENCH_ROOT/tools/ensure-packages"
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=ON >/dev/null
  cmake --build "$BENCH_BUILD" >/dev/null
  mkdir -p "$BENCH_WORK"
}

# bench_big_clip NAME EXTENSION MEGABYTES ENCODE_ARGS...
# Encodes a 10 s 720p clip once, then loops it by stream copy until the file
# holds about MEGABYTES; cached in $BENCH_WORK. Prints the path.
bench_big_clip() {
  local name=$1 extension=$2 megabytes=$3; shift 3
  local seed="$BENCH_WORK/$name-seed.$extension" big="$BENCH_WORK/$name-${megabytes}MB.$extension"
  if [ ! -s "$big" ]; then
    ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "$@" "$seed"
    local seed_bytes loops
    seed_bytes=$(stat -c %s "$seed")
    loops=$(( megabytes * 1048576 / seed_bytes ))
    [ "$loops" -ge 1 ] || loops=1
    ffmpeg -v error -y -stream_loop "$((loops - 1))" -i "$seed" -c copy "$big"
  fi
  echo "$big"
}

# bench_time_ms COMMAND...: wall time of one run in milliseconds; output discarded.
bench_time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

# bench_median_ms COMMAND...: median wall time over BENCH_RUNS runs after one warm-up.
bench_median_ms() {
  local times=()
  bench_time_ms "$@" >/dev/null
  for _ in $(seq "$BENCH_RUNS"); do times+=("$(bench_time_ms "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (BENCH_RUNS + 1) / 2 ))p"
}

# bench_ratio A B: A/B with two decimals.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'
}

# bench_drop_caches: best effort, so every command reads from the same state.
bench_drop_caches() {
  sync
  [ -w /proc/sys/vm/drop_caches ] && echo 1 >/proc/sys/vm/drop_caches || true
}
