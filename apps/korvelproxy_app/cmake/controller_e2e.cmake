# The app controller with every real piece: the development relay, the tunnel
# programs, gsettings on dconf. Run only through its wrapper (private network,
# process and D-Bus namespaces); the binary skips itself anywhere else.
if(TARGET korvel-client AND TARGET korvel-agent AND TARGET korvel-devrelay AND KORVELPROXY_DEVELOPMENT_RELAY)
  korvel_add_test(app_controller_e2e_test NO_CTEST
    SOURCES ${KORVEL_APP_DIR}/src/controllers/app_controller_e2e_test.cc
    LIBS korvel_app_core)
  target_compile_definitions(app_controller_e2e_test PRIVATE
    KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}"
    KORVEL_DEVRELAY_STATE_DIR="${KORVEL_DEVRELAY_STATE_DIR}"
    KORVEL_E2E_ORIGIN="$<TARGET_FILE:korvel_e2e_origin>")
  # korvel_e2e_origin comes from tests/e2e, configured after the app.
  add_dependencies(app_controller_e2e_test korvel-client korvel-agent korvel-devrelay korvel_e2e_origin
    korvel_app_assets)
  add_test(NAME app_controller_e2e
    COMMAND ${KORVEL_APP_DIR}/tests/controller/run_controller_e2e.sh $<TARGET_FILE:app_controller_e2e_test>)
  set_tests_properties(app_controller_e2e PROPERTIES TIMEOUT 240)
endif()
