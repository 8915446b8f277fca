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
  cmake --build "$BENCH_BUILD" -j "${BENCH_JOBS:-4}" >/dev/null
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

# Clip sizes in MB that the repair benchmarks measure, so that growth shows.
BENCH_SIZES="${BENCH_SIZES:-100 1024}"

# bench_median VALUES...: the middle value.
bench_median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# bench_repair_vs_copy LABEL DAMAGED SAMPLE: the user's whole operation, one
# advanced repair plus SaveAs of DAMAGED (SAMPLE lends the layout), against a
# plain cp of DAMAGED to a fresh name. The two take turns (copy, repair, copy,
# repair, ...), each after a sync, the first turn only warming the cache, so
# both meet the same page cache and write-back. Prints the medians, the
# ratios against the copy and the library's peak memory above the idle driver.
bench_repair_vs_copy() {
  local label=$1 damaged=$2 sample=$3
  local extension=${damaged##*.} dir
  dir=$(dirname "$damaged")
  local copies=() repairs=() totals=() peak=0 report result kib copy_ms repair_ms save_ms
  for run in $(seq 0 "$BENCH_RUNS"); do
    rm -rf "$dir/work" "$dir/saved.$extension"
    sync
    copy_ms=$(bench_time_ms cp "$damaged" "$dir/copy-$run.$extension")
    rm -f "$dir/copy-$run.$extension"
    sync
    report=$("$DRIVER" "$CLIPSMITH" advance "$damaged" "$sample" "$dir/saved.$extension" "$dir/work" "$dir" || true)
    result=$(awk '/^repair / {print $2}' <<<"$report")
    if [ "$result" != 0 ]; then
      echo "  $label: repair failed (result ${result:-none})"
      return 0
    fi
    [ "$run" -gt 0 ] || continue
    repair_ms=$(awk '/^repair_ms/ {print $2}' <<<"$report")
    save_ms=$(awk '/^save_ms/ {print $2}' <<<"$report")
    copies+=("$copy_ms"); repairs+=("$repair_ms"); totals+=("$((repair_ms + save_ms))")
    kib=$(awk '/^peak_rss_kib/ {print $2}' <<<"$report"); [ "$kib" -gt "$peak" ] && peak=$kib
  done
  local idle
  idle=$("$DRIVER" "$CLIPSMITH" advance "$dir/none.$extension" "$sample" "$dir/none-saved.$extension" "$dir/work" "$dir" |
         awk '/^peak_rss_kib/ {print $2}') || true
  copy_ms=$(bench_median "${copies[@]}")
  repair_ms=$(bench_median "${repairs[@]}")
  local total_ms
  total_ms=$(bench_median "${totals[@]}")
  printf '  %-28s cp %6s ms | repair %6s ms  %5s x (goal <= 1.3) | repair+SaveAs %6s ms  %5s x (goal <= 1.5) | memory +%s MiB\n' \
    "$label" "$copy_ms" "$repair_ms" "$(bench_ratio "$repair_ms" "$copy_ms")" \
    "$total_ms" "$(bench_ratio "$total_ms" "$copy_ms")" "$(( (peak - ${idle:-0}) / 1024 ))"
  rm -rf "$dir/work" "$dir/saved.$extension"
}

# bench_zero_head FILE BYTES and bench_cut_tail FILE PERCENT: the two damages
# the repair benchmarks measure.
bench_zero_head() { dd if=/dev/zero of="$1" bs="$2" count=1 conv=notrunc status=none; }
bench_cut_tail() { truncate -s $(( $(stat -c %s "$1") * $2 / 100 )) "$1"; }
