#!/usr/bin/env bash
# bench/run.sh [GiB]  (default 2)
#
# Measures the converter against the floor set by its own primitives. Builds Release in
# build/bench, synthesizes NSZs holding one hash-named NCA of GiB gibibytes and one of twice that
# (each in stream mode and in 1 MiB blocks), then, in rounds that alternate the two programs and
# interleave the sizes, times whole-process runs of zorva-nsz-convert and of the reference
# pipeline (bench/reference_pipeline.cpp) on the same bytes. Prints wall and CPU time, peak RSS,
# throughput, the converter/reference ratio, the growth from one size to the other and the
# reference's cost per stage.
#
# ZORVA_BENCH_RUNS (default 4, best even) runs per program and case; ZORVA_BENCH_DIR (default build/bench)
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

build="$root/build/bench"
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
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/state"
# The converter keeps its recovery records here, away from the user's own.
export XDG_STATE_HOME="$work/state"
results="$work/results.tsv"  # size mode program run wall cpu rss_kib nsp_bytes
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

# Deleting a GiB-sized file discards its blocks; let that finish before the next timing.
discard() { rm -f "$@"; sync; }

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

# The reference's stage costs come from its own report of the run.
run_reference() {
  local size=$1 mode=$2 run=$3 nsz=$4 referenced="$work/out/reference.nsp"
  timed "$size" "$mode" reference "$run" "$referenced" "$reference" "$nsz" "$referenced"
  head -c 65536 "$referenced" >"$work/referenced.head"
  stat -c %s "$referenced" >>"$work/referenced.head"
  discard "$referenced"
  awk -v s="$size" -v m="$mode" -v r="$run" '$1 == "stage" { print s "\t" m "\t" r "\t" $2 "\t" $3 }' \
    "$work/program.out" >>"$stages"
}

# One round: each program once on each input, the sizes and modes interleaved, so that a slow
# drift of the machine's speed (which a virtual machine shows over minutes) weighs on both sizes
# alike and the growth from one size to the other stays measurable.
measure_round() {
  local run=$1 mode size dir nsz
  for mode in stream block; do
    for size in "$small" "$large"; do
      dir="$work/$([ "$size" = "$small" ] && echo small || echo large)"
      nsz="$dir/$mode.nsz"
      cat "$nsz" >/dev/null  # both programs read the input from the page cache
      # Each output is deleted as soon as it is measured, so that neither program runs while
      # the other's output fills the page cache. Both verify the NCA against the SHA-256 in its
      # name; what remains to compare is the size and the container header in front of it. The
      # program that goes first changes from round to round: the first run of a pair follows
      # the deletion of the previous, larger output and would otherwise always pay for it.
      if [ $((run % 2)) -eq 1 ]; then
        run_converter "$size" "$mode" "$run" "$nsz"
        run_reference "$size" "$mode" "$run" "$nsz"
      else
        run_reference "$size" "$mode" "$run" "$nsz"
        run_converter "$size" "$mode" "$run" "$nsz"
      fi
      if ! cmp -s "$work/converted.head" "$work/referenced.head"; then
        echo "bench/run.sh: the converter and the reference wrote different NSPs ($mode, $size)" >&2
        exit 1
      fi
    done
  done
}

echo "==> machine: $(nproc) CPUs, $(sed -n 's/^model name\t: //p' /proc/cpuinfo | head -1), $(uname -r)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
small="$size_gib GiB"
large="$(awk -v g="$size_gib" 'BEGIN { print 2 * g }') GiB"
synthesize "$mib" "$small" "$work/small"
synthesize "$((2 * mib))" "$large" "$work/large"
sync  # the generator's writes reach the disk before anything is timed
for run in $(seq 1 "$runs"); do
  echo "==> round $run of $runs"
  measure_round "$run"
done

