#!/usr/bin/env bash
# Builds the updater's four libraries static and lean from Debian 12's source packages,
# for one target, and prints the folder they were installed into (its last line of output;
# progress goes to standard error).
# Usage: bash scripts/deps-build.sh [--allow-older-sources] [--record <file>] linux-x86_64|macos-arm64
#
# The sources come through `apt-get source`, which checks every file against the signed
# index. The machine's apt sources list binary packages only, so a private deb-src list is
# derived from them here (same mirrors, suites and components) with its own lists and cache
# folders: no mirror is named in this repository and the machine's apt set-up is untouched.
# The result is cached outside the work tree, keyed by the .dsc digests, the target and this
# recipe's own text, so a second build reuses it. Any failure stops with the package and the
# step named; nothing ever falls back to the system's libraries.
#
# Only the newest Debian 12 source of each library is built: when the mirror cannot hand it
# out, the script stops and names both versions. --allow-older-sources (tests, the demo, a
# developer's build) takes the newest one the mirror does hand out instead, and says so
# loudly. --record writes what went in, one library a line, tab-separated: name, upstream
# version, Debian source version, .dsc SHA-256 from the signed index, the newest version the
# index lists, and the licence as an SPDX expression. The bill of materials is made from it,
# so an older source travels with the product.
#
# The libraries come out the same, byte for byte, whatever the cache folder is called and
# whenever they are built: they are configured for a fixed folder that does not exist and
# installed through a staging folder, the compiler sees the work and staging folders under
# fixed names, archives carry no dates, and each package's build date is the date of its
# Debian changelog.
set -euo pipefail

allow_older=no
record=
while [ $# -gt 0 ]; do
  case "$1" in
    --allow-older-sources) allow_older=yes; shift ;;
    --record) [ $# -ge 2 ] || { echo "deps-build: --record needs a file" >&2; exit 2; }; record=$2; shift 2 ;;
    *) break ;;
  esac
done
target=${1:-}
case "$target" in
  linux-x86_64 | macos-arm64) ;;
  *) echo "usage: deps-build.sh [--allow-older-sources] [--record <file>] linux-x86_64|macos-arm64" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vorle
jobs=$(nproc)
mkdir -p "$cache"
# One run at a time per cache: two at once would share the apt lists and, for the same key,
# remove each other's half-built folders.
exec 9>"$cache/deps-build.lock"
flock 9

# package, upstream version prefix Debian 12 carries
packages=("openssl 3.0." "curl 7.88." "expat 2.5." "utf8proc 2.8.")
# Each library's licence, as the bill of materials states it (SPDX), and as the Debian
# source's copyright file names the licence of its main files: a change there stops the
# build until someone has read the new terms. utf8proc compiles in the Unicode data tables,
# whose own licence is the 2015 Unicode data-files one.
declare -A spdx=([openssl]="Apache-2.0" [curl]="curl" [expat]="MIT" [utf8proc]="MIT AND Unicode-DFS-2015")
declare -A debian_licence=([openssl]="Apache-2.0" [curl]="curl" [expat]="MIT" [utf8proc]="Expat")

die() { echo "deps-build: $*" >&2; exit 1; }
say() { echo "deps-build: $*" >&2; }

# --- the private source list -------------------------------------------------------------
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
derive_sources() {
  local out=$apt_dir/sources.list.d/vorle-src.sources one=$apt_dir/sources.list f
  : >"$one"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$one"
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$one"
  done
  : >"$out"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Every stanza that offers binary packages offers its sources too.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         { n = split($0, line, "\n"); keep = 0; text = ""
           for (i = 1; i <= n; i++) {
             if (line[i] ~ /^Types:/) { if (line[i] ~ /[ \t]deb([ \t]|$)/) keep = 1; line[i] = "Types: deb-src" }
             if (line[i] ~ /^Enabled:[ \t]*no/) keep = 0
             text = text line[i] "\n" }
           if (keep) printf "%s\n", text }' "$f" >>"$out"
  done
  [ -s "$out" ] || [ -s "$one" ] || die "apt sources: no deb entries found in /etc/apt to derive deb-src from"
}
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::Cache::Archives=$apt_dir/archives" -o "Debug::NoLocking=1" -qq)
if [ "$(id -u)" = 0 ]; then apt_opts+=(-o "APT::Sandbox::User=root"); fi

