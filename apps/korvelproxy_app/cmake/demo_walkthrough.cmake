# scripts/demo's walk-through (the README's main job without a display): the
# same script the demo runs, so a change that breaks the demo fails here.
if(KORVELPROXY_DEVELOPMENT_RELAY AND TARGET korvel-devrelay AND TARGET korvel-client AND TARGET korvel-agent)
  set(KORVEL_DEMO_TEST_SHOTS ${CMAKE_BINARY_DIR}/demo-test-screenshots)
  add_test(NAME demo_walkthrough_test
    COMMAND ${KORVEL_APP_DIR}/tests/gui/run_gui_tests.sh
      ${KORVEL_BUNDLE_DIR} ${KORVEL_DEVRELAY_STATE_DIR} ${KORVEL_DEMO_TEST_SHOTS}
      ${CMAKE_SOURCE_DIR}/scripts/demo_app.py)
  set_tests_properties(demo_walkthrough_test PROPERTIES
    TIMEOUT 180
    REQUIRED_FILES "$<TARGET_FILE:korvelproxy>;$<TARGET_FILE:korvelproxy_app>;$<TARGET_FILE:korvel-devrelay>;$<TARGET_FILE:korvel-client>;$<TARGET_FILE:korvel-agent>;${KORVEL_BUNDLE_DIR}/data/assets/flags/nl.png")
endif()
