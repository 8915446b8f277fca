# Shared by the benchmarks of the repairs that end in an ffmpeg merge (MPEG,
# MXF, WMV): clips of two frame sizes, and the whole repair process timed
# against a whole `ffmpeg -c copy` process of the undamaged file. Source it
# after lib.sh.

# remux_clip NAME EXTENSION SIZE MEGABYTES ENCODE_ARGS...: a 10 s clip of
# that frame size, looped by stream copy to about MEGABYTES; cached in
# $BENCH_WORK. Prints the path.
remux_clip() {
  local name=$1 extension=$2 size=$3 megabytes=$4; shift 4
  local seed="$BENCH_WORK/$name-$size-seed.$extension" big="$BENCH_WORK/$name-$size-${megabytes}MB.$extension"
  if [ ! -s "$big" ]; then
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25:duration=10" \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 "$@" "$seed"
    local loops=$(( megabytes * 1048576 / $(stat -c %s "$seed") ))
    [ "$loops" -ge 1 ] || loops=1
    # The loop copy's muxer warns of every looped time stamp: only a failure is shown.
    ffmpeg -v fatal -y -stream_loop "$((loops - 1))" -i "$seed" -c copy "$big"
  fi
  echo "$big"
}

# The driver's peak memory when it fails at once: the process and its shared
# libraries by themselves, without the library's work.
remux_idle_kib() {
  local folder="$BENCH_WORK/remux-idle"
  mkdir -p "$folder"
  ("$DRIVER" "$CLIPSMITH" advance "$folder/missing.$1" "$folder/missing.$1" "$folder/saved.$1" "$folder" \
    "$folder" || true) | awk '/^peak_rss_kib/ {print $2}'
  rm -rf "$folder"
}

remux_report_value() { awk -v name="$1" '$1 == name {print $2}' <<<"$2"; }

# repair_vs_remux LABEL CLIP DAMAGED SAMPLE MUXER: BENCH_RUNS turns (after
# one that only warms the cache) of a whole `ffmpeg -c copy` process of the
# undamaged CLIP and a whole driver process (load, Init, advanced repair of
# DAMAGED with SAMPLE, SaveAs), each after a sync and onto fresh names.
# Prints the medians, the ratios and the library's peak memory.
repair_vs_remux() {
  local label=$1 clip=$2 damaged=$3 sample=$4 muxer=$5
  local extension=${damaged##*.} folder
  folder=$(dirname "$damaged")
  local remuxes=() wholes=() steps=() saves=() peak=0 run ms started report kib
  for run in $(seq 0 "$BENCH_RUNS"); do
    rm -f "$folder/remux-$run.$extension"
    sync
    ms=$(bench_time_ms ffmpeg -nostdin -v error -y -i "$clip" -map 0 -c copy -f "$muxer" "$folder/remux-$run.$extension")
    rm -f "$folder/remux-$run.$extension"
    rm -rf "$folder/work" "$folder/saved-$run.$extension"
    sync
    started=$(date +%s%N)
    report=$("$DRIVER" "$CLIPSMITH" advance "$damaged" "$sample" "$folder/saved-$run.$extension" \
      "$folder/work" "$folder/work" || true)
    local whole_ms=$(( ($(date +%s%N) - started) / 1000000 ))
    if [ "$(remux_report_value save "$report")" != 0 ]; then
      echo "  $label: repair failed:" $report >&2
      exit 1
    fi
    rm -rf "$folder/work" "$folder/saved-$run.$extension"
    [ "$run" -gt 0 ] || continue
    remuxes+=("$ms"); wholes+=("$whole_ms")
    steps+=("$(remux_report_value repair_ms "$report")"); saves+=("$(remux_report_value save_ms "$report")")
    kib=$(remux_report_value peak_rss_kib "$report")
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  local remux_ms whole_ms step_ms save_ms idle
  remux_ms=$(bench_median "${remuxes[@]}"); whole_ms=$(bench_median "${wholes[@]}")
  step_ms=$(bench_median "${steps[@]}"); save_ms=$(bench_median "${saves[@]}")
  idle=$(remux_idle_kib "$extension")
  printf '  %-22s ffmpeg -c copy %6s ms | whole %6s ms %5s x (goal <= 2) | repair %6s ms %5s x | SaveAs %4s ms | memory +%s MiB (goal < 64)\n' \
    "$label" "$remux_ms" "$whole_ms" "$(bench_ratio "$whole_ms" "$remux_ms")" \
    "$step_ms" "$(bench_ratio "$step_ms" "$remux_ms")" "$save_ms" "$(( (peak - ${idle:-0}) / 1024 ))"
}
