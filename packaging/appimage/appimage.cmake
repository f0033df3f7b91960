# The application image KorvelProxy-<version>-<arch>.AppImage in the build
# folder: the bundle packed as a SquashFS behind our runtime. Part of the
# default build; repacked only when something in the bundle changed.
#
# Included after the modules: it packs what they put into the bundle.

if(NOT KORVEL_WITH_APP OR NOT TARGET korvelproxy)
  return()
endif()
find_program(KORVEL_MKSQUASHFS mksquashfs)
if(NOT KORVEL_MKSQUASHFS)
  message(WARNING "mksquashfs is missing (squashfs-tools, scripts/install-deps): no application image is built")
  return()
endif()

set(KORVEL_APPIMAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KORVEL_APPIMAGE ${CMAKE_BINARY_DIR}/KorvelProxy-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}.AppImage)

add_executable(korvel-appimage-runtime ${KORVEL_APPIMAGE_DIR}/runtime.c)
set_target_properties(korvel-appimage-runtime PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
target_compile_options(korvel-appimage-runtime PRIVATE -Wall -Wextra -Wpedantic)
if(KORVEL_WERROR)
  target_compile_options(korvel-appimage-runtime PRIVATE -Werror)
endif()

# Packed on every build: the bundle's data comes from targets without outputs.
add_custom_target(korvel_appimage ALL
  COMMAND ${KORVEL_APPIMAGE_DIR}/build-appimage.sh ${KORVEL_BUNDLE_DIR} $<TARGET_FILE:korvel-appimage-runtime>
          ${KORVEL_PACKAGING_DIR}/${KORVEL_APP_ID}.desktop ${KORVEL_APPIMAGE}
  BYPRODUCTS ${KORVEL_APPIMAGE}
  COMMENT "Application image ${KORVEL_APPIMAGE}"
  VERBATIM)
add_dependencies(korvel_appimage korvel-appimage-runtime korvelproxy korvelproxy_app korvel-client korvel-agent)
foreach(data korvel_app_assets korvel_app_logo korvel_app_fonts korvel_app_flags korvel_tray_icons
        korvel_app_catalogues)
  if(TARGET ${data})
    add_dependencies(korvel_appimage ${data})
  endif()
endforeach()

# Tests: the runtime on small images of its own, the built image's contents,
# and the update from one image to a newer one in the real window.
set(KORVEL_APPIMAGE_TESTS ${CMAKE_SOURCE_DIR}/tests/appimage)
add_test(NAME appimage_runtime_test
  COMMAND ${KORVEL_APPIMAGE_TESTS}/runtime_test.sh $<TARGET_FILE:korvel-appimage-runtime>
          ${KORVEL_APPIMAGE_DIR}/build-appimage.sh)
set_tests_properties(appimage_runtime_test PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
add_test(NAME appimage_contents_test
  COMMAND ${KORVEL_APPIMAGE_TESTS}/contents_test.sh ${KORVEL_APPIMAGE} ${PROJECT_VERSION})
set_tests_properties(appimage_contents_test PROPERTIES TIMEOUT 120 REQUIRED_FILES ${KORVEL_APPIMAGE})

# The update road needs a second image, newer by one in the last number,
# built from the same sources in a build folder of its own.
if(NOT KORVELPROXY_DEVELOPMENT_RELAY OR NOT TARGET korvel-devrelay)
  return()
endif()
string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\.([0-9]+)$" "\\1" KORVEL_NEXT_PREFIX ${PROJECT_VERSION})
string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\.([0-9]+)$" "\\2" KORVEL_NEXT_PATCH ${PROJECT_VERSION})
math(EXPR KORVEL_NEXT_PATCH "${KORVEL_NEXT_PATCH} + 1")
set(KORVEL_NEXT_VERSION ${KORVEL_NEXT_PREFIX}.${KORVEL_NEXT_PATCH})
set(KORVEL_NEXT_BUILD ${CMAKE_BINARY_DIR}-appimage-next)
add_test(NAME appimage_next_build
  COMMAND ${KORVEL_APPIMAGE_TESTS}/build_next_image.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${KORVEL_NEXT_BUILD}
          ${KORVEL_NEXT_VERSION})
set_tests_properties(appimage_next_build PROPERTIES TIMEOUT 900 FIXTURES_SETUP korvel_next_image
  REQUIRED_FILES ${KORVEL_APPIMAGE})
add_test(NAME appimage_update_gui_test
  COMMAND ${CMAKE_SOURCE_DIR}/apps/korvelproxy_app/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/appimage-update
    ${CMAKE_SOURCE_DIR}/apps/korvelproxy_app/tests/gui/appimage_update_cases.py)
set_tests_properties(appimage_update_gui_test PROPERTIES
  TIMEOUT 300
  FIXTURES_REQUIRED korvel_next_image
  SKIP_REGULAR_EXPRESSION "SKIP: appimage_update"
  REQUIRED_FILES "${KORVEL_APPIMAGE};$<TARGET_FILE:korvel-devrelay>"
  ENVIRONMENT "KORVEL_GUI_APPIMAGE=${KORVEL_APPIMAGE};KORVEL_GUI_NEXT_APPIMAGE=${KORVEL_NEXT_BUILD}/KorvelProxy-${KORVEL_NEXT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}.AppImage;KORVEL_GUI_NEXT_VERSION=${KORVEL_NEXT_VERSION}")
