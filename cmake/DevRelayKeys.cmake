# The default build points at the development relay on this machine. Its CA
# and update-signing key are made once per build directory here, so the app
# can trust the relay and verify its update offers out of the box; the relay
# is started with this directory as its state directory and reuses them.
#
# A build that names a CA file or an update key is a release build and must
# name all of its settings: the CA file, the update key and hosts of its own,
# the geolocation service over HTTPS.
# Anything less would mix in the development CA or the update key whose
# private half sits in the build directory.
#
# This file only defines; the top-level CMakeLists calls the functions (and
# tests include it in script mode).

# The development relay's addresses, the settings' defaults.
set(KORVEL_DEV_RELAY_HOST "localhost")
set(KORVEL_DEV_GEO_HOST "http://127.0.0.1:58480")
set(KORVEL_DEV_EXIT_IP_URL "https://127.0.0.1:58481/")
set(KORVEL_DEV_WEB_HOST "https://localhost:58443")

# Sets KORVELPROXY_DEVELOPMENT_RELAY (true or false) in the caller's scope;
# stops configuration for a release build that leaves a setting out.
function(korvel_check_release_settings)
  if(NOT KORVELPROXY_CA_FILE AND NOT KORVELPROXY_UPDATE_PUBLIC_KEY)
    foreach(host RELAY_HOST GEO_HOST EXIT_IP_URL WEB_HOST)
      if(NOT "${KORVELPROXY_${host}}" STREQUAL "${KORVEL_DEV_${host}}")
        message(WARNING "KORVELPROXY_${host} is changed, but without KORVELPROXY_CA_FILE and "
                        "KORVELPROXY_UPDATE_PUBLIC_KEY this is a development build with development keys.")
        break()
      endif()
    endforeach()
    set(KORVELPROXY_DEVELOPMENT_RELAY true PARENT_SCOPE)
    return()
  endif()
  set(missing)
  foreach(setting CA_FILE UPDATE_PUBLIC_KEY)
    if(NOT KORVELPROXY_${setting})
      list(APPEND missing KORVELPROXY_${setting})
    endif()
  endforeach()
  if(KORVELPROXY_CA_FILE AND NOT EXISTS "${KORVELPROXY_CA_FILE}")
    list(APPEND missing "KORVELPROXY_CA_FILE (${KORVELPROXY_CA_FILE} does not exist)")
  endif()
  foreach(host RELAY_HOST GEO_HOST EXIT_IP_URL WEB_HOST)
    if("${KORVELPROXY_${host}}" STREQUAL "" OR "${KORVELPROXY_${host}}" STREQUAL "${KORVEL_DEV_${host}}")
      list(APPEND missing "KORVELPROXY_${host} (still the development relay's)")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "A release build (one that sets KORVELPROXY_CA_FILE or KORVELPROXY_UPDATE_PUBLIC_KEY) "
                        "must set all of its build settings. Missing: ${missing}.")
  endif()
  # The network report rests on the lookup's answer, and the lookup names the
  # computer's address: in clear, anyone on the path could read or change it.
  if(NOT KORVELPROXY_GEO_HOST MATCHES "^https://[^/]")
    message(FATAL_ERROR "A release build must look up the network over HTTPS: "
                        "KORVELPROXY_GEO_HOST (${KORVELPROXY_GEO_HOST}) must start with https://.")
  endif()
  set(KORVELPROXY_DEVELOPMENT_RELAY false PARENT_SCOPE)
endfunction()

function(korvel_make_dev_keys)
  set(dir ${KORVEL_DEVRELAY_STATE_DIR})
  find_program(KORVEL_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${dir})
  file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(NOT EXISTS ${dir}/ca.pem OR NOT EXISTS ${dir}/ca-key.pem)
    execute_process(
      COMMAND ${KORVEL_OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${dir}/ca-key.pem
      RESULT_VARIABLE rc1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND ${KORVEL_OPENSSL} req -x509 -new -key ${dir}/ca-key.pem -sha256 -days 3650
              -subj "/CN=KorvelProxy Development Relay CA"
              -addext "basicConstraints=critical,CA:TRUE,pathlen:0"
              -addext "keyUsage=critical,keyCertSign,cRLSign"
              -addext "subjectKeyIdentifier=hash"
              -out ${dir}/ca.pem
      RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_QUIET)
    if(rc1 OR rc2)
      message(FATAL_ERROR "could not make the development relay CA in ${dir}")
    endif()
    file(CHMOD ${dir}/ca-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS ${dir}/update-signing-key.pem)
    execute_process(
      COMMAND ${KORVEL_OPENSSL} genpkey -algorithm ED25519 -out ${dir}/update-signing-key.pem
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc)
      message(FATAL_ERROR "could not make the development update-signing key in ${dir}")
    endif()
    file(CHMOD ${dir}/update-signing-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  # The raw 32-byte public key is the tail of its DER form.
  execute_process(
    COMMAND ${KORVEL_OPENSSL} pkey -in ${dir}/update-signing-key.pem -pubout -outform DER
    COMMAND tail -c 32
    COMMAND ${KORVEL_OPENSSL} base64 -A
    OUTPUT_VARIABLE pub RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc OR NOT pub)
    message(FATAL_ERROR "could not read the development update-signing public key")
  endif()
  set(KORVEL_DEV_UPDATE_PUBLIC_KEY ${pub} PARENT_SCOPE)
endfunction()

# Fills in the development CA and update key in a development build and
# puts the CA into the bundle beside the programs.
macro(korvel_use_build_keys)
  set(KORVEL_DEVRELAY_STATE_DIR ${CMAKE_BINARY_DIR}/devrelay-state)
  if(KORVELPROXY_DEVELOPMENT_RELAY)
    korvel_make_dev_keys()
    set(KORVELPROXY_CA_FILE ${KORVEL_DEVRELAY_STATE_DIR}/ca.pem)
    set(KORVELPROXY_UPDATE_PUBLIC_KEY ${KORVEL_DEV_UPDATE_PUBLIC_KEY})
    message(STATUS "Development build: development relay keys in ${KORVEL_DEVRELAY_STATE_DIR}")
  endif()
  file(MAKE_DIRECTORY ${KORVEL_BUNDLE_DIR})
  configure_file(${KORVELPROXY_CA_FILE} ${KORVEL_BUNDLE_DIR}/ca.pem COPYONLY)
endmacro()
