# Traffic and sharing figures in the controller.

target_sources(korvel_app_core PRIVATE
  ${KORVEL_APP_DIR}/src/controllers/app_controller_usage.cc)

korvel_add_test(app_controller_usage_test
  SOURCES ${KORVEL_APP_DIR}/src/controllers/app_controller_usage_test.cc
  LIBS korvel_app_core)

# The ready view's sharing card.
target_sources(korvelproxy_app PRIVATE ${KORVEL_APP_DIR}/src/screens/views/sharing_card.cc)
