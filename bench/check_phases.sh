#!/usr/bin/env bash
# Where a check's time goes: the full check of a 32 MiB, 1000-file release from a fresh
# state, the check that answers from a staged release, and the everyday check that finds
# the newest release already examined, each broken into its steps by bench/check_phases.cpp
# (the updater's own calls in its own order, a clock read between them), in the world of
# bench/check.sh. Prints the median of every step over the rounds, their sum, the median of
# the updater's own run of the same check, timed from outside in the same rounds, and the
# difference: what the process's start and exit cost beyond the steps. The full check is
# run twice per round: once as the updater does it, the code-signing tool and the flush
# overlapping, and once with the two apart, which shows each one's own share. As in
# bench/check.sh, every file system's dirty pages are written out before each timed run.
#
# Usage: bash bench/check_phases.sh [build folder]   (default: build-bench, configured here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

full_rounds=10 short_rounds=20

bench_targets=(check_phases)
app_programs=("$build/bench/check_phases")
source "$root/bench/check_fixture.sh"
phases="$app/Contents/MacOS/check_phases"

# Runs one check of kind $1 with HOME $2 after a sync: the steps' lines from check_phases
# go to $work/steps-$1, the updater's own time in microseconds to $work/whole-$1 (the
# updater runs only for the kinds it knows). A fresh state is made for each full check.
one() {  # kind home program answer
  local kind=$1 home=$2 program=$3 answer=$4 start
  if [ "$kind" = full ] || [ "$kind" = apart ]; then rm -rf "$home"; mkdir -p "$home"; fi
  sync
  if [ "$program" = phases ]; then
    HOME="$home" "$phases" "$kind" "$origin" > "$work/out"
    [ "$(tail -n1 "$work/out")" = "answer	$answer" ] ||
      { echo "check_phases $kind answered: $(tail -n1 "$work/out")" >&2; exit 1; }
    head -n -1 "$work/out" >> "$work/steps-$kind"
  else
    start=${EPOCHREALTIME//[!0-9]/}
    HOME="$home" "$updater" check "$origin" stable > "$work/answer"
    echo $(( ${EPOCHREALTIME//[!0-9]/} - start )) >> "$work/whole-$kind"
    expect_answer "$answer" "$work/answer"
  fi
}

# An untimed round first, so that every program and the payload are in the cache.
one full "$work/home" phases ready
one full "$work/home" updater ready
rm -f "$work"/steps-* "$work"/whole-*

for ((round = 0; round < full_rounds; round++)); do
  if ((round % 2)); then
    one full "$work/home" phases ready
    one full "$work/home" updater ready
  else
    one full "$work/home" updater ready
    one full "$work/home" phases ready
  fi
  one apart "$work/home" phases ready
done
# A process that does nothing, and the updater's start and exit alone, timed the same way.
bare() {  # name command...
  local name=$1 start
  shift
  sync
  start=${EPOCHREALTIME//[!0-9]/}
  "$@" 2>/dev/null || true
  echo $(( ${EPOCHREALTIME//[!0-9]/} - start )) >> "$work/whole-$name"
}
for ((round = 0; round < short_rounds; round++)); do
  bare true /bin/true
  bare bare "$updater"
  one staged "$work/staged" phases ready
  one staged "$work/staged" updater ready
  one none "$work/none" phases none
  one none "$work/none" updater none
done

# The median of each step, in the order the steps ran, then their sum (the lines that
# begin with a space are parts of the line above, not steps of their own).
steps_table() {  # file
  awk -F '\t' '
    !($1 in seen) { seen[$1] = 1; order[++n] = $1 }
    { v[$1, ++count[$1]] = $2 }
    END {
      for (i = 1; i <= n; i++) {
        name = order[i]; c = count[name]
        for (j = 1; j <= c; j++) s[j] = v[name, j]
        for (j = 2; j <= c; j++) { x = s[j]; k = j - 1; while (k > 0 && s[k] > x) { s[k + 1] = s[k]; k-- } s[k + 1] = x }
        m = c % 2 ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
        printf "  %-58s %8.2f ms\n", name, m
        if (name !~ /^ /) sum += m
      }
      printf "  %-58s %8.2f ms\n", "sum of the steps", sum
    }' "$1"
}
sum_of_steps() { steps_table "$1" | awk '/sum of the steps/ { print $(NF - 1) }'; }
whole_ms() { summary 0.001 '%.2f' < "$1" | awk '{ print $1 }'; }

report() {  # kind title
  local kind=$1 whole sum
  echo "$2"
  steps_table "$work/steps-$kind"
  if [ -f "$work/whole-$kind" ]; then
    whole=$(whole_ms "$work/whole-$kind")
    sum=$(sum_of_steps "$work/steps-$kind")
    printf '  %-58s %8.2f ms\n' "the updater's own check, timed from outside" "$whole"
    printf '  %-58s %+8.2f ms\n' "start and exit of the process, beyond the steps" \
      "$(awk -v w="$whole" -v s="$sum" 'BEGIN { print w - s }')"
  fi
}

echo "release: $size bytes of payload, 1000 files; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-60s %8.2f ms\n' "/bin/true, timed from outside ($short_rounds rounds)" "$(whole_ms "$work/whole-true")"
printf '%-60s %8.2f ms\n' "the updater's bare start (its usage message)" "$(whole_ms "$work/whole-bare")"
report full "full check, fresh state ($full_rounds rounds; medians)"
report apart "the same with the code-signing tool and the flush apart"
report staged "check with a release staged ($short_rounds rounds)"
report none "everyday check: the newest release already examined ($short_rounds rounds)"
