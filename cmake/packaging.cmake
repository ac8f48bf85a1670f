# The packaging step on Linux: what `cmake --install` puts under the prefix,
# and the .deb that CPack builds from the same rules.
#   cmake --install build/release --prefix ~/.local     a per-user install
#   cmake --build build/release --target package        the .deb
include(GNUInstallDirs)

# The application's identifier names every file a desktop matches it by:
# the desktop entry, the icon, the AppStream metadata, the windows' class.
set(HALYX_APP_ID "app.halyxware.desktop")
set(HALYX_RELEASE_DATE "2026-12-15")
set(HALYX_PACKAGE_MAINTAINER "Halyx desktop maintainers <desktop@halyx.example>" CACHE STRING
    "Maintainer field of the .deb")

# The service origin of a real deployment; none while the placeholder is built.
set(HALYX_DEPLOYED_ORIGIN "")
if(NOT HALYX_DESKTOP_URL STREQUAL HALYX_PLACEHOLDER_URL)
  string(REGEX MATCH "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]+" HALYX_DEPLOYED_ORIGIN "${HALYX_DESKTOP_URL}")
endif()

install(TARGETS halyx-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(CODE "
  set(HALYX_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/${HALYX_APP_ID}.desktop.in\")
  set(HALYX_APP_ID \"${HALYX_APP_ID}\")
  set(HALYX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(HALYX_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_entry.cmake\")")

set(HALYX_METAINFO_URL "")
if(HALYX_DEPLOYED_ORIGIN)
  set(HALYX_METAINFO_URL "  <url type=\"homepage\">${HALYX_DEPLOYED_ORIGIN}/</url>\n")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/${HALYX_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${HALYX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${HALYX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon theme's sizes, made from icons/icon.png when the program is built
# (halyx_scaled_icon: CMakeLists.txt).
set(HALYX_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_files "")
foreach(size ${HALYX_ICON_SIZES})
  halyx_scaled_icon(${size} icon)
  list(APPEND icon_files ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${HALYX_APP_ID}.png)
endforeach()
add_custom_target(halyx_icons ALL DEPENDS ${icon_files})
add_dependencies(halyx_icons halyx_tray_icon_pngs)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME ${HALYX_APP_ID}.png)

# ---- the .deb -----------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halyx-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halyx")

# The package's documentation as Debian wants it: the copyright file
# (machine-readable) and the changelog, compressed without a name or a time
# of its own so that each build makes the same bytes.
set(HALYX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
execute_process(COMMAND date -u -R -d "${HALYX_RELEASE_DATE}" OUTPUT_VARIABLE HALYX_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(halyx_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${HALYX_DOC_DIR})
set(CPACK_PACKAGE_CONTACT "${HALYX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop notifications from the Halyx workspace")
# The synopsis is the summary; this is the long description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Halyx shows the Halyx workspace in its own window and turns the workspace's
notifications into desktop notifications, also while its window is closed:
grouped, held back while muted or inside quiet hours, and never shown twice.
A tray icon shows the connection state and an unread dot.

The tray icon needs a StatusNotifierItem host: KDE Plasma, the Xfce panel's
status tray, or GNOME Shell with the AppIndicator extension. Without one the
application runs without a visible tray icon.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links, found by dpkg-shlibdeps; and what it needs
# that no library links: GIO's TLS and proxy modules, and the web processes'
# sandbox.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking, bubblewrap, xdg-dbus-proxy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "notification-daemon")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
if(HALYX_DEPLOYED_ORIGIN)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${HALYX_DEPLOYED_ORIGIN}/")
endif()
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Install under /usr with DESTDIR staging, so the desktop entry names the
# program's real path, not the staging folder's.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(HALYX_PACKAGE_DEV_CA_FILE "${HALYX_DEV_CA_FILE}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/cpack_options.cmake.in ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
include(CPack)
