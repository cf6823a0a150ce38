#!/usr/bin/env bash
# bench/run.sh [GiB]  (default 2)
#
# Measures the converter against three references in the same run, on the same bytes. Builds
# Release in build/bench-release, synthesizes NSZs holding one hash-named NCA of GiB gibibytes and one of
# twice that (each in stream mode and in 1 MiB blocks), then, in rounds that rotate the order of
# the programs and interleave the sizes, times whole-process runs of
#   converter  zorva-nsz-convert -q -o DIR FILE.nsz
#   reference  the same-library reference pipeline (bench/reference_pipeline.cpp), one thread
#   best       the same with --write-behind: the best single-thread use of the same primitives
#   shell      the standard tools: zstd -dc | openssl enc -aes-128-ctr | tee OUT | sha256sum,
#              then sync OUT, over the stream file's frame (the same NCA; in block mode too,
#              since the tools cannot read raw blocks)
# Prints wall and CPU time, peak RSS, throughput, the ratios against each reference, the growth
# from one size to the other and the reference's cost per stage; then the time from SIGINT to
# the converter's exit, part-way through a conversion of the larger file.
#
# ZORVA_BENCH_RUNS (default 4) runs per program and case; ZORVA_BENCH_DIR (default build/bench-release)
# holds the temporary files, which are removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_gib=${1:-2}
runs=${ZORVA_BENCH_RUNS:-4}
if ! [[ $size_gib =~ ^[0-9]+([.][0-9]+)?$ ]] || ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/run.sh [GiB]   (ZORVA_BENCH_RUNS=N for N runs per case)" >&2
  exit 2
fi
mib=$(awk -v g="$size_gib" 'BEGIN { printf "%d", g * 1024 }')
if [ "$mib" -le 64 ]; then
  echo "bench/run.sh: the size must be more than 64 MiB" >&2
  exit 2
fi

source "$root/scripts/setup-deps.sh"
ensure_packages build
ensure_packages bench

# Not build/bench: that is where a developer build in build/ puts the bench targets, and a
# second configuration there breaks that build's install.
build="$root/build/bench-release"
echo "==> building Release in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF -DZORVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target zorva-nsz-convert zorva-bench-make-nsz zorva-bench-reference \
  zorva-bench-write-probe >/dev/null
converter="$build/cli/zorva-nsz-convert"
make_nsz="$build/bench/zorva-bench-make-nsz"
reference="$build/bench/zorva-bench-reference"
write_probe="$build/bench/zorva-bench-write-probe"

mkdir -p "${ZORVA_BENCH_DIR:-$build}"
work=$(mktemp -d "${ZORVA_BENCH_DIR:-$build}/run.XXXXXX")
trap 'umount "$work/ram" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/state"
# The converter keeps its recovery records here, away from the user's own.
export XDG_STATE_HOME="$work/state"
results="$work/results.tsv"  # size mode program run wall cpu rss_kib output_bytes
stages="$work/stages.tsv"    # size mode run stage ns_per_byte
: >"$results"
: >"$stages"

# "h:mm:ss" or "m:ss.ss" to seconds.
seconds_of() { awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }' <<<"$1"; }

# Runs one program under GNU time and appends its figures to the results.
timed() {
  local size=$1 mode=$2 program=$3 run=$4 nsp=$5; shift 5
  local log="$work/time.log"
  if ! /usr/bin/time -v -o "$log" "$@" >"$work/program.out" 2>"$work/program.err"; then
    echo "bench/run.sh: $program failed on $mode $size:" >&2
    cat "$work/program.err" "$log" >&2
    exit 1
  fi
  local wall user system rss
  wall=$(seconds_of "$(sed -n 's/^\tElapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")")
  user=$(sed -n 's/^\tUser time (seconds): //p' "$log")
  system=$(sed -n 's/^\tSystem time (seconds): //p' "$log")
  rss=$(sed -n 's/^\tMaximum resident set size (kbytes): //p' "$log")
  local bytes cpu
  bytes=$(stat -c %s "$nsp")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$size" "$mode" "$program" "$run" "$wall" "$cpu" "$rss" "$bytes" >>"$results"
  printf '  %-9s run %d: %6.2f s wall, %6.2f s CPU, %6.1f MiB peak\n' "$program" "$run" "$wall" "$cpu" \
    "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')"
}

