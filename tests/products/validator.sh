#!/usr/bin/env bash
# Prints the node_modules folder of the CycloneDX validator the bill-of-materials test uses,
# installing it first when it is not cached: the npm packages that package-lock.json beside
# this file pins, each by version and integrity digest (npm ci refuses any other), unpacked
# outside the work tree with no install scripts run. Fails with a message when it cannot
# be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v npm >/dev/null || { echo "sbom validator: npm is needed" >&2; exit 1; }
key=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -c1-16)
dir=${XDG_CACHE_HOME:-$HOME/.cache}/vorle/sbom-validator-$key
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9  # one install at a time
if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund >"$dir.log" 2>&1) ||
    { tail -n 20 "$dir.log" >&2; echo "sbom validator: npm ci failed (log: $dir.log)" >&2; exit 1; }
  touch "$dir/.complete"
fi
echo "$dir/node_modules"
