# Tests of the embedding layer and the app library.

korvel_add_test(app_support_test
  SOURCES src/support/task_test.cc src/support/json_decode_test.cc src/support/app_error_test.cc
          src/support/ascii_text_test.cc src/support/utf8_lines_test.cc src/support/async_signal_test.cc
          src/support/owned_child_test.cc
  LIBS korvel_app_core)

add_library(korvel_test_app_entry MODULE tests/test_app_entry.cc)
korvel_target_options(korvel_test_app_entry)
target_link_libraries(korvel_test_app_entry PRIVATE korvel_embedder_core)
korvel_add_test(app_embedder_test
  SOURCES embedder/messenger_test.cc embedder/engine_test.cc
  LIBS korvel_embedder korvel_app_core)
target_compile_definitions(app_embedder_test PRIVATE
  KORVEL_TEST_APP_ENTRY="$<TARGET_FILE:korvel_test_app_entry>"
  KORVEL_APP_LIBRARY="$<TARGET_FILE:korvelproxy_app>")
add_dependencies(app_embedder_test korvel_test_app_entry korvelproxy_app)

add_library(korvel_app_testing STATIC tests/test_certs.cc tests/test_http_server.cc)
korvel_target_options(korvel_app_testing)
target_link_libraries(korvel_app_testing PUBLIC korvel_app_core OpenSSL::SSL OpenSSL::Crypto GTest::gtest)

korvel_add_test(app_http_fetch_test
  SOURCES src/support/http_fetch_test.cc
  LIBS korvel_app_testing)

korvel_add_test(app_exit_api_test
  SOURCES src/services/exit_api_test.cc src/models/exit_node_test.cc
  LIBS korvel_app_testing)

korvel_add_test(app_local_state_test
  SOURCES src/services/credential_store_test.cc src/services/app_preferences_test.cc
          src/services/sharing_budget_test.cc
          src/services/machine_id_test.cc
  LIBS korvel_app_core korvel_embedder)
