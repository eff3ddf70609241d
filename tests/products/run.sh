#!/usr/bin/env bash
# Runs the product tests on product builds (scripts/macos-build, scripts/linux-build): the
# bill of materials of each, and the Mach-O signature check and comparison on a macOS one.
# Usage: bash tests/products/run.sh <build folder>...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
validator=$(bash "$here/validator.sh")
failed=0
for build in "$@"; do
  NODE_PATH=$validator node "$here/sbom_test.js" "$build" || failed=1
  if [ -f "$build/product/VorleUpdater.symbols" ]; then
    python3 "$here/macho_test.py" "$build" || failed=1
  fi
done
exit $failed
