# Tests of the app with the real tunnel programs and the development relay.
# Those are targets of modules configured before the app; korvel_e2e_origin
# comes from tests/e2e, configured after it.

if(NOT (TARGET korvel-client AND TARGET korvel-agent AND TARGET korvel-devrelay))
  return()
endif()

korvel_add_test(app_tunnel_runtime_e2e_test
  SOURCES src/services/tunnel_runtime_e2e_test.cc
  LIBS korvel_app_core
  TIMEOUT 120)
target_compile_definitions(app_tunnel_runtime_e2e_test PRIVATE KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}")
add_dependencies(app_tunnel_runtime_e2e_test korvel-client korvel-agent korvel-devrelay)

# Only a development build talks to the development relay.
if(NOT KORVELPROXY_DEVELOPMENT_RELAY)
  return()
endif()

# The controller with every real piece: gsettings on dconf too. Run only
# through its wrapper (private network, process and D-Bus namespaces); the
# binary skips itself anywhere else.
korvel_add_test(app_controller_e2e_test NO_CTEST
  SOURCES src/controllers/app_controller_e2e_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_controller_e2e_test PRIVATE
  KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}"
  KORVEL_DEVRELAY_STATE_DIR="${KORVEL_DEVRELAY_STATE_DIR}"
  KORVEL_E2E_ORIGIN="$<TARGET_FILE:korvel_e2e_origin>")
add_dependencies(app_controller_e2e_test korvel-client korvel-agent korvel-devrelay korvel_e2e_origin
  korvel_app_assets)
add_test(NAME app_controller_e2e
  COMMAND ${KORVEL_APP_DIR}/tests/controller/run_controller_e2e.sh $<TARGET_FILE:app_controller_e2e_test>)
set_tests_properties(app_controller_e2e PROPERTIES TIMEOUT 240)

# GUI tests: the real shell and app library under Xvfb, driven over AT-SPI
# against the development relay in a private network namespace. Screenshots
# of every case go to gui-screenshots/ in the build directory. Reported as
# not run, rather than failing somewhere inside, when the bundle is not built
# (the flags are a target of their own).
set(KORVEL_BUNDLE_PROGRAMS
  "$<TARGET_FILE:korvelproxy>;$<TARGET_FILE:korvelproxy_app>;$<TARGET_FILE:korvel-devrelay>;$<TARGET_FILE:korvel-client>;$<TARGET_FILE:korvel-agent>")
add_test(NAME app_gui_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots)
set_tests_properties(app_gui_test PROPERTIES
  TIMEOUT 300
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS};${KORVEL_BUNDLE_DIR}/data/assets/flags/fr.png")

# The sharing limits: a group of its own, with its own screenshots.
add_test(NAME app_gui_sharing_limits_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/sharing-limits sharing_limits)
set_tests_properties(app_gui_sharing_limits_test PROPERTIES
  TIMEOUT 240
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")

# Quiet sharing and the usage chart: a group of its own.
add_test(NAME app_gui_quiet_sharing_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/quiet-sharing quiet_sharing)
set_tests_properties(app_gui_quiet_sharing_test PROPERTIES
  TIMEOUT 240
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")

# The hosts reached directly while connected: a group of its own.
add_test(NAME app_gui_direct_hosts_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/direct-hosts direct_hosts)
set_tests_properties(app_gui_direct_hosts_test PROPERTIES
  TIMEOUT 180
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")

# Preferences at its tallest on a 1024x768 screen (English and German) and on
# a tall one: a group of its own.
add_test(NAME app_gui_preferences_fit_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/preferences-fit preferences_fit)
set_tests_properties(app_gui_preferences_fit_test PROPERTIES
  TIMEOUT 240
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS};${KORVEL_BUNDLE_DIR}/data/locale/de/LC_MESSAGES/${KORVEL_TEXT_DOMAIN}.mo")

# A connection that heals by itself: "Reconnecting…", then connected again.
add_test(NAME app_gui_reconnect_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/reconnect reconnect)
set_tests_properties(app_gui_reconnect_test PROPERTIES
  TIMEOUT 180
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")

# The hidden window's wake-ups, measured from outside: a group of its own.
add_test(NAME app_gui_idle_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/idle idle)
set_tests_properties(app_gui_idle_test PROPERTIES
  TIMEOUT 180
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")

# The window translated: the pseudo-locale finds texts that skip the
# catalogue, the German run gives screenshots of the longer texts.
add_test(NAME app_gui_locale_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/locale pseudo_locale german)
set_tests_properties(app_gui_locale_test PROPERTIES
  TIMEOUT 300
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS};${KORVEL_PSEUDO_MO};${KORVEL_BUNDLE_DIR}/data/locale/de/LC_MESSAGES/${KORVEL_TEXT_DOMAIN}.mo")

# scripts/demo's walk-through (the README's main job without a display): the
# same script the demo runs, so a change that breaks the demo fails here.
add_test(NAME demo_walkthrough_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/demo-test-screenshots
    ${CMAKE_SOURCE_DIR}/scripts/demo_app.py)
set_tests_properties(demo_walkthrough_test PROPERTIES
  TIMEOUT 180
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS};${KORVEL_BUNDLE_DIR}/data/assets/flags/nl.png")

# Control from outside the window: the command line and the desktop actions
# through the real gapplication, --run through the tunnel, D-Bus activation;
# and the Xfce panel as the real tray host.
add_test(NAME app_gui_remote_test
  COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
    ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots/remote remote tray_host)
set_tests_properties(app_gui_remote_test PROPERTIES
  TIMEOUT 300
  REQUIRED_FILES "${KORVEL_BUNDLE_PROGRAMS}")