# The real secret-storage plug-in with no Secret Service: no session bus.
set_tests_properties(app_local_state_test PROPERTIES
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvel-test-bus")

# The real plug-in against gnome-keyring in a private D-Bus session; the
# binary skips itself when run outside that session.
korvel_add_test(app_keyring_test NO_CTEST
  SOURCES src/services/keyring_test.cc
  LIBS korvel_app_core korvel_embedder)
add_test(NAME app_keyring_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/run_with_keyring.sh $<TARGET_FILE:app_keyring_test>)
set_tests_properties(app_keyring_session_test PROPERTIES TIMEOUT 120)

# The controller with doubles of every service: no processes, no network.
korvel_add_test(app_controller_test
  SOURCES src/controllers/app_controller_test.cc
  LIBS korvel_app_core)
# The command line's and the desktop actions' side in the app.
korvel_add_test(app_remote_test
  SOURCES src/remote/remote_test.cc
  LIBS korvel_app_core)
# The path watcher: the clocks, a stand-in logind on a private bus, and a new
# interface in a private network namespace.
korvel_add_test(app_path_watcher_test
  SOURCES src/services/path_watcher_test.cc
  LIBS korvel_app_core)
add_test(NAME app_path_watcher_namespace_test
  COMMAND ${KORVEL_APP_DIR}/tests/controller/run_in_network_namespace.sh $<TARGET_FILE:app_path_watcher_test>
          --gtest_filter=PathWatcherNetworkTest.*)
set_tests_properties(app_path_watcher_namespace_test PROPERTIES TIMEOUT 120)
korvel_add_test(app_controller_limits_test
  SOURCES src/controllers/app_controller_limits_test.cc
  LIBS korvel_app_core)
korvel_add_test(app_controller_usage_test
  SOURCES src/controllers/app_controller_usage_test.cc
  LIBS korvel_app_core)

korvel_add_test(app_screen_logic_test
  SOURCES src/screens/screen_logic_test.cc
  LIBS korvel_app_core)

# The stylesheet's palettes, read from the source tree.
korvel_add_test(app_theme_test
  SOURCES src/support/css_palette_test.cc src/screens/theme_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_theme_test PRIVATE KORVEL_THEME_CSS="${KORVEL_APP_DIR}/assets/theme.css")

# Run from a FUSE mount of its folder, as the app runs from a mounted image;
# the probe answers from layouts only a child process can have.
add_executable(korvel_appimage_probe tests/appimage_probe.cc)
korvel_target_options(korvel_appimage_probe)
target_link_libraries(korvel_appimage_probe PRIVATE korvel_app_core)
korvel_add_test(app_update_test NO_CTEST
  SOURCES src/services/app_update_service_test.cc
  LIBS korvel_app_testing)
target_compile_definitions(app_update_test PRIVATE
  KORVEL_APPIMAGE_PROBE_NAME="$<TARGET_FILE_NAME:korvel_appimage_probe>")
add_dependencies(app_update_test korvel_appimage_probe)
add_test(NAME app_update_test
  COMMAND ${KORVEL_APP_DIR}/tests/run_in_image_mount.sh $<TARGET_FILE:app_update_test>)
set_tests_properties(app_update_test PROPERTIES TIMEOUT 120)

# From a FUSE mount of its folder too: entries point at an image only when
# the app runs from its mounted image.
korvel_add_test(app_desktop_test NO_CTEST
  SOURCES src/services/linux_desktop_test.cc src/services/connection_notifier_test.cc
  LIBS korvel_app_core)
add_test(NAME app_desktop_test
  COMMAND ${KORVEL_APP_DIR}/tests/run_in_image_mount.sh $<TARGET_FILE:app_desktop_test>)
set_tests_properties(app_desktop_test PROPERTIES TIMEOUT 60)
# The flags test looks at what the build copied into the bundle.
target_compile_definitions(app_desktop_test PRIVATE KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}")
add_dependencies(app_desktop_test korvel_app_flags)

# Desktop proxy settings against real gsettings/dconf and kwriteconfig5 in a
# private D-Bus session; the binary skips itself outside that session.
# A process that enables the settings and is killed while a tool still runs.
add_executable(korvel_proxy_holder tests/proxy/proxy_holder.cc)
korvel_target_options(korvel_proxy_holder)
target_link_libraries(korvel_proxy_holder PRIVATE korvel_app_core)
korvel_add_test(app_system_proxy_test NO_CTEST
  SOURCES src/services/linux_system_proxy_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_system_proxy_test PRIVATE
  KORVEL_PROXY_HOLDER="$<TARGET_FILE:korvel_proxy_holder>")
add_dependencies(app_system_proxy_test korvel_proxy_holder)
add_test(NAME app_system_proxy_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/run_in_desktop_session.sh $<TARGET_FILE:app_system_proxy_test>)
set_tests_properties(app_system_proxy_session_test PROPERTIES TIMEOUT 360)

# The colour scheme against real gsettings on dconf and a settings portal on
# a private D-Bus session; the binary's session cases skip outside it.
korvel_add_test(app_color_scheme_test NO_CTEST
  SOURCES src/services/color_scheme_test.cc
  LIBS korvel_app_core)
add_test(NAME app_color_scheme_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/run_in_desktop_session.sh $<TARGET_FILE:app_color_scheme_test>)
set_tests_properties(app_color_scheme_session_test PROPERTIES TIMEOUT 120)

# Stands in for korvel-client and korvel-agent, misbehaving on request.
add_executable(korvel_fake_tunnel_program tests/runtime/fake_tunnel_program.cc)
korvel_target_options(korvel_fake_tunnel_program)

korvel_add_test(app_tunnel_runtime_test
  SOURCES src/services/tunnel_runtime_test.cc src/services/exit_address_test.cc
  LIBS korvel_app_testing)
target_compile_definitions(app_tunnel_runtime_test PRIVATE
  KORVEL_FAKE_PROGRAM="$<TARGET_FILE:korvel_fake_tunnel_program>")
add_dependencies(app_tunnel_runtime_test korvel_fake_tunnel_program)

# A process killed while connected; the next start repairs the desktop
# settings. Real gsettings and kwriteconfig5 in a private D-Bus session.
add_executable(korvel_runtime_holder tests/runtime/runtime_holder.cc)
korvel_target_options(korvel_runtime_holder)
target_link_libraries(korvel_runtime_holder PRIVATE korvel_app_core)
korvel_add_test(app_runtime_crash_test NO_CTEST
  SOURCES src/services/tunnel_runtime_session_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_runtime_crash_test PRIVATE
  KORVEL_FAKE_PROGRAM="$<TARGET_FILE:korvel_fake_tunnel_program>"
  KORVEL_RUNTIME_HOLDER="$<TARGET_FILE:korvel_runtime_holder>")
add_dependencies(app_runtime_crash_test korvel_fake_tunnel_program korvel_runtime_holder)
add_test(NAME app_runtime_crash_session_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/run_in_desktop_session.sh $<TARGET_FILE:app_runtime_crash_test>)
set_tests_properties(app_runtime_crash_session_test PROPERTIES TIMEOUT 180)

# A release build names every build setting or stops configuring.
add_test(NAME app_release_settings_test
  COMMAND ${KORVEL_APP_DIR}/tests/runtime/release_settings_test.sh ${CMAKE_COMMAND} ${CMAKE_SOURCE_DIR})
set_tests_properties(app_release_settings_test PROPERTIES TIMEOUT 120)

# Quiet hours on a fixed time zone (Europe/Berlin) and the scheduler's
# wall-clock timer.
korvel_add_test(app_quiet_hours_test
  SOURCES src/services/quiet_hours_test.cc
  LIBS korvel_app_core)

# The battery monitor against a stand-in UPower on a private system bus that
# the test starts (a dbus-daemon with a system bus configuration).
korvel_add_test(app_battery_monitor_test
  SOURCES src/services/battery_monitor_test.cc
  LIBS korvel_app_core)
set_tests_properties(app_battery_monitor_test PROPERTIES TIMEOUT 120)

# The per-day sharing history and its file: bounds, damage, the save rule.
korvel_add_test(app_sharing_history_test
  SOURCES src/services/sharing_history_test.cc
  LIBS korvel_app_core)

# The usage chart's figures from planted histories.
korvel_add_test(app_usage_chart_test
  SOURCES src/screens/usage_chart_figures_test.cc
  LIBS korvel_app_core)

# The Usage dialog over a planted history, pictured in a style and language
# (tests/gui/usage_dialog_shots.sh runs it under Xvfb).
add_executable(korvel_usage_dialog_shot
  tests/gui/usage_dialog_shot.cc
  src/screens/usage_chart.cc src/screens/usage_dialog.cc src/screens/widgets.cc src/screens/dialogs.cc)
korvel_target_options(korvel_usage_dialog_shot)
target_link_libraries(korvel_usage_dialog_shot PRIVATE korvel_app_core PkgConfig::KORVEL_GTKMM PkgConfig::KORVEL_FONTS)
add_dependencies(korvel_usage_dialog_shot korvel_app_catalogues)

# The Usage dialog's widgets on a private X display, in both styles.
korvel_add_test(app_usage_dialog_test NO_CTEST
  SOURCES src/screens/usage_dialog_test.cc
          src/screens/usage_chart.cc src/screens/usage_dialog.cc src/screens/widgets.cc src/screens/dialogs.cc
  LIBS korvel_app_core PkgConfig::KORVEL_GTKMM)
target_compile_definitions(app_usage_dialog_test PRIVATE KORVEL_THEME_CSS="${KORVEL_APP_DIR}/assets/theme.css")
add_test(NAME app_usage_dialog_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_under_xvfb.sh $<TARGET_FILE:app_usage_dialog_test>)
set_tests_properties(app_usage_dialog_test PROPERTIES TIMEOUT 120)

# The ready view's cards as built, on a private X display.
korvel_add_test(app_ready_view_test NO_CTEST
  SOURCES src/screens/views/ready_view_test.cc src/screens/views/ready_view.cc src/screens/views/sharing_card.cc
          src/screens/widgets.cc src/screens/dialogs.cc src/screens/usage_dialog.cc src/screens/usage_chart.cc
  LIBS korvel_app_core PkgConfig::KORVEL_GTKMM)
add_test(NAME app_ready_view_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_under_xvfb.sh $<TARGET_FILE:app_ready_view_test>)
set_tests_properties(app_ready_view_test PROPERTIES TIMEOUT 120)
