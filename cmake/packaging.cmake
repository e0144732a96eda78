# Installation layout and the Debian package (CPack, DEB generator).
#
#   cmake --preset release -DOSTREVIN_UPDATER_PUBKEY=<base64 of the .pub file>
#   cmake --build --preset release
#   cd build-release && cpack
#
# tools/release/release.sh does all of this from a clean build directory and signs the
# result. Desktop integration files are named after the application identifier,
# so the desktop entry, the icon, the AppStream id and the window all agree.
include(GNUInstallDirs)

set(OSTREVIN_PACKAGE_MAINTAINER "Ostrevin <desktop@ostrevin.example>" CACHE STRING
    "Maintainer field of the Debian package")
# Lets desktops tie the program's windows to its entry. The program names
# itself after the application identifier: the X11 WM_CLASS (instance and
# class), the Wayland app id and the session-bus name are all the identifier,
# which is also the desktop entry's name (<identifier>.desktop).
set(OSTREVIN_WM_CLASS "${OSTREVIN_IDENTIFIER}")

set(_ov_pkg_src ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_ov_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(_ov_icon_src ${PROJECT_SOURCE_DIR}/ui/assets/brand/icons)
set(OSTREVIN_ICON_SIZES 32 64 128 256 512)

# A build meant to be shipped must never carry the development key, nor none.
if(OSTREVIN_UPDATER_PUBKEY STREQUAL "")
  message(FATAL_ERROR
    "OSTREVIN_UPDATER_PUBKEY is empty. Pass the Base64 text of the release public-key file:\n"
    "  cmake --preset release -DOSTREVIN_UPDATER_PUBKEY=$(base64 -w0 release.pub)\n"
    "(or export OSTREVIN_UPDATER_PUBKEY before configuring).")
endif()
if(NOT OSTREVIN_PACKAGE_KIND STREQUAL "unknown" AND OSTREVIN_UPDATER_PUBKEY STREQUAL _dev_pubkey)
  message(FATAL_ERROR
    "OSTREVIN_PACKAGE_KIND is '${OSTREVIN_PACKAGE_KIND}' but OSTREVIN_UPDATER_PUBKEY is the development "
    "key from tools/dev/dev-keys/. Packaged builds need the release public key.")
endif()

# ---- Files the package installs ----
install(TARGETS ostrevin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ostrevin_update_helper RUNTIME DESTINATION ${OSTREVIN_UPDATE_HELPER_DIR})

string(TIMESTAMP OSTREVIN_RELEASE_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
set(OSTREVIN_DESKTOP_ID ${OSTREVIN_IDENTIFIER}.desktop)
configure_file(${_ov_pkg_src}/app.desktop.in ${_ov_pkg_out}/${OSTREVIN_DESKTOP_ID} @ONLY)
configure_file(${_ov_pkg_src}/app.metainfo.xml.in
               ${_ov_pkg_out}/${OSTREVIN_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${_ov_pkg_out}/${OSTREVIN_DESKTOP_ID}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_ov_pkg_out}/${OSTREVIN_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
configure_file(${_ov_pkg_src}/app.update.policy.in
               ${_ov_pkg_out}/${OSTREVIN_IDENTIFIER}.install-update.policy @ONLY)
install(FILES ${_ov_pkg_out}/${OSTREVIN_IDENTIFIER}.install-update.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

set(_ov_missing_icons "")
foreach(_size IN LISTS OSTREVIN_ICON_SIZES)
  set(_icon ${_ov_icon_src}/${_size}x${_size}/ostrevin.png)
  if(EXISTS ${_icon})
    install(FILES ${_icon}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
            RENAME ${OSTREVIN_IDENTIFIER}.png)
  else()
    list(APPEND _ov_missing_icons ${_icon})
  endif()
endforeach()
if(_ov_missing_icons)
  if(OSTREVIN_PACKAGE_KIND STREQUAL "deb")
    message(FATAL_ERROR "Icons missing for the package (tools/dev/render-brand.sh makes them): ${_ov_missing_icons}")
  else()
    message(WARNING "Icons missing, the install has none: ${_ov_missing_icons}")
  endif()
endif()

# ---- Debian package ----
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${OSTREVIN_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Ostrevin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop launcher of the Ostrevin aim-training service")
set(CPACK_PACKAGE_DESCRIPTION
  "Signs you in to Ostrevin, shows your progress per training mode and starts\n"
  "the web game already signed in. Keeps itself up to date with signed releases.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ostrevin_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTREVIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${OSTREVIN_SERVICE_ORIGIN})
# dpkg-shlibdeps derives the runtime libraries (WebKitGTK 4.1, GTK 3, libsecret,
# libcurl, libsodium, libarchive, Brotli, ...) with their minimum versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web engine starts its web processes in a sandbox through these two
# programs; without them the program runs web pages unconfined (and says so).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
# The token store talks to the Secret Service; without a provider the program
# still runs but cannot remember a sign-in.
# The updater hands a downloaded package to apt through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")

# Checked again when the package is made, so a package built from a tree
# configured for development says so loudly, and a development build (one
# that allows automation or trusts an extra certificate authority) is not
# packaged at all unless it is a declared throw-away test package.
# (Only texts are compared there: cpack reads the file without the policies
# that make ON and OFF constants.)
if(OSTREVIN_TEST_PACKAGE)
  set(_ov_test_package "yes")
else()
  set(_ov_test_package "no")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${_ov_pkg_out}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(NOT "@OSTREVIN_BUILD_TRUST@" STREQUAL "release" AND NOT "@_ov_test_package@" STREQUAL "yes")
  message(FATAL_ERROR "Refusing to package a development build: @OSTREVIN_BUILD_TRUST@. "
                      "Packages are made from release builds only (OSTREVIN_AUTOMATION=OFF, no "
                      "OSTREVIN_EXTRA_CA_FILE: the release preset). A throw-away package for tests "
                      "needs -DOSTREVIN_TEST_PACKAGE=ON and must never be published.")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@OSTREVIN_PACKAGE_KIND@" STREQUAL "deb")
  message(WARNING "This build records package kind '@OSTREVIN_PACKAGE_KIND@', not 'deb': its updater "
                  "will not prefer the deb download. Use the release preset for packages you ship.")
endif()
]] @ONLY)

include(CPack)
