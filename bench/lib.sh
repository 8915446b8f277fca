# Shared helpers of the benchmarks: an optimised build, big media made quickly,
# and whole processes timed in turns against a baseline process measured in
# the same run. Source it from a benchmark script.
set -euo pipefail

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="$BENCH_ROOT/build/bench"
BENCH_WORK="${BENCH_WORK:-${TMPDIR:-/tmp}/vr-bench}"
BENCH_RUNS="${BENCH_RUNS:-3}"
DRIVER="$BENCH_BUILD/tests/clipsmith/clipsmith_driver"
CLIPSMITH="$BENCH_BUILD/stage/Fixwell/lib/x64/lib_clipsmith.so"
# Clip sizes in MB that the repair benchmarks measure, so that growth shows.
BENCH_SIZES="${BENCH_SIZES:-100 1024}"
# Frame sizes of the bench clips: 720p has large frames; 320x240 has many
# small packets, the worst case for per-packet costs.
BENCH_FRAME_SIZES="${BENCH_FRAME_SIZES:-1280x720 320x240}"

bench_build() {
  "$BENCH_ROOT/tools/ensure-packages"
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=ON >/dev/null
  cmake --build "$BENCH_BUILD" -j "${BENCH_JOBS:-3}" >/dev/null
  mkdir -p "$BENCH_WORK"
}

# bench_sized_clip NAME EXTENSION MEGABYTES FRAME_SIZE ENCODE_ARGS...
# Encodes a 10 s clip of FRAME_SIZE once, then loops it by stream copy until
# the file holds about MEGABYTES; cached in $BENCH_WORK. Prints the path.
bench_sized_clip() {
  local name=$1 extension=$2 megabytes=$3 frame=$4; shift 4
  local seed="$BENCH_WORK/$name-$frame-seed.$extension" big="$BENCH_WORK/$name-$frame-${megabytes}MB.$extension"
  if [ ! -s "$big" ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$frame:rate=25:duration=10" \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "$@" "$seed"
    local seed_bytes loops
    seed_bytes=$(stat -c %s "$seed")
    loops=$(( megabytes * 1048576 / seed_bytes ))
    [ "$loops" -ge 1 ] || loops=1
    ffmpeg -nostdin -v error -y -stream_loop "$((loops - 1))" -i "$seed" -map 0 -c copy "$big.part.$extension"
    mv "$big.part.$extension" "$big"
  fi
  echo "$big"
}

# bench_big_clip NAME EXTENSION MEGABYTES ENCODE_ARGS...: a 720p bench_sized_clip.
bench_big_clip() {
  local name=$1 extension=$2 megabytes=$3; shift 3
  bench_sized_clip "$name" "$extension" "$megabytes" 1280x720 "$@"
}

# bench_time_ms COMMAND...: wall time of one whole process in milliseconds; output discarded.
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
  bench_median "${times[@]}"
}

# bench_ratio A B: A/B with two decimals.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'
}

# bench_median VALUES...: the middle value.
bench_median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# bench_driver OUTPUT REPORT ARGS...: one whole driver process (load, Init,
# repair, SaveAs, Uninit) with ARGS; its report goes to REPORT, and OUTPUT
# gets "WALL_MS REPAIR_MS SAVE_MS PEAK_KIB RESULT ANON_KIB FILE_KIB": the peak
# resident memory, and apart the peaks of its anonymous part (what the process
# allocated) and its file-backed part (mostly the shared libraries' mapped pages).
bench_driver() {
  local output=$1 report=$2; shift 2
  local start end
  start=$(date +%s%N)
  "$DRIVER" "$CLIPSMITH" "$@" >"$report" 2>&1 || true
  end=$(date +%s%N)
  awk -v wall=$(( (end - start) / 1000000 )) '
    /^repair / { result = $2 } /^repair_ms/ { repair = $2 } /^save_ms/ { save = $2 } /^peak_rss_kib/ { peak = $2 }
    /^peak_anon_kib/ { anon = $2 } /^peak_file_kib/ { file = $2 }
    END { print wall, repair + 0, save + 0, peak + 0, (result == "" ? "none" : result), anon + 0, file + 0 }' "$report" >"$output"
}

