# The desktop shell: the korvelproxy program at the top of the bundle, beside
# lib/ (the app library) and data/ (its icon).

pkg_check_modules(KORVEL_X11 REQUIRED IMPORTED_TARGET x11)

target_sources(korvel_embedder PRIVATE ${KORVEL_APP_DIR}/embedder/plugins/url_launcher_plugin.cc)

add_executable(korvelproxy ${KORVEL_APP_DIR}/shell/main.cc ${KORVEL_APP_DIR}/shell/my_application.cc)
korvel_target_options(korvelproxy)
target_link_libraries(korvelproxy PRIVATE korvel_embedder ${CMAKE_DL_LIBS})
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
add_library(korvel_shell_test_app MODULE ${KORVEL_APP_DIR}/shell/tests/shell_test_app.cc)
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
  SOURCES ${KORVEL_APP_DIR}/shell/tests/shell_test.cc
  LIBS PkgConfig::KORVEL_GLIB PkgConfig::KORVEL_X11 PkgConfig::KORVEL_GTK)
target_compile_definitions(shell_test PRIVATE KORVEL_SHELL_TEST_BUNDLE="${KORVEL_SHELL_TEST_BUNDLE}")
add_dependencies(shell_test korvel_shell_test_bundle)

korvel_add_test(shell_url_launcher_test NO_CTEST
  SOURCES ${KORVEL_APP_DIR}/shell/tests/url_launcher_plugin_test.cc
  LIBS korvel_embedder)

# Both binaries skip themselves outside the private desktop session.
foreach(t shell_test shell_url_launcher_test)
  add_test(NAME ${t}_session
    COMMAND ${KORVEL_APP_DIR}/shell/tests/run_in_desktop_session.sh $<TARGET_FILE:${t}>)
  set_tests_properties(${t}_session PROPERTIES TIMEOUT 180)
endforeach()
