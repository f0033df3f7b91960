# The installed layout and the Debian package.
#
# The shell, the app library, the tunnel programs and the data find each other
# beside the running program (its /proc/self/exe, symlinks resolved): lib/ and
# data/ next to korvelproxy, korvel-client and korvel-agent in the same folder.
# So the whole bundle goes into one private folder, lib/korvelproxy, and
# bin/korvelproxy is a relative symlink into it; the desktop entry, the icon
# and the metainfo go to share/ where desktops look for them. The development
# relay is never installed.
#
# Included before the modules: they install into KORVEL_INSTALL_APP_DIR.

set(KORVEL_INSTALL_APP_DIR lib/korvelproxy)
set(KORVEL_APP_ID io.korvelproxy.KorvelProxy)
set(KORVEL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The CA the tunnel programs get with -ca= sits beside them, as in bundle/.
install(FILES ${KORVEL_BUNDLE_DIR}/ca.pem DESTINATION ${KORVEL_INSTALL_APP_DIR})

# bin/korvelproxy: made here, installed as the symlink it is.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../${KORVEL_INSTALL_APP_DIR}/korvelproxy ${CMAKE_BINARY_DIR}/packaging/korvelproxy SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvelproxy DESTINATION bin)

configure_file(${KORVEL_PACKAGING_DIR}/${KORVEL_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/packaging/${KORVEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${KORVEL_PACKAGING_DIR}/${KORVEL_APP_ID}.desktop DESTINATION share/applications)
# The entry is D-Bus activatable: the bus starts the app from this file.
install(FILES ${KORVEL_PACKAGING_DIR}/${KORVEL_APP_ID}.service DESTINATION share/dbus-1/services)
# The manual page, compressed as Debian's policy wants it.
find_program(KORVEL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/korvelproxy.1.gz
  COMMAND sh -c "${KORVEL_GZIP} -9n -c '${KORVEL_PACKAGING_DIR}/korvelproxy.1' > '${CMAKE_BINARY_DIR}/packaging/korvelproxy.1.gz'"
  DEPENDS ${KORVEL_PACKAGING_DIR}/korvelproxy.1
  VERBATIM)
add_custom_target(korvel_manual_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/korvelproxy.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvelproxy.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KORVEL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/apps/korvelproxy_app/shell/data/korvelproxy.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME ${KORVEL_APP_ID}.png)

# cpack -G DEB
set(CPACK_PACKAGE_NAME korvelproxy)
set(CPACK_PACKAGE_VENDOR "KorvelProxy community")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Community proxy for Linux desktops")
set(CPACK_PACKAGE_DESCRIPTION "Browse through an exit in another country; in return this device shares its own \
connection with the community. The desktop app with its tunnel programs.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://korvelproxy.io")
set(CPACK_PACKAGE_INSTALL_DIRECTORY korvelproxy)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KorvelProxy maintainers <maintainers@korvelproxy.io>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Used at run time without being linked: TLS for the app's HTTPS (GIO's TLS
# module) and the tray (loaded with dlopen).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking, libayatana-appindicator3-1")
# The desktop proxy settings the app changes while connected.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas")
include(CPack)

# The package builds, unpacks into a throwaway root and its window shows.
if(KORVEL_WITH_APP)
  add_test(NAME package_install_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run_package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_install_test PROPERTIES
    TIMEOUT 300
    REQUIRED_FILES "$<TARGET_FILE:korvelproxy>;$<TARGET_FILE:korvelproxy_app>;$<TARGET_FILE:korvel-client>;$<TARGET_FILE:korvel-agent>")
endif()

# The manual page renders without a single groff warning.
add_test(NAME manual_page_test
  COMMAND sh -c "out=$(MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null); [ -z \"$out\" ] || { echo \"$out\"; exit 1; }"
          sh ${KORVEL_PACKAGING_DIR}/korvelproxy.1)