derive_sources
# Fetch the signed source indexes once a day at most.
stamp=$apt_dir/updated
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440)" ]; then
  say "apt-get update (deb-src)"
  apt-get "${apt_opts[@]}" update >&2 || die "apt sources: apt-get update of the deb-src list failed"
  touch "$stamp"
fi

# --- which sources, and the cache key ----------------------------------------------------
# The newest Debian 12 source of each package that the mirror can hand out; an older one is
# taken only when the newer one cannot be downloaded, and both are named when that happens.
# Downloads are kept, checked against the digest in the signed index before every use.
sources=$cache/sources
mkdir -p "$sources"
declare -A version dsc dsc_sha newest
key_text="target=$target"$'\n'"recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"$'\n'
for entry in "${packages[@]}"; do
  read -r name prefix <<<"$entry"
  candidates=$(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | awk '/^Version:/ { print $2 }' |
      while read -r candidate; do
        upstream=${candidate#*:}; upstream=${upstream%-*}
        if [[ $upstream == "$prefix"* ]]; then echo "$candidate"; fi
      done | sort -Vr) || true
  [ -n "$candidates" ] || die "$name: no source version $prefix* in the deb-src index"
  newest[$name]=$(head -n1 <<<"$candidates")
  for v in $candidates; do
    uris=$(apt-get "${apt_opts[@]}" source --print-uris --only-source "$name=$v" 2>/dev/null) ||
      die "$name $v: apt-get source --print-uris failed"
    file=$(awk '$2 ~ /\.dsc$/ { print $2 }' <<<"$uris")
    want=$(awk '$2 ~ /\.dsc$/ { for (i = 4; i <= NF; i++) if ($i ~ /^SHA256:/) print substr($i, 8) }' <<<"$uris")
    [ -n "$file" ] && [ -n "$want" ] || die "$name $v: no .dsc with a SHA256 digest in the index"
    dir=$sources/$name-$v
    # A version the mirror would not hand out is asked for again only after the index has
    # been fetched anew.
    [ "$dir.unavailable" -nt "$stamp" ] && continue
    if [ ! -f "$dir/.complete" ]; then
      say "$name $v: download"
      rm -rf "$dir"; mkdir -p "$dir"
      if ! (cd "$dir" && apt-get "${apt_opts[@]}" source --download-only --only-source "$name=$v" \
              >"$dir.log" 2>&1); then
        say "$name $v: download failed ($(grep -m1 '^E:' "$dir.log" || tail -n1 "$dir.log")); trying an older Debian 12 source"
        rm -rf "$dir"
        touch "$dir.unavailable"
        continue
      fi
      touch "$dir/.complete"
    fi
    got=$(sha256sum "$dir/$file" | cut -d' ' -f1)
    [ "$got" = "$want" ] || die "$name $v: digest mismatch of $file (index $want, file $got)"
    version[$name]=$v
    dsc[$name]=$dir/$file
    dsc_sha[$name]=$want
    key_text+="$name=$v $want"$'\n'
    break
  done
  [ -n "${version[$name]:-}" ] || die "$name: download failed for every source version $prefix* in the index"
done

# An older source than the newest listed is most likely one without the latest security
# fixes: a product is never built from one unless whoever builds it says so.
older=()
for entry in "${packages[@]}"; do
  read -r name _ <<<"$entry"
  [ "${version[$name]}" = "${newest[$name]}" ] && continue
  why=$(grep -m1 '^E:' "$sources/$name-${newest[$name]}.log" 2>/dev/null || true)
  older+=("$name ${newest[$name]} is the newest Debian 12 source but could not be fetched${why:+ ($why)}; the newest one the mirror hands out is ${version[$name]}")
done
if [ ${#older[@]} -gt 0 ]; then
  if [ "$allow_older" != yes ]; then
    for line in "${older[@]}"; do say "$line"; done
    die "a product is built from the newest sources only; --allow-older-sources builds a test or developer build from the older ones and records them"
  fi
  say "WARNING: building from older sources than the newest listed (--allow-older-sources):"
  for line in "${older[@]}"; do say "WARNING:   $line"; done
fi

key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix_dir=$cache/deps/$target-$key
if [ -n "$record" ]; then
  for entry in "${packages[@]}"; do
    read -r name _ <<<"$entry"
    v=${version[$name]}; upstream=${v#*:}; upstream=${upstream%-*}
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$upstream" "$v" "${dsc_sha[$name]}" "${newest[$name]}" "${spdx[$name]}"
  done >"$record"
fi
if [ -f "$prefix_dir/.complete" ]; then
  say "reusing $prefix_dir"
  echo "$prefix_dir"
  exit 0
fi

# --- the toolchain of the target ---------------------------------------------------------
work=$cache/deps/work-$target-$key
rm -rf "$work" "$prefix_dir"
mkdir -p "$work/src" "$work/bin" "$prefix_dir"
# Every library is configured for a fixed install folder that does not exist, and installed
# through DESTDIR into a staging folder outside the cache, then moved to the cache: nothing
# built or installed names the cache, whose name may hold a space that curl's configure and
# libtool would split at. OpenSSL compiles its install folders in (where it would look for
# modules and engines, which this build has none of).
fixed_prefix=/nonexistent/vorle-deps
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
staged=$stage$fixed_prefix
case "$target" in
  linux-x86_64)
    cc_cmd=("$(command -v gcc)"); ar_cmd=("$(command -v ar)"); ranlib_cmd=("$(command -v ranlib)")
    host=x86_64-linux-gnu; openssl_target=linux-x86_64
    openssl_extra=()
    cflags="-O2 -fPIC -fstack-protector-strong -D_FORTIFY_SOURCE=2"
    ;;
  macos-arm64)
    zig=$(bash "$here/zig.sh") || die "zig: the Zig toolchain is not available"
    # Zig's clang writes debug information, which names its own headers' folder.
    cc_cmd=("$zig" cc -target aarch64-macos.13.0 "-ffile-prefix-map=$(dirname "$zig")=/zig")
    ar_cmd=("$zig" ar); ranlib_cmd=("$zig" ranlib)
    host=aarch64-apple-darwin; openssl_target=darwin64-arm64
    # Zig's SDK has no CommonCrypto headers: OpenSSL then seeds from /dev/urandom, the same
    # kernel generator that CommonCrypto's reads.
    openssl_extra=(-DOPENSSL_NO_APPLE_CRYPTO_RANDOM)
    cflags="-O2 -fstack-protector-strong"
    ;;
esac
# One small program per tool. The compiler sees the work and install folders under fixed
# names, so no file name the libraries keep names this cache; the archiver writes no dates
# or owners. Each is found by its bare name on PATH, so OpenSSL's record of how it was
# compiled ("compiler: cc ...") names no folder either, and a cache folder whose name holds
# a space does not trip curl's configure.
sh_words() { local w out=(); for w in "$@"; do out+=("'${w//\'/\'\\\'\'}'"); done; echo "${out[*]}"; }
write_tool() {  # name line...
  local name=$1; shift
  printf '#!/bin/sh\n' >"$work/bin/$name"
  printf '%s\n' "$@" >>"$work/bin/$name"
  chmod +x "$work/bin/$name"
}
write_tool cc "exec $(sh_words "${cc_cmd[@]}" "-ffile-prefix-map=$work=/vorle-deps-build" \
                                 "-ffile-prefix-map=$staged=$fixed_prefix") \"\$@\""
write_tool ar 'case "$1" in -* | "") ;; *) op=$1; shift; set -- "${op}D" "$@" ;; esac' \
              "exec $(sh_words "${ar_cmd[@]}") \"\$@\""
write_tool ranlib "exec $(sh_words "${ranlib_cmd[@]}" -D) \"\$@\""
export PATH="$work/bin:$PATH"
cc=$work/bin/cc; ar=$work/bin/ar; ranlib=$work/bin/ranlib

# --- sources -----------------------------------------------------------------------------
declare -A epoch
for entry in "${packages[@]}"; do
  read -r name _ <<<"$entry"
  say "$name ${version[$name]}: unpack"
  # dpkg-source checks every file against the digests the .dsc lists, and applies Debian's patches.
  (cd "$work/src" && dpkg-source -x "${dsc[$name]}" "$name" >"$work/$name-unpack.log" 2>&1) ||
    { tail -n 20 "$work/$name-unpack.log" >&2; die "$name: unpack failed (dpkg-source -x)"; }
  licence=$(awk '/^Files:[ \t]*\*[ \t]*$/ { main = 1; next } /^[ \t]*$/ { main = 0 }
                 main && /^License:/ { sub(/^License:[ \t]*/, ""); print; exit }' "$work/src/$name/debian/copyright")
  [ "$licence" = "${debian_licence[$name]}" ] ||
    die "$name: its copyright file gives its main files the licence '$licence', not '${debian_licence[$name]}'; read the new terms, then update the licences in this recipe"
  # The package's own date, the one its build tools stamp in place of the clock's.
  epoch[$name]=$(dpkg-parsechangelog -l "$work/src/$name/debian/changelog" -STimestamp) ||
    die "$name: no date in its debian/changelog"
done
srcdir() { echo "$work/src/$1"; }

log() { echo "$work/$1.log"; }
run_step() {  # name step command...
  local name=$1 step=$2; shift 2
  say "$name: $step"
  SOURCE_DATE_EPOCH=${epoch[$name]} "$@" >"$(log "$name-$step")" 2>&1 ||
    { tail -n 30 "$(log "$name-$step")" >&2; die "$name: $step failed (log: $(log "$name-$step"))"; }
}

# --- OpenSSL: libraries only, no engines, no legacy provider, no configuration autoload ---
openssl_src=$(srcdir openssl)
openssl_options=(no-shared no-module no-engine no-legacy no-dso no-autoload-config no-tests
                 no-ui-console no-comp no-ssl3 no-dtls no-srp no-gost no-idea no-md2 no-md4
                 no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-seed no-whirlpool no-camellia
                 no-aria no-sm2 no-sm3 no-sm4 no-siphash no-cms no-ts no-srtp no-sctp
                 no-async no-deprecated)
# OpenSSL takes the CPU's capabilities from OPENSSL_ia32cap or OPENSSL_armcap, when set,
# before main runs, so whoever sets the environment could pick instructions the CPU lacks
# (a SIGILL before any answer) or switch off code paths. The updater always asks the CPU.
sed -i 's/ossl_getenv("OPENSSL_ia32cap")/NULL/' "$openssl_src/crypto/cpuid.c"
sed -i 's/getenv("OPENSSL_armcap")/NULL/' "$openssl_src/crypto/armcap.c"
! grep -q 'getenv("OPENSSL_ia32cap")' "$openssl_src/crypto/cpuid.c" &&
  ! grep -q 'getenv("OPENSSL_armcap")' "$openssl_src/crypto/armcap.c" ||
  die "openssl: the CPU-capability variables could not be switched off (its sources changed)"
run_step openssl configure env -C "$openssl_src" CC=cc AR=ar RANLIB=ranlib \
  CFLAGS="$cflags" ./Configure "$openssl_target" "${openssl_options[@]}" "${openssl_extra[@]}" \
  --prefix="$fixed_prefix" --libdir=lib --openssldir=/nonexistent/vorle-ssl
run_step openssl build make -C "$openssl_src" -j"$jobs" build_libs
run_step openssl install make -C "$openssl_src" install_dev DESTDIR="$stage"

# --- curl: HTTPS over OpenSSL only ------------------------------------------------------
curl_src=$(srcdir curl)
curl_options=(--disable-shared --enable-static --with-openssl="$staged" --without-ca-bundle
              --without-ca-path --without-ca-fallback --without-libpsl --without-nghttp2
              --without-nghttp3 --without-ngtcp2 --without-libidn2 --without-librtmp
              --without-libssh2 --without-libssh --without-gssapi --without-brotli --without-zstd
              --without-zlib --without-libgsasl --without-hyper --without-quiche --without-msh3
              --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet
              --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
              --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-cookies
              --disable-proxy --disable-http-auth --disable-doh --disable-mime --disable-netrc
              --disable-alt-svc --disable-hsts --disable-unix-sockets --disable-manual
              --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth
              --disable-aws --disable-progress-meter --disable-dependency-tracking
              --disable-libcurl-option --disable-sspi --disable-tls-srp
              --disable-bindlocal --disable-websockets)
if [ "$target" = macos-arm64 ]; then
  # On macOS libcurl links CoreFoundation and SystemConfiguration only to call
  # SCDynamicStoreCopyProxies before it resolves an IPv4 literal, so that NAT64 may map it.
  # Release origins are host names, Zig's SDK has no frameworks, and the product links none.
  run_step curl no-frameworks sed -i \
    -e 's/LDFLAGS="$LDFLAGS -framework CoreFoundation -framework SystemConfiguration"/:/' \
    "$curl_src/configure"
  sed -i 's/^#    define CURL_OSX_CALL_COPYPROXIES 1$//' "$curl_src/lib/curl_setup.h"
  ! grep -q "framework SystemConfiguration\"" "$curl_src/configure" && ! grep -q "CALL_COPYPROXIES 1" \
    "$curl_src/lib/curl_setup.h" || die "curl: no-frameworks failed (its sources changed)"
fi
run_step curl configure env -C "$curl_src" CC=cc AR=ar RANLIB=ranlib CFLAGS="$cflags" \
  PKG_CONFIG=false LIBS="-lpthread" ./configure --host="$host" --prefix="$fixed_prefix" \
  --libdir="$fixed_prefix/lib" "${curl_options[@]}"
grep -q '^#define USE_OPENSSL 1' "$curl_src/lib/curl_config.h" || die "curl: configure did not choose OpenSSL"
run_step curl build make -C "$curl_src/lib" -j"$jobs"
run_step curl install make -C "$curl_src/lib" install DESTDIR="$stage"
run_step curl install-headers make -C "$curl_src/include" install DESTDIR="$stage"

# --- expat: its CMake build, the library alone ------------------------------------------
expat_src=$(srcdir expat)/expat
expat_cmake=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_C_FLAGS="$cflags" -DCMAKE_INSTALL_PREFIX="$fixed_prefix" -DCMAKE_INSTALL_LIBDIR=lib
             -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF
             -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF
             -DEXPAT_BUILD_PKGCONFIG=OFF)
if [ "$target" = macos-arm64 ]; then
  expat_cmake+=(-DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_SYSTEM_PROCESSOR=arm64 -DCMAKE_OSX_ARCHITECTURES=
                -DCMAKE_OSX_DEPLOYMENT_TARGET= -DCMAKE_OSX_SYSROOT=/)
fi
run_step expat configure cmake -S "$expat_src" -B "$expat_src/build" "${expat_cmake[@]}"
# Debian's patches test "XML_DTD == 1", as its autotools build defines it; CMake's leaves it empty.
sed -i -E 's/^#define (XML_DTD|XML_NS)[[:space:]]*$/#define \1 1/' "$expat_src/build/expat_config.h"
run_step expat build cmake --build "$expat_src/build" -j"$jobs"
run_step expat install env DESTDIR="$stage" cmake --install "$expat_src/build"

# --- utf8proc: one file ------------------------------------------------------------------
utf8proc_src=$(srcdir utf8proc)
run_step utf8proc build sh -c "cd '$utf8proc_src' && cc $cflags -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o && rm -f libutf8proc.a && ar rcs libutf8proc.a utf8proc.o"
run_step utf8proc install sh -c "cp '$utf8proc_src/libutf8proc.a' '$staged/lib/' && cp '$utf8proc_src/utf8proc.h' '$staged/include/'"

# libtool's description of libcurl names the staging folder; nothing here reads it.
rm -f "$staged"/lib/*.la
cp -R "$staged/." "$prefix_dir/"

printf '%s' "$key_text" >"$prefix_dir/.key"
rm -rf "$work"
touch "$prefix_dir/.complete"
say "built into $prefix_dir"
echo "$prefix_dir"
