#!/usr/bin/env bash
# Times the updater's `check` of a 32 MiB, 1000-file release served by nginx over TLS on
# loopback, paired run by run with the work it stands against, and prints the median, min
# and max of every figure and of every ratio taken pair by pair:
#   - a full check (fresh state) against the naive pipeline for the same bytes: curl of the
#     payload, sha256sum, tar -x of the same files, none of it durable; and against the
#     durable pipeline: the same, then sync -f of the tree, as the check makes its
#     candidate durable before it reports;
#   - a check with a release already staged against /bin/true, and against a bare start of
#     the updater (its usage message), which every check needs; the team it trusts comes
#     from the kernel, so a check starts no other program for it;
#   - the everyday check, of a release already examined, which answers `none` after one
#     fetch of the manifest, against curl of the same manifest;
#   - a bare start (the usage message) against /bin/true;
#   - the full check's peak resident memory against the payload size.
# bench/check_phases.sh breaks the same checks down step by step.
# Within a round the commands take turns at going first.
#
# Before each timed run every file system's dirty pages are written out with `sync`: the
# check's syncfs would otherwise pay for whatever the run before it left unwritten, the
# previous pipeline's 32 MiB tree say, and the figures would depend on the order. The page
# cache itself is kept (no drop_caches): the programs, the served payload and the release
# are read warm by every command alike, as they are on a machine in use, and a cold cache
# would time this disk's reads instead, and those of everyone else on the machine.
# Each command's previous output is removed before that sync, outside the timer.
#
# Usage: bash bench/check.sh [build folder]   (default: build-bench, configured here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

full_rounds=10 start_rounds=40 none_rounds=20

source "$root/bench/check_fixture.sh"

# --- the commands; each `prepare_*` runs outside the timer -------------------------------
prepare_check() { rm -rf "$work/home"; mkdir -p "$work/home"; }
run_check() { HOME="$work/home" "$updater" check "$origin" stable > "$work/answer"; }
prepare_naive() { rm -rf "$work/naive"; mkdir -p "$work/naive/tree"; }
run_naive() {
  curl -s --cacert "$root/tests/pki/ca.pem" -o "$work/naive/payload" "$payload_url"
  sha256sum "$work/naive/payload" > /dev/null
  tar -xf "$work/tree.tar" -C "$work/naive/tree"
}
prepare_durable() { rm -rf "$work/durable"; mkdir -p "$work/durable/tree"; }
run_durable() {
  curl -s --cacert "$root/tests/pki/ca.pem" -o "$work/durable/payload" "$payload_url"
  sha256sum "$work/durable/payload" > /dev/null
  tar -xf "$work/tree.tar" -C "$work/durable/tree"
  sync -f "$work/durable/tree"
}
prepare_staged() { :; }
run_staged() { HOME="$work/staged" "$updater" check "$origin" stable > "$work/answer"; }
prepare_none() { :; }
run_none() { HOME="$work/none" "$current/Contents/MacOS/VorleUpdater" check "$origin" stable > "$work/answer"; }
prepare_manifest() { :; }
run_manifest() { curl -s --cacert "$root/tests/pki/ca.pem" -o /dev/null "$manifest_url"; }
prepare_bare() { :; }
run_bare() { "$updater" 2> /dev/null || true; }
prepare_true() { :; }
run_true() { /bin/true; }

