# The tray's connection state: its indicator module, its two icons and its
# in-process test.

target_sources(korvelproxy PRIVATE ${KORVEL_APP_DIR}/shell/tray.cc)

# Drawn as SVG, rendered beside korvelproxy.png in the bundle and in the
# shell tests' bundle.
find_program(KORVEL_RSVG_CONVERT rsvg-convert REQUIRED)
set(KORVEL_TRAY_ICON_OUTPUTS)
foreach(variant connected disconnected)
  set(svg ${KORVEL_APP_DIR}/shell/data/korvelproxy-${variant}.svg)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/tray_icons/korvelproxy-${variant}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/tray_icons
            ${KORVEL_BUNDLE_DIR}/data ${KORVEL_SHELL_TEST_BUNDLE}/data
    COMMAND ${KORVEL_RSVG_CONVERT} --width=64 --height=64 -o ${png} ${svg}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${png} ${KORVEL_BUNDLE_DIR}/data/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${png} ${KORVEL_SHELL_TEST_BUNDLE}/data/
    DEPENDS ${svg}
    VERBATIM)
  list(APPEND KORVEL_TRAY_ICON_OUTPUTS ${png})
  install(FILES ${png} DESTINATION ${KORVEL_INSTALL_APP_DIR}/data)
endforeach()
add_custom_target(korvel_tray_icons ALL DEPENDS ${KORVEL_TRAY_ICON_OUTPUTS})
add_dependencies(korvelproxy korvel_tray_icons)

korvel_add_test(shell_tray_test NO_CTEST
  SOURCES ${KORVEL_APP_DIR}/shell/tests/tray_test.cc ${KORVEL_APP_DIR}/shell/tray.cc
  LIBS PkgConfig::KORVEL_GTK)
target_include_directories(shell_tray_test PRIVATE ${KORVEL_APP_DIR})
add_test(NAME shell_tray_test_session
  COMMAND ${KORVEL_APP_DIR}/shell/tests/run_in_desktop_session.sh $<TARGET_FILE:shell_tray_test>)
set_tests_properties(shell_tray_test_session PROPERTIES TIMEOUT 60)