# Flushes the file system of the work directory only: a plain sync waits for every mount of the
# machine, and a hung network or FUSE volume elsewhere would hold the benchmark up for ever.
flush_work() { sync -f "$work"; }

# Deleting a GiB-sized file discards its blocks; let that finish before the next timing.
discard() { rm -f "$@"; flush_work; }

synthesize() {
  local size_mib=$1 size=$2 dir=$3
  echo "==> synthesizing the $size NCA (stream and 1 MiB-block NSZ)"
  mkdir -p "$dir"
  "$make_nsz" "$dir" "$size_mib" >"$dir/made.txt"
  sed 's/^/    /' "$dir/made.txt"
}

run_converter() {
  local size=$1 mode=$2 run=$3 nsz=$4 converted="$work/out/$2.nsp"
  timed "$size" "$mode" converter "$run" "$converted" "$converter" -q -o "$work/out" "$nsz"
  head -c 65536 "$converted" >"$work/converted.head"
  stat -c %s "$converted" >>"$work/converted.head"
  discard "$converted"
}

# The reference's stage costs come from its own report of the run (wall and CPU per stage).
run_reference() {
  local size=$1 mode=$2 run=$3 nsz=$4 referenced="$work/out/reference.nsp"
  timed "$size" "$mode" reference "$run" "$referenced" "$reference" "$nsz" "$referenced"
  head -c 65536 "$referenced" >"$work/referenced.head"
  stat -c %s "$referenced" >>"$work/referenced.head"
  discard "$referenced"
  awk -v s="$size" -v m="$mode" -v r="$run" '$1 == "stage" || $1 == "cpu" {
    print s "\t" m "\t" r "\t" ($1 == "cpu" ? "cpu-" : "") $2 "\t" $3 }' "$work/program.out" >>"$stages"
}

run_best() {
  local size=$1 mode=$2 run=$3 nsz=$4 best_out="$work/out/best.nsp"
  timed "$size" "$mode" best "$run" "$best_out" "$reference" --write-behind "$nsz" "$best_out"
  head -c 65536 "$best_out" >"$work/best.head"
  stat -c %s "$best_out" >>"$work/best.head"
  discard "$best_out"
}

# The standard tools on the stream file's frame: decompress, encrypt the whole NCA body with one
# key, write it and hash it, then flush it. The same bytes in, about the same bytes out.
run_shell() {
  local size=$1 run=$2 mode=$3 dir=$4 shell_out="$work/out/shell.bin"
  local offset length
  offset=$(sed -n 's/^stream_body_offset=//p' "$dir/made.txt")
  length=$(sed -n 's/^stream_body_bytes=//p' "$dir/made.txt")
  timed "$size" "$mode" shell "$run" "$shell_out" bash -c '
    set -o pipefail
    dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none | zstd -dc |
      openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0123456789abcdef0000000000000000 |
      tee "$4" | sha256sum >/dev/null && sync "$4"' shell "$dir/stream.nsz" "$offset" "$length" "$shell_out"
  discard "$shell_out"
}

