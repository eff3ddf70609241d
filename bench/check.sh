#!/usr/bin/env bash
# Times a whole `check` of a 32 MiB, 1000-file release served by nginx on loopback
# against the reference pipeline for the same work: curl of the payload, sha256sum, and
# tar -x of the same files. Reports the median of five rounds each, the ratio, and the
# updater's peak resident memory against the payload size.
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
"$build/stand-ins/codesign" --sign VORLEBENCH --identifier com.vorle.remote "$release"
tar -cf "$work/tree.tar" -C "$release" .
"$build/vorle-publish" release --key "$root/tests/keys/release1.pem" --bundle "$release" \
  --site "$work/site" > "$work/manifest.json"
sha=$(sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/' "$work/manifest.json")
size=$(sed 's/.*"size":\([0-9]*\).*/\1/' "$work/manifest.json")

# The installed app, with the updater inside.
app="$work/Apps/Vorle Remote.app"
make_app "$app" 1
cp "$build/VorleUpdater" "$app/Contents/MacOS/VorleUpdater"
"$build/stand-ins/codesign" --sign VORLEBENCH --identifier com.vorle.remote "$app"

vorle_start_service "$work/nginx" "$work/site" "$root/tests/pki/localhost.pem" "$root/tests/pki/localhost.key" ||
  { echo "nginx did not start: $(cat "$work/nginx/error.log")" >&2; exit 1; }

now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours=() theirs=() rss=()
for round in 1 2 3 4 5; do
  rm -rf "$work/home"
  mkdir -p "$work/home"
  start=$(now_us)
  answer=$(HOME="$work/home" /usr/bin/time -f %M -o "$work/rss" "$app/Contents/MacOS/VorleUpdater" check "$origin" stable)
  ours+=($(( $(now_us) - start )))
  rss+=("$(cat "$work/rss")")
  [ "$answer" = ready ] || { echo "check answered '$answer'" >&2; exit 1; }

  rm -rf "$work/reference"
  mkdir -p "$work/reference/tree"
  start=$(now_us)
  curl -s --cacert "$root/tests/pki/ca.pem" -o "$work/reference/payload" \
    "$origin/v1/releases/macos-arm64-controller/binary?sha256=$sha"
  sha256sum "$work/reference/payload" > /dev/null
  tar -xf "$work/tree.tar" -C "$work/reference/tree"
  theirs+=($(( $(now_us) - start )))
done

ours_us=$(printf '%s\n' "${ours[@]}" | median)
theirs_us=$(printf '%s\n' "${theirs[@]}" | median)
peak_kib=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
payload_kib=$(( size / 1024 ))
echo "release:            $size bytes of payload, 1000 files"
echo "VorleUpdater check: $((ours_us / 1000)) ms (median of 5; includes the code-signature check)"
echo "curl+sha256sum+tar: $((theirs_us / 1000)) ms"
echo "ratio:              $(awk -v a="$ours_us" -v b="$theirs_us" 'BEGIN { printf "%.2f", a / b }') (goal: at most 1.3)"
echo "peak RSS:           $peak_kib KiB = payload + $(( (peak_kib - payload_kib) / 1024 )) MiB (goal: payload + 12 MiB)"