# Times one run of `run_$1` in microseconds into $elapsed, after `prepare_$1` and a sync.
elapsed=0
timed() {
  "prepare_$1"
  sync
  local start=${EPOCHREALTIME//[!0-9]/}
  "run_$1"
  elapsed=$(( ${EPOCHREALTIME//[!0-9]/} - start ))
}

# Runs `rounds` rounds of the named commands, each round starting one further along the
# list, and appends each command's time to the array named after it.
paired() {  # rounds name...
  local rounds=$1 round i count
  shift
  local names=("$@")
  count=${#names[@]}
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < count; i++)); do
      local name=${names[$(( (round + i) % count ))]}
      timed "$name"
      eval "times_$name+=($elapsed)"
      if [ "$name" = check ] || [ "$name" = staged ]; then expect_answer ready "$work/answer"; fi
      if [ "$name" = none ]; then expect_answer none "$work/answer"; fi
    done
  done
}

times_check=() times_naive=() times_durable=() times_staged=() times_none=()
times_manifest=() times_bare=() times_true=()

# One untimed run of each first, so that every program and the payload are in the cache.
for name in check naive durable staged none manifest bare true; do "prepare_$name"; "run_$name"; done

paired "$full_rounds" check naive durable
paired "$start_rounds" staged true bare
paired "$none_rounds" none manifest

# The check's peak resident memory, from runs of their own: /usr/bin/time would add its own
# start to the timed runs.
# Its page faults too: where a fault costs many microseconds, as in some virtual machines,
# they are a share of its time.
peak_kib=0
for _ in 1 2 3; do
  prepare_check
  HOME="$work/home" /usr/bin/time -f '%M %R' -o "$work/rss" "$updater" check "$origin" stable > "$work/answer"
  expect_answer ready "$work/answer"
  read -r rss faults < "$work/rss"
  [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
done

# --- the report ----------------------------------------------------------------------------
# One line per pair: the first array's value divided by the second's, or minus it.
pairwise() {  # op first second
  local -n a=$2 b=$3
  local i
  for i in "${!a[@]}"; do
    awk -v x="${a[$i]}" -v y="${b[$i]}" -v op="$1" 'BEGIN { print op == "/" ? x / y : x - y }'
  done
}
row() { printf '%-44s %s  %s\n' "$1" "$2" "${3:-}"; }
seconds() { local -n t=$1; printf '%s\n' "${t[@]}" | summary 0.000001 '%7.3f s'; }
millis() { local -n t=$1; printf '%s\n' "${t[@]}" | summary 0.001 '%7.1f ms'; }

echo "release: $size bytes of payload, 1000 files; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %9s  %9s  %9s\n' "" median min max
row "check, fresh state ($full_rounds rounds)" "$(seconds times_check)"
row "naive pipeline: curl + sha256sum + tar -x" "$(seconds times_naive)"
row "durable pipeline: the same + sync -f" "$(seconds times_durable)"
row "  check / naive pipeline" "$(pairwise / times_check times_naive | summary 1 '%8.2fx')" "goal: <= 0.6x"
row "  check / durable pipeline" "$(pairwise / times_check times_durable | summary 1 '%8.2fx')" "goal: <= 0.45x"
row "check, release staged ($start_rounds rounds)" "$(millis times_staged)"
row "/bin/true" "$(millis times_true)"
row "  staged - /bin/true" "$(pairwise - times_staged times_true | summary 0.001 '%+6.1f ms')" "goal: <= +3 ms"
row "bare start, usage" "$(millis times_bare)"
row "  staged - bare start" "$(pairwise - times_staged times_bare | summary 0.001 '%+6.1f ms')"
row "  bare start - /bin/true" "$(pairwise - times_bare times_true | summary 0.001 '%+6.1f ms')" "goal: <= +2 ms"
row "check, release examined: none ($none_rounds rounds)" "$(millis times_none)"
row "curl of the manifest" "$(millis times_manifest)"
row "  none / curl of the manifest" "$(pairwise / times_none times_manifest | summary 1 '%8.2fx')" "goal: <= 0.5x"
payload_kib=$(( size / 1024 ))
echo "peak RSS of the full check (max of 3): $peak_kib KiB = payload +" \
  "$(awk -v p="$peak_kib" -v s="$payload_kib" 'BEGIN { printf "%.1f", (p - s) / 1024 }') MiB (goal: <= payload + 6 MiB)"
echo "page faults of the full check (the last of the 3): $faults"
