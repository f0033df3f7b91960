# The desktop shell: the korvelproxy program at the top of the bundle, beside
# lib/ (the app library) and data/ (its icon and the tray's icons).

pkg_check_modules(KORVEL_X11 REQUIRED IMPORTED_TARGET x11)

add_executable(korvelproxy shell/main.cc shell/my_application.cc shell/tray.cc)
korvel_target_options(korvelproxy)
target_link_libraries(korvelproxy PRIVATE korvel_embedder korvel_remote_cli ${CMAKE_DL_LIBS})
set_target_properties(korvelproxy PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVEL_BUNDLE_DIR})
add_custom_command(TARGET korvelproxy POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BUNDLE_DIR}/data
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_APP_DIR}/shell/data/korvelproxy.png
          ${KORVEL_BUNDLE_DIR}/data/korvelproxy.png
  VERBATIM)
install(TARGETS korvelproxy RUNTIME DESTINATION ${KORVEL_INSTALL_APP_DIR})
install(FILES ${KORVEL_APP_DIR}/shell/data/korvelproxy.png DESTINATION ${KORVEL_INSTALL_APP_DIR}/data)

# Tests: the real shell program runs from a bundle of its own whose lib/ holds
# a stand-in app library, so the shell finds it exactly as it finds the real one.
set(KORVEL_SHELL_TEST_BUNDLE ${CMAKE_CURRENT_BINARY_DIR}/shell_test_bundle)

# The tray's two icons, drawn as SVG, rendered beside korvelproxy.png in the
# bundle and in the shell tests' bundle.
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

add_library(korvel_shell_test_app MODULE shell/tests/shell_test_app.cc)
korvel_target_options(korvel_shell_test_app)
target_link_libraries(korvel_shell_test_app PRIVATE korvel_embedder_core)
set_target_properties(korvel_shell_test_app PROPERTIES
  PREFIX lib OUTPUT_NAME korvelproxy_app
  LIBRARY_OUTPUT_DIRECTORY ${KORVEL_SHELL_TEST_BUNDLE}/lib)
add_custom_target(korvel_shell_test_bundle
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_SHELL_TEST_BUNDLE}/data
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:korvelproxy> ${KORVEL_SHELL_TEST_BUNDLE}/korvelproxy
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_APP_DIR}/shell/data/korvelproxy.png
          ${KORVEL_SHELL_TEST_BUNDLE}/data/korvelproxy.png
  DEPENDS korvelproxy korvel_shell_test_app
  VERBATIM)

korvel_add_test(shell_test NO_CTEST
  SOURCES shell/tests/shell_test.cc
  LIBS PkgConfig::KORVEL_GLIB PkgConfig::KORVEL_X11 PkgConfig::KORVEL_GTK)
target_compile_definitions(shell_test PRIVATE KORVEL_SHELL_TEST_BUNDLE="${KORVEL_SHELL_TEST_BUNDLE}")
add_dependencies(shell_test korvel_shell_test_bundle)

korvel_add_test(shell_url_launcher_test NO_CTEST
  SOURCES shell/tests/url_launcher_plugin_test.cc
  LIBS korvel_embedder)

# The tray's connection state, in process.
korvel_add_test(shell_tray_test NO_CTEST
  SOURCES shell/tests/tray_test.cc shell/tray.cc
  LIBS PkgConfig::KORVEL_GTK)
target_include_directories(shell_tray_test PRIVATE ${KORVEL_APP_DIR})
target_compile_definitions(shell_tray_test PRIVATE GETTEXT_PACKAGE="${KORVEL_TEXT_DOMAIN}")

# The binaries skip themselves outside the private desktop session.
foreach(t shell_test shell_url_launcher_test)
  add_test(NAME ${t}_session
    COMMAND ${KORVEL_APP_DIR}/shell/tests/run_in_desktop_session.sh $<TARGET_FILE:${t}>)
  set_tests_properties(${t}_session PROPERTIES TIMEOUT 180)
endforeach()
add_test(NAME shell_tray_test_session
  COMMAND ${KORVEL_APP_DIR}/shell/tests/run_in_desktop_session.sh $<TARGET_FILE:shell_tray_test>)
set_tests_properties(shell_tray_test_session PROPERTIES TIMEOUT 60)
