# GUI tests: the real shell and app library under Xvfb, driven over AT-SPI
# against the development relay in a private network namespace. Screenshots
# of every case go to gui-screenshots/ in the build directory.
#
# Only a development build talks to the development relay; the relay and the
# tunnel programs are targets of modules before the app (the shell's target
# may come from a part included after this one).
if(KORVELPROXY_DEVELOPMENT_RELAY AND TARGET korvel-devrelay AND TARGET korvel-client AND TARGET korvel-agent)
  add_test(NAME app_gui_test
    COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
      ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${CMAKE_BINARY_DIR}/gui-screenshots)
  set_tests_properties(app_gui_test PROPERTIES
    TIMEOUT 300
    # Reported as not run, rather than failing somewhere inside, when the
    # bundle is not built (the flags are a target of their own).
    REQUIRED_FILES "$<TARGET_FILE:korvelproxy>;$<TARGET_FILE:korvelproxy_app>;$<TARGET_FILE:korvel-devrelay>;$<TARGET_FILE:korvel-client>;$<TARGET_FILE:korvel-agent>;${KORVEL_BUNDLE_DIR}/data/assets/flags/fr.png")
endif()
