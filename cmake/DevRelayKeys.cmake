# The default build points at the development relay on this machine. Its CA
# and update-signing key are made once per build directory here, so the app
# can trust the relay and verify its update offers out of the box; the relay
# is started with this directory as its state directory and reuses them.
set(KORVEL_DEVRELAY_STATE_DIR ${CMAKE_BINARY_DIR}/devrelay-state)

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

if(NOT KORVELPROXY_CA_FILE OR NOT KORVELPROXY_UPDATE_PUBLIC_KEY)
  korvel_make_dev_keys()
  if(NOT KORVELPROXY_CA_FILE)
    set(KORVELPROXY_CA_FILE ${KORVEL_DEVRELAY_STATE_DIR}/ca.pem)
  endif()
  if(NOT KORVELPROXY_UPDATE_PUBLIC_KEY)
    set(KORVELPROXY_UPDATE_PUBLIC_KEY ${KORVEL_DEV_UPDATE_PUBLIC_KEY})
  endif()
  message(STATUS "Default build: development relay keys in ${KORVEL_DEVRELAY_STATE_DIR}")
endif()

# The bundle carries the relay CA beside the programs.
file(MAKE_DIRECTORY ${KORVEL_BUNDLE_DIR})
configure_file(${KORVELPROXY_CA_FILE} ${KORVEL_BUNDLE_DIR}/ca.pem COPYONLY)
