#!/usr/bin/env bash
# Builds the C libraries the Windows build of the core needs, for
# x86_64-w64-mingw32 (posix threads), from Debian's own source packages:
# libsodium, libarchive (ZIP and deflate only), brotli, libcurl (only its URL
# parser is used) and GoogleTest; and the WebView2 SDK from NuGet. zlib comes ready from
# libz-mingw-w64-dev; nlohmann-json, headers only, is copied.
#
# Everything lands in one folder outside the tree (printed on the last line);
# a library already there is not built again. Each library's stamp holds the
# version of its recipe below: raise it when that build changes, and the
# library alone is built again.
#   tools/dev/windows-deps.sh            builds what is missing, prints the folder
set -euo pipefail
cd "$(dirname "$0")/../.."

HOST=$(sed -nE 's/^set\(OSTREVIN_MINGW_TRIPLET ([^)]+)\)$/\1/p' cmake/mingw-w64.cmake)
[ -n "$HOST" ] || { echo "windows-deps: cmake/mingw-w64.cmake names no target triplet" >&2; exit 1; }
CACHE=${OSTREVIN_WIN_DEPS:-/var/cache/ostrevin-win-deps}
PREFIX=$CACHE/prefix
SRC=$CACHE/src
LOGS=$CACHE/logs
JOBS=${OSTREVIN_JOBS:-$(nproc)}
mkdir -p "$PREFIX/lib" "$PREFIX/include" "$SRC" "$LOGS"

CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
command -v "$CXX" >/dev/null || { echo "windows-deps: $CXX is missing (tools/dev/install-deps.sh installs it)" >&2; exit 1; }

log() { echo "windows-deps: $*" >&2; }

# Runs a build step with its output in $LOGS/<name>.log, shown only on failure.
quietly() {  # <name> <command…>
  local name=$1; shift
  if ! "$@" >>"$LOGS/$name.log" 2>&1; then
    log "$name failed; the end of $LOGS/$name.log:"
    tail -n 40 "$LOGS/$name.log" >&2
    exit 1
  fi
}

# `apt-get source` needs a deb-src entry; Debian 12 ships without one.
ensure_deb_src() {
  if apt-get source --print-uris -qq libsodium >/dev/null 2>&1; then return; fi
  local SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  log "adding Debian's source entries"
  $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'EOF'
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
EOF
  $SUDO apt-get update -qq
}

# Unpacks Debian's source package $1 under $SRC (once) and prints its folder.
fetch_source() {
  local package=$1 dir
  dir=$(find "$SRC" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n1)
  if [ -z "$dir" ]; then
    ensure_deb_src
    # The newest version first; a mirror without the security archive's
    # sources still has the release's.
    local suite
    for suite in "" bookworm-updates bookworm; do
      (cd "$SRC" && apt-get source -qq "$package${suite:+/$suite}" >/dev/null 2>&1) && break
      log "no source of $package${suite:+ in $suite} here; trying the release's"
    done
    dir=$(find "$SRC" -maxdepth 1 -type d -name "$package-[0-9]*" | head -n1)
  fi
  [ -n "$dir" ] || { log "no source folder for $package"; exit 1; }
  echo "$dir"
}

# True when library $1 is missing or was built by another version ($2) of its recipe.
needs() { [ "$(cat "$PREFIX/stamps/$1" 2>/dev/null)" != "$2" ]; }
built() { mkdir -p "$PREFIX/stamps"; echo "$2" >"$PREFIX/stamps/$1"; }

TOOLCHAIN=$PWD/cmake/mingw-w64.cmake
cmake_configure() {  # <name> <source dir> <build dir> <cmake options…>
  local name=$1 source=$2 build=$3; shift 3
  quietly "$name" cmake -S "$source" -B "$build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_PREFIX_PATH="$PREFIX" "$@"
}

if needs libsodium 1; then
  log "building libsodium"
  dir=$(fetch_source libsodium)
  # Debian's source has no generated configure script.
  [ -x "$dir/configure" ] || (cd "$dir" && quietly libsodium autoreconf -fi)
  rm -rf "$dir/build-win" && mkdir "$dir/build-win"
  (cd "$dir/build-win" &&
    quietly libsodium ../configure --host=$HOST CC="$CC" --prefix="$PREFIX" --disable-shared --enable-static \
      --disable-dependency-tracking --disable-ssp &&
    quietly libsodium make -j"$JOBS" && quietly libsodium make install)
  built libsodium 1
fi

