# What the two product builds (scripts/macos-build, scripts/linux-build) share, and with
# them the checks that build products (scripts/test, scripts/repro-check): the options, the
# throwaway keys of a test build, the checks that no folder of the build machine went into
# what they ship, and the bill of materials. Sourced by them; needs $root.

# vorle_product_options <arguments>...: --allow-older-sources goes to deps-build.sh (as
# deps_flags), everything else to CMake (as cmake_args).
vorle_product_options() {
  deps_flags=()
  cmake_args=()
  local arg
  for arg in "$@"; do
    case "$arg" in
      --allow-older-sources) deps_flags+=("$arg") ;;
      *) cmake_args+=("$arg") ;;
    esac
  done
}

# vorle_throwaway_trust <folder>: sets `trust` to the CMake options for three throwaway public
# keys (release keys 1 and 2, the development key), written into <folder> as the 65-byte
# uncompressed P-256 points in hex; their private halves are never kept. For builds that
# test the product, never for one that ships.
vorle_throwaway_trust() {
  local keys=$1 k
  mkdir -p "$keys"
  for k in release1 release2 development; do
    openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl ec -pubout -outform DER 2>/dev/null |
      tail -c 65 | xxd -p -c 65 >"$keys/$k.pub"
  done
  trust=(-DVORLE_RELEASE_KEYS="$(cat "$keys/release1.pub");$(cat "$keys/release2.pub")"
         -DVORLE_DEVELOPMENT_KEY="$(cat "$keys/development.pub")")
}

# vorle_product_paths <file>...: fails, naming the folder, when a file holds the name of a
# folder of this machine: the checkout, the build, the home or the dependency cache.
vorle_product_paths() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}
  local folders=("$root" "$build" "$HOME" "$cache") file folder found=0
  for file in "$@"; do
    for folder in "${folders[@]}"; do
      folder=${folder%/}
      [ ${#folder} -gt 1 ] || continue
      if grep -aqF -- "$folder" "$file"; then
        echo "product: $file names the build machine's folder $folder" >&2
        found=1
      fi
    done
  done
  return $found
}

# vorle_product_sbom <target> <product> <symbols> <record> <sbom.py arguments>...: writes
# <product>.cdx.json beside the product.
vorle_product_sbom() {
  local target=$1 product=$2 symbols=$3 record=$4; shift 4
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  python3 "$root/scripts/sbom.py" --product "$product" --symbols "$symbols" --target "$target" \
    --version "$version" --source "$root" --deps-record "$record" --trust "$build/CMakeCache.txt" \
    "$@" --out "$product.cdx.json"
}
