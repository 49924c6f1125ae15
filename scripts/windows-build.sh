#!/usr/bin/env bash
# Cross-builds the Windows executable (build-win/inkfold-agent.exe), its test binary and the tools
# with MinGW-w64. The third-party libraries are built from the Debian source packages of the very
# versions the Linux build uses, once, into a cache keyed by those versions.
#
#   scripts/windows-build.sh [extra CMake options]
#
# BUILD_DIR (default build-win), INKFOLD_MINGW_CACHE (default ~/.cache/inkfold-agent/mingw) and
# JOBS (default: 2 at most) change where and how it builds; BUILD_TARGETS (names separated by
# blanks) builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh"
"$root/scripts/deps.sh" windows

build_dir=${BUILD_DIR:-build-win}
jobs=${JOBS:-$(($(nproc) < 2 ? $(nproc) : 2))}
cache=${INKFOLD_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/inkfold-agent/mingw}
triplet=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64.cmake"

# Source package and version behind each installed Linux -dev package the Windows build mirrors.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
curl_src=$(source_of libcurl4-openssl-dev)
yaml_src=$(source_of libyaml-cpp-dev)
archive_src=$(source_of libarchive-dev)
httplib_src=$(source_of libcpp-httplib-dev)
gtest_src=$(source_of libgtest-dev)
compiler=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)

# The key covers the versions and this script's recipe, so a changed flag rebuilds the libraries.
recipe_hash=$(sed -n '/^# ---- recipe ----$/,/^# ---- end of recipe ----$/p' "$0" | sha256sum | cut -c1-12)
key=$(printf '%s\n' "$curl_src" "$yaml_src" "$archive_src" "$httplib_src" "$gtest_src" "$compiler" "$zlib" "$recipe_hash" |
  sha256sum | cut -c1-16)
prefix="$cache/$key"

# ---- recipe ----
third_party_flags=(-O2 -g0)

