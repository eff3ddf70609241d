#!/usr/bin/env bash
# Runs the demo as a newcomer would: from a fresh clone in an awkward place, below a private
# (0700) folder whose name holds a space, inside a new temporary folder. Passes only when
# the demo says every step held and nothing it started is left running. The clone builds
# from scratch, so this takes minutes.
# Usage: bash tests/demo_from_clone.sh <checkout>
set -euo pipefail
checkout=$(cd "$1" && pwd)
if ! git -C "$checkout" rev-parse --verify -q HEAD > /dev/null 2>&1; then
  echo "$checkout is not a git checkout: there is nothing to clone"
  exit 77
fi

place=$(mktemp -d)
trap 'rm -rf "$place"' EXIT
mkdir -m 0700 "$place/home dir"
clone="$place/home dir/vorle"
git clone -q "$checkout" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$checkout" rev-parse HEAD)"
# What is tested is the checkout as it would be committed: its changes and its new files.
git -C "$checkout" diff --binary HEAD > "$place/changes"
[ ! -s "$place/changes" ] || git -C "$clone" apply "$place/changes"
(cd "$checkout" && git ls-files -z --others --exclude-standard | tar --null -T - -cf -) |
  tar -xf - -C "$clone"

set +e
(cd "$place" && bash "$clone/scripts/demo") 2>&1 | tee "$place/demo.log"
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ] || ! tail -n 1 "$place/demo.log" | grep -q 'Done\.'; then
  echo "FAILED: the demo from $clone ended with status $status, without \"Done.\""
  exit 1
fi
# A pattern file, so that grep does not find the clone's path in its own command line.
printf '%s\n' "$clone" > "$place/pattern"
left=$(grep -lsF -f "$place/pattern" /proc/[0-9]*/cmdline || true)
for cmdline in $left; do
  pid=${cmdline#/proc/}; pid=${pid%/cmdline}
  kill -KILL "$pid" 2>/dev/null || true
done
if [ -n "$left" ]; then
  echo "FAILED: the demo left processes running: $(echo $left | sed 's|/proc/||g; s|/cmdline||g')"
  exit 1
fi
echo "the demo held every step from $clone"