# The floor under both programs: writing an NSP-sized file and flushing it, nothing else. When
# this does not grow linearly, neither can a conversion.
probes="$work/probes.tsv"  # size run write fsync
: >"$probes"
echo "==> plain writes of each output size (zorva-bench-write-probe)"
for run in $(seq 1 "$runs"); do
  for size in "$small" "$large"; do
    probe_mib=$([ "$size" = "$small" ] && echo "$mib" || echo "$((2 * mib))")
    sync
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
  FILENAME == ARGV[1] {
    key = $1 SUBSEP $2 SUBSEP $3
    wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6
    round_wall[$1, $2, $3, $4] = $5
    if ($7 > rss[key]) rss[key] = $7
    bytes[key] = $8
    next
  }
  FILENAME == ARGV[2] { stage[$1, $2, $4] = stage[$1, $2, $4] " " $5; next }
  { probe[$1] = probe[$1] " " ($3 + $4) }
  END {
    printf "%-8s %-7s %-10s %8s %8s %8s %8s %9s %8s %8s\n", "size", "mode", "program", "wall s", "best s",
           "CPU s", "RSS MiB", "NSP MB/s", "ratio", "best"
    sizes[1] = small; sizes[2] = large; modes[1] = "stream"; modes[2] = "block"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) {
      c = sizes[s] SUBSEP modes[m] SUBSEP "converter"; r = sizes[s] SUBSEP modes[m] SUBSEP "reference"
      cw = median(wall[c]); rw = median(wall[r]); cb = best(wall[c]); rb = best(wall[r])
      ratio[s, m] = cw / rw; best_ratio[s, m] = cb / rb
      cwall[s, m] = cw; crss[s, m] = rss[c] / 1024
      printf "%-8s %-7s %-10s %8.2f %8.2f %8.2f %8.1f %9.0f %8.3f %8.3f\n", sizes[s], modes[m], "converter", cw, cb,
             median(cpu[c]), rss[c] / 1024, bytes[c] / cw / 1e6, cw / rw, cb / rb
      printf "%-8s %-7s %-10s %8.2f %8.2f %8.2f %8.1f %9.0f\n", sizes[s], modes[m], "reference", rw, rb,
             median(cpu[r]), rss[r] / 1024, bytes[r] / rw / 1e6
    }
    split("read decompress aes-ctr sha256 write fsync other total", order, " ")
    printf "\nReference pipeline, ns per output byte (median of %d runs)\n%-8s %-7s", runs, "size", "mode"
    for (i = 1; i <= 8; i++) printf " %10s", order[i]
    printf "\n"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++) {
      printf "%-8s %-7s", sizes[s], modes[m]
      for (i = 1; i <= 8; i++) printf " %10.3f", median(stage[sizes[s], modes[m], order[i]])
      printf "\n"
    }
    printf "\nTargets (on medians; best runs in brackets)\n"
    for (s = 1; s <= 2; s++) for (m = 1; m <= 2; m++)
      printf "  wall <= 1.10 x reference, %s %s: %.3f [%.3f]  %s\n", sizes[s], modes[m], ratio[s, m],
             best_ratio[s, m], verdict(ratio[s, m] <= 1.10)
    for (m = 1; m <= 2; m++) {
      peak = crss[1, m] > crss[2, m] ? crss[1, m] : crss[2, m]
      apart = crss[2, m] - crss[1, m]; if (apart < 0) apart = -apart
      printf "  peak RSS <= 24 MiB, %s: %.1f MiB  %s\n", modes[m], peak, verdict(peak <= 24)
      printf "  peak RSS of %s and %s within 2 MiB, %s: %.1f MiB apart  %s\n", small, large, modes[m], apart,
             verdict(apart <= 2)
      # Growth within each round (the two sizes ran minutes apart at most), then its median; the
      # reference'"'"'s own growth shows how much of a deviation the machine made.
      cgrowth = ""; rgrowth = ""
      for (r = 1; r <= runs; r++) {
        cgrowth = cgrowth " " round_wall[large, modes[m], "converter", r] / round_wall[small, modes[m], "converter", r]
        rgrowth = rgrowth " " round_wall[large, modes[m], "reference", r] / round_wall[small, modes[m], "reference", r]
      }
      scale = median(cgrowth)
      printf "  time %s / %s in 1.9 .. 2.1, %s: %.3f (median of rounds; of medians %.3f), reference %.3f  %s\n",
             large, small, modes[m], scale, cwall[2, m] / cwall[1, m], median(rgrowth),
             verdict(scale >= 1.9 && scale <= 2.1)
    }
    printf "  plain write and fsync of the output alone, %s / %s: %.3f (medians %.2f s and %.2f s)\n", large, small,
           median(probe[large]) / median(probe[small]), median(probe[small]), median(probe[large])
  }' "$results" "$stages" "$probes"
