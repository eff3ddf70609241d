#!/usr/bin/env bash
# Times what a token signature costs a release: `vorle-publish release` of one bundle signed
# with the committed PEM test key and with a key that vorle-publish made in a SoftHSM2 token,
# run by run in pairs that take turns at going first, and prints the median, min and max
# of both and of the token's extra time, taken pair by pair. Two bundles: a small one,
# where the signature is most of the work, and one of 8 MiB, the size of the demo's.
# The site folder is removed outside the timer; both write it the same way.
#
# Usage: bash bench/token.sh [build folder]   (default: build-bench, configured here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
source "$root/scripts/deps.sh"
vorle_install_deps
if [ ! -f "$build/CMakeCache.txt" ]; then
  vorle_configure_test_build "$build" -DVORLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target vorle-publish stand_in_codesign >/dev/null
publish=$build/vorle-publish
rounds=21

work=$(mktemp -d /tmp/vorle-token-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A token with a P-256 key pair made by vorle-publish keygen.
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" > "$SOFTHSM2_CONF"
echo "bench-pin-1234" > "$work/pin"
softhsm2-util --init-token --free --label bench --so-pin bench-so-5678 --pin bench-pin-1234 >/dev/null
module=
for candidate in /usr/lib/softhsm/libsofthsm2.so "/usr/lib/$(uname -m)-linux-gnu/softhsm/libsofthsm2.so"; do
  [ -f "$candidate" ] && { module=$candidate; break; }
done
token_key="pkcs11:token=bench;object=release?module-path=$module&pin-source=file:$work/pin"
"$publish" keygen "$token_key" > /dev/null
pem_key=$root/tests/keys/release1.pem

make_bundle() {  # folder, bytes of data beside the app
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n<key>CFBundleExecutable</key><string>Vorle</string>\n<key>VorleBuildEpoch</key><integer>2</integer>\n</dict>\n</plist>\n' \
    > "$1/Contents/Info.plist"
  printf '#!/bin/sh\n' > "$1/Contents/MacOS/Vorle"
  chmod 755 "$1/Contents/MacOS/Vorle"
  head -c "$2" /dev/urandom > "$1/Contents/Resources/data"
  "$build/stand-ins/codesign" --sign VORLEBENCH --identifier com.vorle.remote "$1"
}

# Times one release of bundle $1 with key $2 in microseconds into $elapsed.
elapsed=0
timed() {
  rm -rf "$work/site"
  local start=${EPOCHREALTIME//[!0-9]/}
  "$publish" release --key "$2" --bundle "$1" --site "$work/site" > /dev/null
  elapsed=$(( ${EPOCHREALTIME//[!0-9]/} - start ))
}

stats() {  # values in microseconds: "median M ms (min A, max B)"
  sort -n | awk '{ v[NR] = $1 } END {
    printf "median %.1f ms (min %.1f, max %.1f)", v[int((NR + 1) / 2)] / 1000, v[1] / 1000, v[NR] / 1000 }'
}

for size in 2048 $((8 * 1024 * 1024)); do
  bundle="$work/bundle-$size/Vorle Remote.app"
  make_bundle "$bundle" "$size"
  timed "$bundle" "$token_key"  # warms the page cache and checks that both keys sign
  timed "$bundle" "$pem_key"
  pem=() token=() extra=()
  for ((round = 0; round < rounds; round++)); do
    if ((round % 2)); then
      timed "$bundle" "$pem_key"; p=$elapsed; timed "$bundle" "$token_key"; t=$elapsed
    else
      timed "$bundle" "$token_key"; t=$elapsed; timed "$bundle" "$pem_key"; p=$elapsed
    fi
    pem+=("$p") token+=("$t") extra+=($((t - p)))
  done
  echo "bundle with $size bytes of data, $rounds pairs:"
  echo "  PEM key:       $(printf '%s\n' "${pem[@]}" | stats)"
  echo "  SoftHSM2 key:  $(printf '%s\n' "${token[@]}" | stats)"
  echo "  token's extra: $(printf '%s\n' "${extra[@]}" | stats)"
done
