# Tunnel process runtime and desktop proxy settings.

target_sources(korvel_app_core PRIVATE
  ${KORVEL_APP_DIR}/src/services/linux_system_proxy.cc
  ${KORVEL_APP_DIR}/src/services/tunnel_runtime.cc)

# Desktop proxy settings against real gsettings/dconf and kwriteconfig5 in a
# private D-Bus session; the binary skips itself outside that session.
korvel_add_test(app_system_proxy_test NO_CTEST
  SOURCES ${KORVEL_APP_DIR}/src/services/linux_system_proxy_test.cc
  LIBS korvel_app_core)
add_test(NAME app_system_proxy_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/run_in_desktop_session.sh $<TARGET_FILE:app_system_proxy_test>)
set_tests_properties(app_system_proxy_session_test PROPERTIES TIMEOUT 180)

# Stands in for korvel-client and korvel-agent, misbehaving on request.
add_executable(korvel_fake_tunnel_program ${KORVEL_APP_DIR}/tests/runtime/fake_tunnel_program.cc)
korvel_target_options(korvel_fake_tunnel_program)

korvel_add_test(app_tunnel_runtime_test
  SOURCES ${KORVEL_APP_DIR}/src/services/tunnel_runtime_test.cc
  LIBS korvel_app_testing)
target_compile_definitions(app_tunnel_runtime_test PRIVATE
  KORVEL_FAKE_PROGRAM="$<TARGET_FILE:korvel_fake_tunnel_program>")
add_dependencies(app_tunnel_runtime_test korvel_fake_tunnel_program)

# A process killed while connected; the next start repairs the desktop
# settings. Real gsettings and kwriteconfig5 in a private D-Bus session.
add_executable(korvel_runtime_holder ${KORVEL_APP_DIR}/tests/runtime/runtime_holder.cc)
korvel_target_options(korvel_runtime_holder)
target_link_libraries(korvel_runtime_holder PRIVATE korvel_app_core)
korvel_add_test(app_runtime_crash_test NO_CTEST
  SOURCES ${KORVEL_APP_DIR}/src/services/tunnel_runtime_session_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_runtime_crash_test PRIVATE
  KORVEL_FAKE_PROGRAM="$<TARGET_FILE:korvel_fake_tunnel_program>"
  KORVEL_RUNTIME_HOLDER="$<TARGET_FILE:korvel_runtime_holder>")
add_dependencies(app_runtime_crash_test korvel_fake_tunnel_program korvel_runtime_holder)
add_test(NAME app_runtime_crash_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/run_in_desktop_session.sh $<TARGET_FILE:app_runtime_crash_test>)
set_tests_properties(app_runtime_crash_session_test PROPERTIES TIMEOUT 180)

# The real tunnel programs against the development relay, when this build
# makes them.
if(TARGET korvel-client AND TARGET korvel-agent AND TARGET korvel-devrelay)
  korvel_add_test(app_tunnel_runtime_e2e_test
    SOURCES ${KORVEL_APP_DIR}/src/services/tunnel_runtime_e2e_test.cc
    LIBS korvel_app_core
    TIMEOUT 120)
  target_compile_definitions(app_tunnel_runtime_e2e_test PRIVATE KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}")
  add_dependencies(app_tunnel_runtime_e2e_test korvel-client korvel-agent korvel-devrelay)
endif()

# A release build names every build setting or stops configuring.
add_test(NAME app_release_settings_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/release_settings_test.sh ${CMAKE_COMMAND} ${CMAKE_SOURCE_DIR})
set_tests_properties(app_release_settings_test PROPERTIES TIMEOUT 120)

# The app's error kinds as read from GLib's errors.
target_sources(app_support_test PRIVATE ${KORVEL_APP_DIR}/src/support/app_error_test.cc)
