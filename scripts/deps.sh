# Installs the Debian packages the build, the tests and the demo need, when missing.
# Sourced by the other scripts. libp11-kit-dev brings the PKCS#11 header vorle-publish
# builds with; softhsm2 is the token that its tests and the demo sign through.
vorle_packages=(cmake g++ make pkg-config libssl-dev libcurl4-openssl-dev libexpat1-dev
                libutf8proc-dev googletest libgtest-dev libbenchmark-dev ca-certificates
                openssl nginx python3 strace curl time xxd dpkg-dev perl llvm-14 binutils git
                libp11-kit-dev softhsm2)
vorle_install_deps() {
  local missing=()
  for p in "${vorle_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js and npm fetch Zig and run the bill-of-materials check; a machine may have them
  # from another source than Debian's packages, which would then clash.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  vorle_static_deps
}
# Builds (or finds in its cache) the static libraries every build here links by default, and
# hands their folder to CMake through the environment. Tests and the demo may go on with
# older sources when the newest cannot be fetched (deps-build.sh says so loudly); a product
# build may not.
vorle_static_deps() {
  local prefix
  prefix=$(bash "$root/scripts/deps-build.sh" --allow-older-sources linux-x86_64 | tail -n1) || return 1
  export VORLE_DEPS_PREFIX=$prefix
}
# Configures a build that trusts the committed test keys and test root (never a product).
vorle_configure_test_build() {
  local build=$1; shift
  local keys="$root/tests/keys"
  cmake -S "$root" -B "$build" -DVORLE_BUILD_TESTS=ON \
    -DVORLE_RELEASE_KEYS="$(cat "$keys/release1.pub");$(cat "$keys/release2.pub")" \
    -DVORLE_DEVELOPMENT_KEY="$(cat "$keys/development.pub")" \
    -DVORLE_TRUSTED_ROOTS="$root/tests/pki/ca.pem" "$@" >/dev/null
}
