# The Windows build's C libraries: static archives built by
# tools/dev/windows-deps.sh (pass its folder in CMAKE_PREFIX_PATH) and zlib from
# Debian's mingw-w64 package. One interface target carries them, with the
# defines that make their headers declare static, not DLL-imported, symbols.
find_package(CURL CONFIG REQUIRED)
find_path(OSTREVIN_SODIUM_INCLUDE sodium.h REQUIRED)
find_library(OSTREVIN_SODIUM_LIB NAMES libsodium.a sodium REQUIRED)
find_path(OSTREVIN_ARCHIVE_INCLUDE archive.h REQUIRED)
find_library(OSTREVIN_ARCHIVE_LIB NAMES libarchive.a archive_static archive REQUIRED)
find_path(OSTREVIN_BROTLI_INCLUDE brotli/decode.h REQUIRED)
find_library(OSTREVIN_BROTLIDEC_LIB NAMES libbrotlidec.a brotlidec-static brotlidec REQUIRED)
find_library(OSTREVIN_BROTLIENC_LIB NAMES libbrotlienc.a brotlienc-static brotlienc REQUIRED)
find_library(OSTREVIN_BROTLICOMMON_LIB NAMES libbrotlicommon.a brotlicommon-static brotlicommon REQUIRED)
find_library(OSTREVIN_ZLIB_LIB NAMES libz.a z REQUIRED)

add_library(ostrevin_windows_libraries INTERFACE)
target_include_directories(ostrevin_windows_libraries INTERFACE
  ${OSTREVIN_SODIUM_INCLUDE} ${OSTREVIN_ARCHIVE_INCLUDE} ${OSTREVIN_BROTLI_INCLUDE})
target_compile_definitions(ostrevin_windows_libraries INTERFACE SODIUM_STATIC LIBARCHIVE_STATIC)
target_link_libraries(ostrevin_windows_libraries INTERFACE
  CURL::libcurl ${OSTREVIN_SODIUM_LIB} ${OSTREVIN_ARCHIVE_LIB}
  ${OSTREVIN_BROTLIENC_LIB} ${OSTREVIN_BROTLIDEC_LIB} ${OSTREVIN_BROTLICOMMON_LIB} ${OSTREVIN_ZLIB_LIB}
  bcrypt ws2_32)

# The WebView2 SDK (tools/dev/windows-deps.sh fetches it into the same folder):
# its headers, and the loader DLL that the program loads at run time and the
# installers ship with the SDK's licence. WebView2.h includes <EventToken.h>,
# which mingw-w64 ships as <eventtoken.h>: a forwarding header of our own in
# the build folder bridges the name.
find_path(OSTREVIN_WEBVIEW2_INCLUDE WebView2.h PATH_SUFFIXES webview2/include REQUIRED)
find_file(OSTREVIN_WEBVIEW2_LOADER WebView2Loader.dll PATHS ${OSTREVIN_WEBVIEW2_INCLUDE}/../x64
  NO_DEFAULT_PATH REQUIRED)
get_filename_component(OSTREVIN_WEBVIEW2_LICENSE ${OSTREVIN_WEBVIEW2_INCLUDE}/../LICENSE.txt ABSOLUTE)
# (Written only when it changes: every file that includes WebView2.h depends on it.)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/webview2-include/EventToken.h CONTENT "#include <eventtoken.h>\n")
add_library(ostrevin_webview2_sdk INTERFACE)
target_include_directories(ostrevin_webview2_sdk SYSTEM INTERFACE
  ${CMAKE_BINARY_DIR}/webview2-include ${OSTREVIN_WEBVIEW2_INCLUDE})
target_link_libraries(ostrevin_webview2_sdk INTERFACE ole32 oleaut32 uuid shlwapi)

# The runtime version this SDK was built against: the environment asks for a
# runtime at least this new.
file(STRINGS ${OSTREVIN_WEBVIEW2_INCLUDE}/WebView2EnvironmentOptions.h _ov_target_line
  REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
if(NOT _ov_target_line MATCHES "L\"([0-9.]+)\"")
  message(FATAL_ERROR "WebView2EnvironmentOptions.h names no target runtime version")
endif()
set(OSTREVIN_WEBVIEW2_TARGET_VERSION ${CMAKE_MATCH_1})
target_compile_definitions(ostrevin_webview2_sdk INTERFACE
  "OSTREVIN_WEBVIEW2_TARGET_VERSION=L\"${OSTREVIN_WEBVIEW2_TARGET_VERSION}\"")
