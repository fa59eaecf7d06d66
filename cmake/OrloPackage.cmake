# The Debian package of the desktop application: `cmake --build --preset release --target
# package` makes orlo-media-server_<version>_amd64.deb in the build folder. It holds the install
# layout under /usr (the two programs, our template and, when resources/ holds it, MediaMTX in
# lib/orlo-media-server/, the launcher link in bin/, the desktop entry, the icon and the
# metainfo). Removing it removes every file it installed; the user's settings, keys, log and
# recordings live in the user's home and stay.

set(ORLO_PACKAGE_MAINTAINER "Tavrin Media Server maintainers <maintainers@tavrin.example>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlo-media-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_CONTACT ${ORLO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "control panel for a local media server for live video and recordings")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrin Media Server runs and supervises a local MediaMTX media server: a browser
extension publishes live video to it over WHIP/WebRTC, and a website watches the
stream and plays back the recordings. The panel starts and stops the server, shows
whether video arrives and how many watch, relays the server's log, keeps the
recordings within a storage limit and stays in the tray with its window closed.")
# Files are put in place under the staging folder with DESTDIR, so that what the install writes
# into files (the desktop entry's program) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORLO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tavrin.example/)
# The libraries the programs link, with their versions, as dpkg-shlibdeps finds them (the web
# engine's helper process comes with its widgets library).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links the page hands to the system open through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