# One round: each program once on each input, the sizes and modes interleaved, so that a slow
# drift of the machine's speed (which a virtual machine shows over minutes) weighs on both sizes
# alike and the growth from one size to the other stays measurable.
programs=(converter reference best shell)
measure_round() {
  local run=$1 mode size dir nsz i program
  for mode in stream block; do
    for size in "$small" "$large"; do
      dir="$work/$([ "$size" = "$small" ] && echo small || echo large)"
      nsz="$dir/$mode.nsz"
      cat "$nsz" "$dir/stream.nsz" >/dev/null  # every program reads its input from the page cache
      # Each output is deleted as soon as it is measured, so that no program runs while another's
      # output fills the page cache. The programs verify the NCA against the SHA-256 in its
      # name; what remains to compare is the size and the container header in front of it. The
      # order of the programs rotates from round to round: the first of a round follows the
      # deletion of the previous, larger output and would otherwise always pay for it.
      for i in 0 1 2 3; do
        program=${programs[$(((run + i) % 4))]}
        case $program in
          converter) run_converter "$size" "$mode" "$run" "$nsz" ;;
          reference) run_reference "$size" "$mode" "$run" "$nsz" ;;
          best) run_best "$size" "$mode" "$run" "$nsz" ;;
          shell) run_shell "$size" "$run" "$mode" "$dir" ;;
        esac
      done
      if ! cmp -s "$work/converted.head" "$work/referenced.head" || ! cmp -s "$work/converted.head" "$work/best.head"; then
        echo "bench/run.sh: the converter and the references wrote different NSPs ($mode, $size)" >&2
        exit 1
      fi
    done
  done
}

# SIGINT part-way through a conversion of the larger file: the time until the converter has
# exited (after removing what it had written, durably), and what it left. Removing the partial
# output is the file system's work and grows with what was written (a volume mounted with online
# discard trims every freed block before unlink returns, and the folder's fsync waits for the
# writeback already under way), so the same run also times removing a plain file of the same
# size, written and flushed the same way: the floor no converter can go under. The same cancel
# with the output on a RAM disk shows the program's own part.
cancels="$work/cancels.tsv"  # mode delay_s latency_ms status leftovers written_mib floor_ms where
: >"$cancels"
measure_cancel() {
  local where=$1 out=$2 mode=$3 delay=$4 nsz="$work/large/$3.nsz"
  local pid started ended status leftovers written_mib floor_ms started_floor latency
  "$converter" -q -o "$out" "$nsz" &
  pid=$!
  sleep "$delay"
  written_mib=$(($(stat -c %s "$out"/.zorva-*.tmp/data 2>/dev/null | head -1 || echo 0) / 1048576))
  started=$(date +%s%N)
  if ! kill -INT "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "  $where $mode: the conversion was over before ${delay} s; not counted"
    rm -rf "${out:?}/"* 2>/dev/null || true
    sync -f "$out"
    return
  fi
  status=0
  wait "$pid" || status=$?
  ended=$(date +%s%N)
  latency=$(((ended - started) / 1000000))
  leftovers=$(find "$out" -mindepth 1 | wc -l)
  rm -rf "${out:?}/"* "${out:?}/".zorva-* 2>/dev/null || true
  sync -f "$out"
  floor_ms=0
  if [ "$where" = disk ] && [ "$written_mib" -gt 0 ]; then
    dd if=/dev/zero of="$out/floor.bin" bs=1M count="$written_mib" conv=fsync status=none
    started_floor=$(date +%s%N)
    rm -f "$out/floor.bin"
    floor_ms=$((($(date +%s%N) - started_floor) / 1000000))
    sync -f "$out"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$delay" "$latency" "$status" "$leftovers" "$written_mib" \
    "$floor_ms" "$where" >>"$cancels"
  printf '  %-4s %-6s SIGINT after %s s: exited %d ms later with status %d, %d files left (%d MiB written)' \
    "$where" "$mode" "$delay" "$latency" "$status" "$leftovers" "$written_mib"
  if [ "$where" = disk ]; then printf '; removing as much alone: %d ms' "$floor_ms"; fi
  printf '\n'
}

echo "==> machine: $(nproc) CPUs, $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -1), $(uname -r)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
small="$size_gib GiB"
large="$(awk -v g="$size_gib" 'BEGIN { print 2 * g }') GiB"
synthesize "$mib" "$small" "$work/small"
synthesize "$((2 * mib))" "$large" "$work/large"
flush_work  # the generator's writes reach the disk before anything is timed
for run in $(seq 1 "$runs"); do
  echo "==> round $run of $runs"
  measure_round "$run"
done