# bench_repair_against LABEL BASELINE GOAL_STEP GOAL_WHOLE DAMAGED SAMPLE [ORIGINAL]
# The user's whole operation, one driver process that loads the library,
# repairs DAMAGED (SAMPLE lends the layout) and saves the result, against one
# baseline process: BASELINE "cp" copies DAMAGED, "remux" runs
# `ffmpeg -c copy` on the undamaged ORIGINAL. The two take turns (baseline,
# repair, baseline, ...), each after a sync and onto fresh names, the first
# turn only warming the cache. Prints the medians: the baseline, the whole
# repair process and its repair step against it, SaveAs apart, and the
# process's peak memory, whole and above a repair of a 1 s clip, and the
# peaks of its anonymous and file-backed parts.
bench_repair_against() {
  local label=$1 baseline=$2 goal_step=$3 goal_whole=$4 damaged=$5 sample=$6 original=${7:-}
  local extension=${damaged##*.} dir
  dir=$(dirname "$damaged")
  local bases=() wholes=() steps=() saves=() peak=0 peak_anon=0 peak_file=0 run wall repair save kib result base_ms
  local anon file
  for run in $(seq 0 "$BENCH_RUNS"); do
    sync
    if [ "$baseline" = remux ]; then
      base_ms=$(bench_time_ms ffmpeg -nostdin -v error -y -i "$original" -map 0 -c copy "$dir/base-$run.$extension")
    else
      base_ms=$(bench_time_ms cp "$damaged" "$dir/base-$run.$extension")
    fi
    rm -f "$dir/base-$run.$extension"
    sync
    bench_driver "$dir/measure" "$dir/report" advance "$damaged" "$sample" "$dir/saved-$run.$extension" \
      "$dir/work-$run" "$dir"
    read -r wall repair save kib result anon file <"$dir/measure"
    rm -rf "$dir/work-$run" "$dir/saved-$run.$extension"
    if [ "$result" != 0 ]; then
      echo "  $label: repair failed (result $result); see $dir/report"
      return 0
    fi
    [ "$run" -gt 0 ] || continue
    bases+=("$base_ms"); wholes+=("$wall"); steps+=("$repair"); saves+=("$save")
    [ "$kib" -gt "$peak" ] && peak=$kib
    [ "$anon" -gt "$peak_anon" ] && peak_anon=$anon
    [ "$file" -gt "$peak_file" ] && peak_file=$file
  done
  # The floor: the same process repairing the first second of the file.
  head -c $(( $(stat -c %s "$damaged") / 100 + 65536 )) "$damaged" >"$dir/floor.$extension"
  bench_driver "$dir/measure" "$dir/report" advance "$dir/floor.$extension" "$sample" "$dir/floor-saved.$extension" \
    "$dir/work-floor" "$dir"
  local floor_kib
  floor_kib=$(awk '{ print $4 }' "$dir/measure")
  rm -rf "$dir/work-floor" "$dir/floor.$extension" "$dir/floor-saved.$extension" "$dir/measure" "$dir/report"
  base_ms=$(bench_median "${bases[@]}")
  wall=$(bench_median "${wholes[@]}")
  repair=$(bench_median "${steps[@]}")
  save=$(bench_median "${saves[@]}")
  printf '  %-34s %-5s %6s ms | process %6s ms %5s x (goal <= %s) | repair step %6s ms %5s x (goal <= %s) | SaveAs %4s ms | peak %3s MiB, +%s MiB over a 1 %% file (anonymous %s MiB, file-backed %s MiB)\n' \
    "$label" "$baseline" "$base_ms" "$wall" "$(bench_ratio "$wall" "$base_ms")" "$goal_whole" \
    "$repair" "$(bench_ratio "$repair" "$base_ms")" "$goal_step" "$save" \
    "$(( peak / 1024 ))" "$(( (peak - floor_kib) / 1024 ))" "$(( peak_anon / 1024 ))" "$(( peak_file / 1024 ))"
}

# bench_repair_vs_copy LABEL DAMAGED SAMPLE: against a plain cp of DAMAGED;
# goals: repair step 1.3 x, whole process with SaveAs 1.5 x.
bench_repair_vs_copy() {
  bench_repair_against "$1" cp 1.3 1.5 "$2" "$3"
}

# bench_repair_vs_remux LABEL DAMAGED SAMPLE ORIGINAL: against `ffmpeg -c copy`
# of the undamaged ORIGINAL; goal: 2 x for the whole process.
bench_repair_vs_remux() {
  bench_repair_against "$1" remux 2 2 "$2" "$3" "$4"
}

# bench_zero_head FILE BYTES and bench_cut_tail FILE PERCENT: the two damages
# the repair benchmarks measure.
bench_zero_head() { dd if=/dev/zero of="$1" bs="$2" count=1 conv=notrunc status=none; }
bench_cut_tail() { truncate -s $(( $(stat -c %s "$1") * $2 / 100 )) "$1"; }
