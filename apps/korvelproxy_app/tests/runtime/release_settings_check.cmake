# Script mode: runs the build-settings check of cmake/DevRelayKeys.cmake on
# the settings given with -D, the rest at their defaults as the top-level
# CMakeLists declares them, and prints the verdict.
#   cmake -DKORVEL_SOURCE_DIR=... [-DKORVELPROXY_...=...] -P release_settings_check.cmake
include(${KORVEL_SOURCE_DIR}/cmake/DevRelayKeys.cmake)
foreach(host RELAY_HOST GEO_HOST EXIT_IP_URL WEB_HOST)
  if(NOT DEFINED KORVELPROXY_${host})
    set(KORVELPROXY_${host} "${KORVEL_DEV_${host}}")
  endif()
endforeach()
korvel_check_release_settings()
message(STATUS "development relay: ${KORVELPROXY_DEVELOPMENT_RELAY}")
