# The app's data in the bundle (data/ beside lib/) and in the installed
# layout: assets, the relay CA, the logo, the font and the country flags.

# Assets go to data/assets in the bundle; the CA only when one is configured
# (the development relay generates its own otherwise).
add_custom_target(korvel_app_assets ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BUNDLE_DIR}/data/assets
  VERBATIM)
if(EXISTS ${KORVEL_APP_DIR}/assets)
  add_custom_command(TARGET korvel_app_assets POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${KORVEL_APP_DIR}/assets ${KORVEL_BUNDLE_DIR}/data/assets
    VERBATIM)
  install(DIRECTORY ${KORVEL_APP_DIR}/assets/ DESTINATION ${KORVEL_INSTALL_APP_DIR}/data/assets)
endif()
if(KORVELPROXY_CA_FILE)
  add_custom_command(TARGET korvel_app_assets POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy ${KORVELPROXY_CA_FILE} ${KORVEL_BUNDLE_DIR}/data/assets/ca.pem
    VERBATIM)
  install(FILES ${KORVELPROXY_CA_FILE} DESTINATION ${KORVEL_INSTALL_APP_DIR}/data/assets RENAME ca.pem)
endif()

# The logo is drawn as SVG and rendered at build time.
set(KORVEL_LOGO_PNG ${KORVEL_BUNDLE_DIR}/data/assets/logo_dark.png)
add_custom_command(OUTPUT ${KORVEL_LOGO_PNG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BUNDLE_DIR}/data/assets
  COMMAND ${KORVEL_RSVG_CONVERT} --height=96 --keep-aspect-ratio -o ${KORVEL_LOGO_PNG}
          ${KORVEL_APP_DIR}/assets/logo_dark.svg
  DEPENDS ${KORVEL_APP_DIR}/assets/logo_dark.svg
  VERBATIM)
add_custom_target(korvel_app_logo ALL DEPENDS ${KORVEL_LOGO_PNG})
add_dependencies(korvel_app_logo korvel_app_assets)
install(FILES ${KORVEL_LOGO_PNG} DESTINATION ${KORVEL_INSTALL_APP_DIR}/data/assets)
add_dependencies(korvelproxy_app korvel_app_logo)

# The app's font goes with it, so it looks the same where the font package
# is missing.
file(GLOB KORVEL_QUICKSAND_FONTS /usr/share/fonts/truetype/quicksand/Quicksand-*.ttf)
if(KORVEL_QUICKSAND_FONTS)
  add_custom_target(korvel_app_fonts ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_BUNDLE_DIR}/data/fonts
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_QUICKSAND_FONTS} ${KORVEL_BUNDLE_DIR}/data/fonts/
    VERBATIM)
  install(FILES ${KORVEL_QUICKSAND_FONTS} DESTINATION ${KORVEL_INSTALL_APP_DIR}/data/fonts)
else()
  message(WARNING "fonts-quicksand is missing: the app falls back to the desktop's font")
endif()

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