fetch_source() { # package=version into $work, prints the unpacked folder
  local pkg=$1 name=${1%%=*} version=${1#*=}
  local upstream=${version#*:}
  upstream=${upstream%-*}
  (cd "$work" && apt-get source -q --only-source "$pkg" >"$work/$name.fetch.log" 2>&1) || {
    cat "$work/$name.fetch.log" >&2
    return 1
  }
  echo "$work/$name-$upstream"
}

add_deb_src() {
  # A sources file of our own with deb-src lines for the suites the system already uses.
  local list=/etc/apt/sources.list.d/inkfold-deb-src.sources
  if [ ! -f "$list" ]; then
    local SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    {
      # (A system with only a one-line sources.list has none: the fallback below serves.)
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -n 's/^Types: deb$/Types: deb-src/p; /^URIs:/p; /^Suites:/p; /^Components:/p; /^Signed-By:/p; /^$/p' \
          /etc/apt/sources.list.d/debian.sources
      fi
    } | $SUDO tee "$list.new" >/dev/null
    if ! grep -q '^Types: deb-src' "$list.new"; then
      cat <<'SOURCES' | $SUDO tee "$list.new" >/dev/null
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    fi
    $SUDO mv "$list.new" "$list"
    $SUDO apt-get update -q >/dev/null
  fi
}

cmake_lib() { # name, source folder, build folder, options...
  local name=$1 src=$2 bld=$3
  shift 3
  # Configure checks run one compile each, slowly under MinGW: results recorded earlier with the
  # very same compiler seed the cache (INKFOLD_RECORD_CHECKS=1 records them into cmake/mingw-checks).
  local seed=() checks="$root/cmake/mingw-checks/$name.cmake"
  if [ -f "$checks" ] && grep -qxF "# compiler: $compiler" "$checks"; then seed=(-C "$checks"); fi
  cmake "${seed[@]}" -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="${third_party_flags[*]} -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="${third_party_flags[*]} -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DBUILD_SHARED_LIBS=OFF -DZLIB_USE_STATIC_LIBS=ON "$@" \
    >"$bld.configure.log" 2>&1 || {
    tail -40 "$bld.configure.log" >&2
    return 1
  }
  if [ "${INKFOLD_RECORD_CHECKS:-0}" = 1 ]; then
    {
      echo "# Results of $name's configure checks with Debian's MinGW-w64, recorded by"
      echo "# scripts/windows-build.sh (INKFOLD_RECORD_CHECKS=1); used only with that compiler version."
      echo "# compiler: $compiler"
      # (a library with no checks of its own records none: grep finding nothing is no failure)
      { grep -E '^[A-Z0-9_]+:INTERNAL=' "$bld/CMakeCache.txt" || true; } | { grep -vE '^(CMAKE_|_)' || true; } |
        { grep -v / || true; } | sed -E 's/^([A-Z0-9_]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/'
    } >"$checks"
  fi
}

build_libraries() {
  add_deb_src
  work=$(mktemp -d "${TMPDIR:-/tmp}/inkfold-mingw.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A library finished by an interrupted earlier run is kept (its stamp is in the prefix).
  mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
  done_with() { [ -f "$prefix.tmp/.built-$1" ]; }
  mark_done() { touch "$prefix.tmp/.built-$1"; }

  if ! done_with curl; then
  echo "== libcurl (Schannel, HTTP and HTTPS only)"
  local curl_dir
  curl_dir=$(fetch_source "$curl_src")
  cmake_lib curl "$curl_dir" "$work/curl-build" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DUSE_LIBRTMP=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_MIME=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
  cmake --build "$work/curl-build" -j "$jobs" --target libcurl >"$work/curl-build.log" 2>&1 ||
    { tail -40 "$work/curl-build.log" >&2; return 1; }
  cmake --install "$work/curl-build" >/dev/null
  mark_done curl
  fi

  if ! done_with yaml-cpp; then
  echo "== yaml-cpp"
  local yaml_dir
  yaml_dir=$(fetch_source "$yaml_src")
  cmake_lib yaml-cpp "$yaml_dir" "$work/yaml-build" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  cmake --build "$work/yaml-build" -j "$jobs" >"$work/yaml-build.log" 2>&1 ||
    { tail -40 "$work/yaml-build.log" >&2; return 1; }
  cmake --install "$work/yaml-build" >/dev/null
  mark_done yaml-cpp
  fi

  if ! done_with libarchive; then
  echo "== libarchive (zip writer with deflate only)"
  local archive_dir
  archive_dir=$(fetch_source "$archive_src")
  cmake_lib libarchive "$archive_dir" "$work/archive-build" \
    -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_CNG=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF \
    -DENABLE_ICONV=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF
  cmake --build "$work/archive-build" -j "$jobs" --target archive_static >"$work/archive-build.log" 2>&1 ||
    { tail -40 "$work/archive-build.log" >&2; return 1; }
  cp "$work/archive-build/libarchive/libarchive_static.a" "$prefix.tmp/lib/libarchive.a"
  cp "$archive_dir/libarchive/archive.h" "$archive_dir/libarchive/archive_entry.h" "$prefix.tmp/include/"
  mark_done libarchive
  fi

  if ! done_with httplib; then
  echo "== cpp-httplib (the single header)"
  local httplib_dir
  httplib_dir=$(fetch_source "$httplib_src")
  cp "$httplib_dir/httplib.h" "$prefix.tmp/include/httplib.h"
  mark_done httplib
  fi

  if ! done_with googletest; then
  echo "== GoogleTest (from the sources libgtest-dev installs)"
  cmake_lib googletest /usr/src/googletest "$work/gtest-build" -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$work/gtest-build" -j "$jobs" >"$work/gtest-build.log" 2>&1 ||
    { tail -40 "$work/gtest-build.log" >&2; return 1; }
  cmake --install "$work/gtest-build" >/dev/null
  mark_done googletest
  fi

  printf '%s\n' "$curl_src" "$yaml_src" "$archive_src" "$httplib_src" "$gtest_src" \
    "mingw-w64 g++ $compiler" "zlib $zlib" >"$prefix.tmp/VERSIONS"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  trap - EXIT
}
# ---- end of recipe ----

if [ ! -f "$prefix/VERSIONS" ]; then
  mkdir -p "$cache"
  start=$(date +%s)
  build_libraries
  echo "== third-party libraries built in $(($(date +%s) - start)) s into $prefix"
else
  echo "== third-party libraries from the cache: $prefix"
fi

# nlohmann/json is headers only: the installed ones serve as they are.
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
start=$(date +%s)
# Narrow text must not become a path (or a path narrow text) on Windows: a few seconds of grep.
"$root/scripts/check-narrow-paths.sh"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DINKFOLD_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
echo "== Windows build done in $(($(date +%s) - start)) s: $build_dir/inkfold-agent.exe"
