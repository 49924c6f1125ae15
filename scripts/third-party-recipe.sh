# Sourced by scripts/windows-build.sh and scripts/linux-libs.sh: how the lean static builds of
# libcurl and libarchive are made from Debian's source packages of the very versions installed.
# Each caller adds what differs per platform (TLS backend, toolchain, character conversion).
# The text of this file is part of both callers' cache keys.

# Source package and version behind an installed package, as "package=version".
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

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

# libcurl for HTTP and HTTPS only: no other protocol, no compression, no IDN, no HTTP/2, no
# cookies, MIME, netrc, DoH, alt-svc or HSTS. The caller adds its TLS backend.
lean_curl_options=(
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DUSE_LIBRTMP=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
)

# libarchive with zip and deflate (zlib) only: no crypto, no other compressor, no XML (and so no
# ICU), no regex library, no command-line tools. The caller decides on character conversion.
lean_archive_options=(
  -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF
  -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE
  -DENABLE_CNG=OFF
  -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF
  -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF
)

# Builds one target of a configured library, showing the end of its log when it fails.
build_lib_target() { # build folder, target, jobs
  cmake --build "$1" -j "$3" --target "$2" >"$1.build.log" 2>&1 || { tail -40 "$1.build.log" >&2; return 1; }
}

# Copies the static libarchive and its two public headers into a prefix. (Its name is
# libarchive_static.a where a DLL's import library takes libarchive.a, else libarchive.a.)
install_archive() { # build folder, source folder, prefix
  local lib="$1/libarchive/libarchive_static.a"
  [ -f "$lib" ] || lib="$1/libarchive/libarchive.a"
  cp "$lib" "$3/lib/libarchive.a"
  cp "$2/libarchive/archive.h" "$2/libarchive/archive_entry.h" "$3/include/"
}
