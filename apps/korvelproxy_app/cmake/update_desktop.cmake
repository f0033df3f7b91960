# Self-update, desktop entries, connection notices and country flags.

target_sources(korvel_app_core PRIVATE
  ${KORVEL_APP_DIR}/src/services/app_update_service.cc
  ${KORVEL_APP_DIR}/src/services/linux_desktop.cc
  ${KORVEL_APP_DIR}/src/services/connection_notifier.cc
  ${KORVEL_APP_DIR}/src/services/country_flags.cc)

# Country flags from the famfamfam-flag-png package, one <cc>.png per
# two-letter code.
set(KORVEL_FLAGS_SOURCE_DIR "/usr/share/flags/countries/16x11" CACHE PATH
    "folder of <cc>.png country flags (Debian package famfamfam-flag-png)")
file(GLOB KORVEL_FLAG_CANDIDATES ${KORVEL_FLAGS_SOURCE_DIR}/*.png)
set(KORVEL_FLAG_FILES "")
set(KORVEL_FLAG_OUTPUTS "")
foreach(flag ${KORVEL_FLAG_CANDIDATES})
  get_filename_component(name ${flag} NAME)
  if(name MATCHES "^[a-z][a-z]\\.png$")
    list(APPEND KORVEL_FLAG_FILES ${flag})
    list(APPEND KORVEL_FLAG_OUTPUTS ${KORVEL_BUNDLE_DIR}/data/assets/flags/${name})
  endif()
endforeach()
if(NOT KORVEL_FLAG_FILES)
  message(FATAL_ERROR "No country flags in ${KORVEL_FLAGS_SOURCE_DIR}: install famfamfam-flag-png (scripts/install-deps)")
endif()
add_custom_command(
  OUTPUT ${KORVEL_FLAG_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BUNDLE_DIR}/data/assets/flags
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_FLAG_FILES} ${KORVEL_BUNDLE_DIR}/data/assets/flags/
  DEPENDS ${KORVEL_FLAG_FILES}
  VERBATIM)
add_custom_target(korvel_app_flags ALL DEPENDS ${KORVEL_FLAG_OUTPUTS})
install(FILES ${KORVEL_FLAG_FILES} DESTINATION ${KORVEL_INSTALL_APP_DIR}/data/assets/flags)

korvel_add_test(app_update_test
  SOURCES ${KORVEL_APP_DIR}/src/services/app_update_service_test.cc
  LIBS korvel_app_testing
  TIMEOUT 120)

korvel_add_test(app_desktop_test
  SOURCES ${KORVEL_APP_DIR}/src/services/linux_desktop_test.cc
          ${KORVEL_APP_DIR}/src/services/connection_notifier_test.cc
  LIBS korvel_app_core
  TIMEOUT 60)
# The flags test looks at what the build copied into the bundle.
target_compile_definitions(app_desktop_test PRIVATE KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}")
add_dependencies(app_desktop_test korvel_app_flags)
