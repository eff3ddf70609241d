#!/usr/bin/env bash
# Unpacks a 1000-entry payload holding 32 MiB of data with the updater's own code, and the
# same files from a tar archive with tar -x, each five times into a fresh folder, then
# prints the median wall times of both processes, their ratio, and the peak resident memory
# of the unpacking process against the payload size.
# Usage: bash bench/unpack.sh [build folder]   (default: build-bench, configured here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
source "$root/scripts/deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  vorle_configure_test_build "$build" -DVORLE_BENCH=ON -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target unpack_bench >/dev/null
driver=$build/bench/unpack_bench

work=$(mktemp -d /tmp/vorle-unpack-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$driver" make "$work"
tar -cf "$work/tree.tar" -C "$work/tree" .
rm -rf "$work/tree"

now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours=() theirs=() rss=() unpack_ms=()
for round in 1 2 3 4 5; do
  start=$(now_us)
  line=$("$driver" unpack "$work/payload.bplist" "$work/unpacked")
  ours+=($(( $(now_us) - start )))
  rss+=("$(sed 's/.*peak_rss_kib=\([0-9]*\).*/\1/' <<<"$line")")
  unpack_ms+=("$(sed 's/.*unpack_ms=\([0-9.]*\).*/\1/' <<<"$line")")
  payload_bytes=$(sed 's/.*payload_bytes=\([0-9]*\).*/\1/' <<<"$line")
  rm -rf "$work/unpacked"

  mkdir "$work/untarred"
  start=$(now_us)
  /usr/bin/time -f %M -o "$work/tar_rss" tar -xf "$work/tree.tar" -C "$work/untarred"
  theirs+=($(( $(now_us) - start )))
  tar_rss=$(cat "$work/tar_rss")
  rm -rf "$work/untarred"
done

ours_us=$(printf '%s\n' "${ours[@]}" | median)
alone_ms=$(printf '%s\n' "${unpack_ms[@]}" | median)
theirs_us=$(printf '%s\n' "${theirs[@]}" | median)
peak_kib=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
payload_kib=$(( payload_bytes / 1024 ))
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The process also loads the whole payload into memory first, as the download leaves it;
# tar streams its archive, so "unpacking alone" is the like-for-like figure.
echo "payload:            $payload_bytes bytes, 1000 entries"
echo "unpack_release:     $alone_ms ms unpacking alone, $((ours_us / 1000)) ms for the process with loading"
echo "tar -x:             $((theirs_us / 1000)) ms for the process"
echo "ratio to tar -x:    $(ratio "$alone_ms" "$(awk -v t="$theirs_us" 'BEGIN { print t / 1000 }')") unpacking alone, $(ratio "$ours_us" "$theirs_us") whole process"
echo "peak RSS:           $peak_kib KiB = payload + $(( (peak_kib - payload_kib) / 1024 )) MiB (limit: payload + 8 MiB)"
echo "tar peak RSS:       $tar_rss KiB"
if [ $(( peak_kib - payload_kib )) -gt $(( 8 * 1024 )) ]; then
  echo "peak RSS is over the limit" >&2
  exit 1
fi
