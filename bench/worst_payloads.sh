#!/usr/bin/env bash
# Runs a whole `check` of each payload that costs the most memory for its size (see
# bench/worst_payloads.cpp; all are signed, within the size limit and served by nginx on
# loopback) and prints the updater's answer and peak resident memory against the payload's
# size. Nothing a signed payload holds may take a check past payload + 16 MiB; the script
# fails when one does.
# Usage: bash bench/worst_payloads.sh [build folder] [kind...]   (default: build-bench, every kind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
shift || true
source "$root/scripts/deps.sh"
source "$root/scripts/service.sh"
vorle_install_deps
if [ ! -f "$build/CMakeCache.txt" ]; then
  vorle_configure_test_build "$build" -DVORLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target VorleUpdater stand_in_codesign worst_payloads >/dev/null
maker=$build/bench/worst_payloads

work=$(mktemp -d /tmp/vorle-worst-payloads-XXXXXX)
nginx_pid=
stop_service() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  nginx_pid=
}
trap 'stop_service; rm -rf "$work"' EXIT

# The installed app, with the updater inside.
app="$work/Apps/Vorle Remote.app"
mkdir -p "$app/Contents/MacOS"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleExecutable</key><string>Vorle</string><key>VorleBuildEpoch</key><integer>1</integer></dict></plist>\n' \
  > "$app/Contents/Info.plist"
printf '#!/bin/sh\n' > "$app/Contents/MacOS/Vorle"
chmod 755 "$app/Contents/MacOS/Vorle"
cp "$build/VorleUpdater" "$app/Contents/MacOS/VorleUpdater"
"$build/stand-ins/codesign" --sign VORLETEST1 --identifier com.vorle.remote "$app"

if [ $# -gt 0 ]; then kinds=("$@"); else mapfile -t kinds < <("$maker" list | cut -f1); fi
over=0
printf '%-22s %10s  %-6s %10s  %s\n' kind payload answer peak "over the payload"
for kind in "${kinds[@]}"; do
  rm -rf "$work/site" "$work/bundle" "$work/home" "$work/nginx"
  mkdir -p "$work/site" "$work/home"
  size=$("$maker" "$kind" "$work/site" "$work")
  vorle_start_service "$work/nginx" "$work/site" "$root/tests/pki/localhost.pem" "$root/tests/pki/localhost.key" ||
    { echo "nginx did not start: $(cat "$work/nginx/error.log")" >&2; exit 1; }
  answer=$(HOME="$work/home" /usr/bin/time -f %M -o "$work/rss" "$app/Contents/MacOS/VorleUpdater" check "$origin" stable 2>"$work/err") ||
    answer="($(head -c 60 "$work/err"))"
  stop_service
  peak_kib=$(tail -n1 "$work/rss")
  extra_kib=$(( peak_kib - size / 1024 ))
  printf '%-22s %7d KiB  %-6s %7d KiB  %+d MiB\n' "$kind" $(( size / 1024 )) "$answer" "$peak_kib" $(( extra_kib / 1024 ))
  [ "$extra_kib" -le $(( 16 * 1024 )) ] || over=1
done
echo "(load: $(cut -d' ' -f1-3 /proc/loadavg))"
if [ "$over" -ne 0 ]; then
  echo "a check went past payload + 16 MiB" >&2
  exit 1
fi