echo "==> cancelling part-way (SIGINT to zorva-nsz-convert on the $large files)"
ram="$work/ram"
mkdir -p "$ram"
if ! mount -t tmpfs -o "size=$((2 * mib + 1024))m,mode=0700" zorva-bench "$ram" 2>/dev/null; then
  echo "  (no RAM disk: mounting tmpfs needs root; the output stays on the disk only)"
  ram=""
fi
for mode in stream block; do
  for delay in 0.5 1.5 2.5; do
    cat "$work/large/$mode.nsz" >/dev/null
    measure_cancel disk "$work/out" "$mode" "$delay"
    if [ -n "$ram" ]; then measure_cancel ram "$ram" "$mode" "$delay"; fi
  done
done
if [ -n "$ram" ]; then umount "$ram"; fi

# The floor under both programs: writing an NSP-sized file and flushing it, nothing else. When
# this does not grow linearly, neither can a conversion.
probes="$work/probes.tsv"  # size run write fsync
: >"$probes"
echo "==> plain writes of each output size (zorva-bench-write-probe)"
for run in $(seq 1 "$runs"); do
  for size in "$small" "$large"; do
    probe_mib=$([ "$size" = "$small" ] && echo "$mib" || echo "$((2 * mib))")
    flush_work
    probe_out=$("$write_probe" "$work/out/probe.bin" "$probe_mib")
    read -r _ write_s _ fsync_s <<<"$probe_out"
    discard "$work/out/probe.bin"
    printf '  %-7s run %d: %6.2f s write, %5.2f s fsync\n' "$size" "$run" "$write_s" "$fsync_s"
    printf '%s\t%s\t%s\t%s\n' "$size" "$run" "$write_s" "$fsync_s" >>"$probes"
  done
done

