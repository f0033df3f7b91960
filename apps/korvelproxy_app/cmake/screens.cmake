# The screens (gtkmm), the app's root, theme, fonts and logo.

pkg_check_modules(KORVEL_GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)
pkg_check_modules(KORVEL_FONTS REQUIRED IMPORTED_TARGET fontconfig pangoft2)

# Decisions without widgets: tested as plain functions.
target_sources(korvel_app_core PRIVATE ${KORVEL_APP_DIR}/src/screens/screen_logic.cc)

target_sources(korvelproxy_app PRIVATE
  ${KORVEL_APP_DIR}/src/app.cc
  ${KORVEL_APP_DIR}/src/screens/widgets.cc
  ${KORVEL_APP_DIR}/src/screens/header.cc
  ${KORVEL_APP_DIR}/src/screens/dialogs.cc
  ${KORVEL_APP_DIR}/src/screens/home_screen.cc
  ${KORVEL_APP_DIR}/src/screens/views/simple_views.cc
  ${KORVEL_APP_DIR}/src/screens/views/terms_view.cc
  ${KORVEL_APP_DIR}/src/screens/views/activation_view.cc
  ${KORVEL_APP_DIR}/src/screens/views/ready_view.cc)
target_link_libraries(korvelproxy_app PRIVATE PkgConfig::KORVEL_GTKMM PkgConfig::KORVEL_FONTS)

korvel_add_test(app_screen_logic_test
  SOURCES ${KORVEL_APP_DIR}/src/screens/screen_logic_test.cc
  LIBS korvel_app_core)

# The logo is drawn as SVG and rendered at build time.
find_program(KORVEL_RSVG_CONVERT rsvg-convert REQUIRED)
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
add_dependencies(korvelproxy_app korvel_app_logo)
