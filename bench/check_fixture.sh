# The world the check benchmarks run in, sourced by bench/check.sh and bench/check_phases.sh
# once $root and $build are set: the build (configured here when it is not), a release of
# 32 MiB in 1000 files served by nginx over TLS on loopback, and two installed apps with the
# updater inside. The targets in the array `bench_targets` are built too, and every program
# named in `app_programs` is put beside the updater in the first app before it is signed.
# Sets work, origin, manifest_url, payload_url, size, app, updater and current; removes
# $work and stops nginx on exit.
source "$root/scripts/deps.sh"
source "$root/scripts/service.sh"
vorle_install_deps
if [ ! -f "$build/CMakeCache.txt" ]; then
  vorle_configure_test_build "$build" -DVORLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target VorleUpdater vorle-publish stand_in_codesign \
  ${bench_targets[@]+"${bench_targets[@]}"} >/dev/null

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
for program in ${app_programs[@]+"${app_programs[@]}"}; do cp "$program" "$app/Contents/MacOS/"; done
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

expect_answer() {  # expected file
  local answer
  answer=$(cat "$2")
  [ "$answer" = "$1" ] || { echo "check answered '$answer', not '$1'" >&2; exit 1; }
}

# The staged state a staged check answers from, and the examined release an everyday check
# answers from, each made by one check of the updater.
for state in staged none; do
  rm -rf "$work/$state"
  mkdir -p "$work/$state"
done
HOME="$work/staged" "$updater" check "$origin" stable > "$work/answer"
expect_answer ready "$work/answer"
HOME="$work/none" "$current/Contents/MacOS/VorleUpdater" check "$origin" stable > "$work/answer"
expect_answer none "$work/answer"

# Median, min and max of the numbers on standard input, each scaled by $1, with format $2.
summary() {
  sort -g | awk -v scale="$1" -v fmt="$2" '{ v[NR] = $1 * scale }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf fmt "  " fmt "  " fmt "\n", m, v[1], v[NR] }'
}