echo
echo "Results: median and best of $runs runs (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
awk -F'\t' -v small="$small" -v large="$large" -v runs="$runs" '
  function median(list,    n, values, i, j, t) {
    n = split(list, values, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (values[j] + 0 < values[i] + 0) {
      t = values[i]; values[i] = values[j]; values[j] = t
    }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  function best(list,    n, values, i, low) {
    n = split(list, values, " "); low = values[1]
    for (i = 2; i <= n; i++) if (values[i] + 0 < low + 0) low = values[i]
    return low
  }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  # The median over rounds of a per-round ratio a / b of two programs (or sizes).
  function round_ratio(size_a, prog_a, size_b, prog_b, mode,    list, r) {
    list = ""
    for (r = 1; r <= runs; r++) list = list " " round_wall[size_a, mode, prog_a, r] / round_wall[size_b, mode, prog_b, r]
    return median(list)
  }
  FILENAME == ARGV[1] {
    key = $1 SUBSEP $2 SUBSEP $3
    wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6
    round_wall[$1, $2, $3, $4] = $5
    if ($7 > rss[key]) rss[key] = $7
    bytes[key] = $8
    next
  }
  FILENAME == ARGV[2] { stage[$1, $2, $4] = stage[$1, $2, $4] " " $5; next }
  FILENAME == ARGV[3] { probe[$1] = probe[$1] " " ($3 + $4); next }
  {
    if ($4 != 130 || $5 != 0) unclean++
    if ($8 == "ram") { ram_list = ram_list " " $3; if ($3 > worst_ram) worst_ram = $3; next }
    latency = latency " " $3; if ($3 > worst) worst = $3
    beyond = $3 - $7; if (beyond_list == "" || beyond > worst_beyond) worst_beyond = beyond; beyond_list = beyond_list " " beyond
    floors = floors " " $7
  }
  END {
    printf "%-8s %-7s %-10s %8s %8s %8s %8s %9s\n", "size", "mode", "program", "wall s", "best s", "CPU s",
           "RSS MiB", "MB/s"
    sizes[1] = small; sizes[2] = large; modes[1] = "stream"; modes[2] = "block"
    split("converter reference best shell", names, " ")
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) for (p = 1; p <= 4; p++) {
      k = sizes[s] SUBSEP modes[m] SUBSEP names[p]
      printf "%-8s %-7s %-10s %8.2f %8.2f %8.2f %8.1f %9.0f\n", sizes[s], modes[m], names[p], median(wall[k]),
             best(wall[k]), median(cpu[k]), rss[k] / 1024, bytes[k] / median(wall[k]) / 1e6
    }
    printf "\nRatios, the median of the per-round ratios (programs in the same round)\n"
    printf "%-8s %-7s %14s %14s %14s\n", "size", "mode", "conv/ref", "conv/best", "shell/conv"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) {
      to_ref[s, m] = round_ratio(sizes[s], "converter", sizes[s], "reference", modes[m])
      to_best[s, m] = round_ratio(sizes[s], "converter", sizes[s], "best", modes[m])
      shell_x[s, m] = round_ratio(sizes[s], "shell", sizes[s], "converter", modes[m])
      printf "%-8s %-7s %14.3f %14.3f %14.3f\n", sizes[s], modes[m], to_ref[s, m], to_best[s, m], shell_x[s, m]
    }
    split("read decompress aes-ctr sha256 write fsync other total", order, " ")
    printf "\nReference pipeline, ns per output byte, wall (CPU), median of %d runs\n%-8s %-7s", runs, "size", "mode"
    for (i = 1; i <= 8; i++) printf " %14s", order[i]
    printf "\n"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) {
      printf "%-8s %-7s", sizes[s], modes[m]
      for (i = 1; i <= 8; i++) {
        c = ""
        if ((sizes[s], modes[m], "cpu-" order[i]) in stage) c = sprintf("(%.2f)", median(stage[sizes[s], modes[m], "cpu-" order[i]]))
        printf " %7.3f %6s", median(stage[sizes[s], modes[m], order[i]]), c
      }
      printf "\n"
    }
    printf "\nTargets\n"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) {
      printf "  converter <= 0.75 x best single-thread reference, %s %s: %.3f  %s\n", sizes[s], modes[m], to_best[s, m],
             verdict(to_best[s, m] <= 0.75)
      printf "  converter >= 3 x as fast as the shell pipeline, %s %s: %.2f  %s\n", sizes[s], modes[m], shell_x[s, m],
             verdict(shell_x[s, m] >= 3)
    }
    for (m = 1; m <= 2; m++) {
      a = rss[small, modes[m], "converter"] / 1024; b = rss[large, modes[m], "converter"] / 1024
      peak = a > b ? a : b; apart = b - a; if (apart < 0) apart = -apart
      printf "  peak RSS <= 32 MiB and flat, %s: %.1f and %.1f MiB  %s\n", modes[m], a, b,
             verdict(peak <= 32 && apart <= 2)
      scale = round_ratio(large, "converter", small, "converter", modes[m])
      printf "  time %s / %s in 1.9 .. 2.1, %s: %.3f (best reference %.3f, reference %.3f)  %s\n", large, small,
             modes[m], scale, round_ratio(large, "best", small, "best", modes[m]),
             round_ratio(large, "reference", small, "reference", modes[m]), verdict(scale >= 1.9 && scale <= 2.1)
    }
    printf "  plain write and fsync of the output alone, %s / %s: %.3f (medians %.2f s and %.2f s)\n", large, small,
           median(probe[large]) / median(probe[small]), median(probe[small]), median(probe[large])
    printf "  cancel within 200 ms, SIGINT to exit with the output on the disk: median %d ms, worst %d ms, %d runs not" \
           " ending cleanly  %s\n", median(latency), worst, unclean, verdict(worst <= 200 && unclean == 0)
    printf "    the disk removing as much data alone: median %d ms; the converter beyond that: median %d ms, worst %d ms\n",
           median(floors), median(beyond_list), worst_beyond
    if (ram_list != "") {
      printf "  cancel within 200 ms, SIGINT to exit with the output on a RAM disk: median %d ms, worst %d ms  %s\n",
             median(ram_list), worst_ram, verdict(worst_ram <= 200 && unclean == 0)
    }
  }' "$results" "$stages" "$probes" "$cancels"
