# The app controller: the state holder that drives every service.

target_sources(korvel_app_core PRIVATE
  ${KORVEL_APP_DIR}/src/support/change_notifier.cc
  ${KORVEL_APP_DIR}/src/controllers/app_controller.cc
  ${KORVEL_APP_DIR}/src/controllers/app_controller_connection.cc
  ${KORVEL_APP_DIR}/src/controllers/app_controller_sharing.cc
  ${KORVEL_APP_DIR}/src/controllers/app_controller_update.cc)

# With doubles of every service: no processes, no network.
korvel_add_test(app_controller_test
  SOURCES ${KORVEL_APP_DIR}/src/controllers/app_controller_test.cc
  LIBS korvel_app_core)
