#!/usr/bin/env bash
# Times the updater's `check` of a 32 MiB, 1000-file release served by nginx over TLS on
# loopback, paired run by run with the work it stands against, and prints the median, min
# and max of every figure and of every ratio taken pair by pair:
#   - a full check (fresh state) against the naive pipeline for the same bytes: curl of the
#     payload, sha256sum, tar -x of the same files, none of it durable; and against the
#     durable pipeline: the same, then sync -f of the tree, as the check makes its
#     candidate durable before it reports;
#   - a check with a release already staged against its floor: a bare start of the
#     updater (its usage message), which every check needs; the team it trusts comes from
#     the kernel, so a check starts no other program for it;
#   - the everyday check, of a release already examined, which answers `none` after one
#     fetch of the manifest, against curl of the same manifest;
#   - a bare start (the usage message) against /bin/true;
#   - the full check's peak resident memory against the payload size.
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
source "$root/scripts/deps.sh"
source "$root/scripts/service.sh"
vorle_install_deps
if [ ! -f "$build/CMakeCache.txt" ]; then
  vorle_configure_test_build "$build" -DVORLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target VorleUpdater vorle-publish stand_in_codesign >/dev/null

full_rounds=10 staged_rounds=20 start_rounds=40

work=$(mktemp -d /tmp/vorle-check-bench-XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

plist() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
  printf '<key>CFBundleExecutable</key><string>Vorle</string>\n'
  printf '<key>VorleBuildEpoch</key><integer>%s</integer>\n</dict>\n</plist>\n' "$1"
}
make_app() {  # folder epoch
  mkdir -p "$1/Contents/MacOS"
  plist "$2" > "$1/Contents/Info.plist"
  printf '#!/bin/sh\n' > "$1/Contents/MacOS/Vorle"
  chmod 755 "$1/Contents/MacOS/Vorle"
}

# The release: 997 files of random data beside Info.plist, the app and its seal.
release="$work/release/Vorle Remote.app"
make_app "$release" 2
mkdir -p "$release/Contents/Resources"
head -c $((997 * 33300)) /dev/urandom > "$work/blob"
(cd "$release/Contents/Resources" && split -b 33300 -a 3 -d "$work/blob" part-)
rm "$work/blob"
codesign=$build/stand-ins/codesign
"$codesign" --sign VORLEBENCH --identifier com.vorle.remote "$release"
tar -cf "$work/tree.tar" -C "$release" .
"$build/vorle-publish" release --key "$root/tests/keys/release1.pem" --bundle "$release" \
  --site "$work/site" > "$work/manifest.json"
sha=$(sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/' "$work/manifest.json")
size=$(sed 's/.*"size":\([0-9]*\).*/\1/' "$work/manifest.json")

# The installed app, with the updater inside.
app="$work/Apps/Vorle Remote.app"
make_app "$app" 1
updater="$app/Contents/MacOS/VorleUpdater"
cp "$build/VorleUpdater" "$updater"
"$codesign" --sign VORLEBENCH --identifier com.vorle.remote "$app"
# An app that already runs the release's build: its first check examines the release and
# refuses it as not newer, and every later one answers from the examined digest.
current="$work/Current/Vorle Remote.app"
make_app "$current" 2
cp "$build/VorleUpdater" "$current/Contents/MacOS/VorleUpdater"
"$codesign" --sign VORLEBENCH --identifier com.vorle.remote "$current"

vorle_start_service "$work/nginx" "$work/site" "$root/tests/pki/localhost.pem" "$root/tests/pki/localhost.key" ||
  { echo "nginx did not start: $(cat "$work/nginx/error.log")" >&2; exit 1; }
manifest_url="$origin/v1/releases/macos-arm64-controller"
payload_url="$manifest_url/binary?sha256=$sha"

# --- the commands; each `prepare_*` runs outside the timer -------------------------------
expect_answer() {  # expected file
  local answer
  answer=$(cat "$2")
  [ "$answer" = "$1" ] || { echo "check answered '$answer', not '$1'" >&2; exit 1; }
}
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
prepare_floor() { :; }
run_floor() { "$updater" 2> /dev/null || true; }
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

times_check=() times_naive=() times_durable=() times_staged=() times_floor=() times_none=()
times_manifest=() times_bare=() times_true=()

# The staged state the staged check answers from, made by one full check.
rm -rf "$work/staged"
mkdir -p "$work/staged"
HOME="$work/staged" "$updater" check "$origin" stable > "$work/answer"
expect_answer ready "$work/answer"
# The examined release the everyday check answers from, the same way.
rm -rf "$work/none"
mkdir -p "$work/none"
run_none
expect_answer none "$work/answer"

# One untimed run of each first, so that every program and the payload are in the cache.
for name in check naive durable staged floor none manifest bare true; do "prepare_$name"; "run_$name"; done

paired "$full_rounds" check naive durable
paired "$staged_rounds" staged floor
paired "$staged_rounds" none manifest
paired "$start_rounds" bare true

# The check's peak resident memory, from runs of their own: /usr/bin/time would add its own
# start to the timed runs.
peak_kib=0
for _ in 1 2 3; do
  prepare_check
  HOME="$work/home" /usr/bin/time -f %M -o "$work/rss" "$updater" check "$origin" stable > "$work/answer"
  expect_answer ready "$work/answer"
  rss=$(cat "$work/rss")
  [ "$rss" -gt "$peak_kib" ] && peak_kib=$rss
done

# --- the report ----------------------------------------------------------------------------
# median, min and max of the numbers on standard input, each scaled by $1, with format $2.
summary() {
  sort -g | awk -v scale="$1" -v fmt="$2" '{ v[NR] = $1 * scale }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf fmt "  " fmt "  " fmt "\n", m, v[1], v[NR] }'
}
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
row "  check / naive pipeline" "$(pairwise / times_check times_naive | summary 1 '%8.2fx')" "goal: <= 0.75x"
row "  check / durable pipeline" "$(pairwise / times_check times_durable | summary 1 '%8.2fx')" "goal: <= 0.55x"
row "check, release staged ($staged_rounds rounds)" "$(millis times_staged)"
row "floor: bare start of the updater" "$(millis times_floor)"
row "  staged / floor" "$(pairwise / times_staged times_floor | summary 1 '%8.2fx')" "goal: <= 1.2x"
row "check, release examined: none ($staged_rounds rounds)" "$(millis times_none)"
row "curl of the manifest" "$(millis times_manifest)"
row "  none - curl of the manifest" "$(pairwise - times_none times_manifest | summary 0.001 '%+6.1f ms')"
row "bare start, usage ($start_rounds rounds)" "$(millis times_bare)"
row "/bin/true" "$(millis times_true)"
row "  bare start - /bin/true" "$(pairwise - times_bare times_true | summary 0.001 '%+6.1f ms')" "goal: <= +2 ms"
payload_kib=$(( size / 1024 ))
echo "peak RSS of the full check (max of 3): $peak_kib KiB = payload +" \
  "$(awk -v p="$peak_kib" -v s="$payload_kib" 'BEGIN { printf "%.1f", (p - s) / 1024 }') MiB (goal: <= payload + 8 MiB)"