if needs brotli 1; then
  log "building brotli"
  dir=$(fetch_source brotli)
  cmake_configure brotli "$dir" "$dir/build-win" -DBROTLI_DISABLE_TESTS=ON
  # Its static archives only, under the usual names.
  quietly brotli cmake --build "$dir/build-win" -j"$JOBS" --target brotlicommon-static brotlidec-static brotlienc-static
  cp -r "$dir/c/include/brotli" "$PREFIX/include/"
  for lib in common dec enc; do cp "$dir/build-win/libbrotli$lib-static.a" "$PREFIX/lib/libbrotli$lib.a"; done
  built brotli 1
fi

if needs libarchive 1; then
  log "building libarchive (ZIP and deflate only)"
  dir=$(fetch_source libarchive)
  # Only ZIP archives with stored or deflated entries are ever read; every
  # other codec, crypto, ACL and character-set library stays out.
  cmake_configure libarchive "$dir" "$dir/build-win" \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$HOST/include -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a
  # The static library only: the DLL would compile everything a second time.
  quietly libarchive cmake --build "$dir/build-win" -j"$JOBS" --target archive_static
  cp "$dir/libarchive/archive.h" "$dir/libarchive/archive_entry.h" "$PREFIX/include/"
  cp "$dir/build-win/libarchive/libarchive_static.a" "$PREFIX/lib/libarchive.a"
  built libarchive 1
fi

if needs curl 2; then
  # The URL parser accepts only the schemes the library was built for; with
  # the system's TLS (schannel) it knows https and the other protocols of
  # Debian's libcurl, so addresses read the same as on Linux.
  log "building libcurl (URL parser only)"
  dir=$(fetch_source curl)
  cmake_configure curl "$dir" "$dir/build-win" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_USE_GSSAPI=OFF
  quietly curl cmake --build "$dir/build-win" -j"$JOBS"
  quietly curl cmake --install "$dir/build-win"
  built curl 2
fi

if needs nlohmann-json 1; then
  log "copying nlohmann-json"
  mkdir -p "$PREFIX/share/cmake"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
  built nlohmann-json 1
fi

if needs googletest 1; then
  log "building GoogleTest"
  [ -d /usr/src/googletest ] || { log "/usr/src/googletest is missing (package googletest)"; exit 1; }
  cmake_configure googletest /usr/src/googletest "$CACHE/googletest-build" -Dgtest_disable_pthreads=OFF
  quietly googletest cmake --build "$CACHE/googletest-build" -j"$JOBS"
  quietly googletest cmake --install "$CACHE/googletest-build"
  built googletest 1
fi

# The WebView2 SDK: its headers, the x64 loader DLL (loaded at run time; the
# static loader needs the MSVC runtime) and its licence, from the NuGet
# registry through the .NET SDK's restore of a throw-away project. The
# package is pinned by version and SHA-512.
WEBVIEW2_VERSION=1.0.4314.35
WEBVIEW2_SHA512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433
if needs webview2 "$WEBVIEW2_VERSION"; then
  log "fetching the WebView2 SDK $WEBVIEW2_VERSION"
  command -v dotnet >/dev/null || { log "dotnet is missing: the .NET SDK is the NuGet client here"; exit 1; }
  project=$CACHE/webview2-restore
  rm -rf "$project" && mkdir -p "$project"
  framework=net$(dotnet --version | cut -d. -f1).0
  cat >"$project/restore.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>$framework</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="[$WEBVIEW2_VERSION]" /></ItemGroup>
</Project>
EOF
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    quietly webview2 dotnet restore "$project/restore.csproj" --packages "$CACHE/nuget"
  package=$CACHE/nuget/microsoft.web.webview2/$WEBVIEW2_VERSION
  actual=$(sha512sum "$package/microsoft.web.webview2.$WEBVIEW2_VERSION.nupkg" | cut -d' ' -f1)
  if [ "$actual" != "$WEBVIEW2_SHA512" ]; then
    log "the WebView2 package's SHA-512 is $actual, not the pinned $WEBVIEW2_SHA512"
    rm -rf "$package"
    exit 1
  fi
  rm -rf "$PREFIX/webview2" && mkdir -p "$PREFIX/webview2/include" "$PREFIX/webview2/x64"
  cp "$package/build/native/include/WebView2.h" "$package/build/native/include/WebView2EnvironmentOptions.h" \
    "$PREFIX/webview2/include/"
  cp "$package/build/native/x64/WebView2Loader.dll" "$PREFIX/webview2/x64/"
  cp "$package/LICENSE.txt" "$PREFIX/webview2/LICENSE.txt"
  rm -rf "$project"
  built webview2 "$WEBVIEW2_VERSION"
fi

echo "$PREFIX"
