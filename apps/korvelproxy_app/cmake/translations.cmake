# Translations. The template (build/po/korvelproxy.pot) holds every text the
# app library and the shell mark for translation; each po/<lang>.po is
# compiled into the bundle's data/locale and installed into share/locale,
# where the program finds it (embedder/i18n.h). A pseudo-translated
# catalogue, en_XA, wraps every text in ⟦…⟧ for the GUI tests; it lives in
# the bundle only and is never installed.

find_program(KORVEL_XGETTEXT xgettext REQUIRED)
find_program(KORVEL_MSGFMT msgfmt REQUIRED)
find_program(KORVEL_MSGCMP msgcmp REQUIRED)

set(KORVEL_POT ${CMAKE_BINARY_DIR}/po/${KORVEL_TEXT_DOMAIN}.pot)
set(KORVEL_LOCALE_DIR ${KORVEL_BUNDLE_DIR}/data/locale)
set(KORVEL_PSEUDO_LOCALE en_XA)

file(GLOB_RECURSE KORVEL_I18N_SOURCES RELATIVE ${KORVEL_APP_DIR} CONFIGURE_DEPENDS
     ${KORVEL_APP_DIR}/src/*.cc ${KORVEL_APP_DIR}/src/*.h
     ${KORVEL_APP_DIR}/shell/*.cc ${KORVEL_APP_DIR}/shell/*.h
     ${KORVEL_APP_DIR}/embedder/*.cc ${KORVEL_APP_DIR}/embedder/*.h)
list(FILTER KORVEL_I18N_SOURCES EXCLUDE REGEX "(_test\\.cc$|/tests/)")
list(TRANSFORM KORVEL_I18N_SOURCES PREPEND ${KORVEL_APP_DIR}/ OUTPUT_VARIABLE KORVEL_I18N_SOURCE_PATHS)

# Relative paths and file-only references keep the template's diff small.
add_custom_command(OUTPUT ${KORVEL_POT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/po
  COMMAND ${KORVEL_XGETTEXT} --language=C++ --from-code=UTF-8 --add-comments=Translators:
          --keyword=_ --keyword=N_ --keyword=C_:1c,2 --keyword=NC_:1c,2 --keyword=g_dngettext:2,3
          --package-name=KorvelProxy --package-version=${PROJECT_VERSION} --add-location=file
          --output=${KORVEL_POT} ${KORVEL_I18N_SOURCES}
  DEPENDS ${KORVEL_I18N_SOURCE_PATHS}
  WORKING_DIRECTORY ${KORVEL_APP_DIR}
  COMMENT "Extracting the translation template ${KORVEL_TEXT_DOMAIN}.pot"
  VERBATIM)
add_custom_target(korvel_app_pot ALL DEPENDS ${KORVEL_POT})

# Real catalogues: a broken one (a format that does not match the
# template's, a bad header) stops the build.
file(GLOB KORVEL_PO_FILES CONFIGURE_DEPENDS ${KORVEL_APP_DIR}/po/*.po)
set(KORVEL_MO_FILES)
foreach(po ${KORVEL_PO_FILES})
  get_filename_component(lang ${po} NAME_WE)
  set(mo ${KORVEL_LOCALE_DIR}/${lang}/LC_MESSAGES/${KORVEL_TEXT_DOMAIN}.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_LOCALE_DIR}/${lang}/LC_MESSAGES
    COMMAND ${KORVEL_APP_DIR}/cmake/compile_catalogue.sh ${KORVEL_POT} ${po} ${mo}
    DEPENDS ${po} ${KORVEL_POT} ${KORVEL_APP_DIR}/cmake/compile_catalogue.sh
    VERBATIM)
  list(APPEND KORVEL_MO_FILES ${mo})
  install(FILES ${mo} DESTINATION share/locale/${lang}/LC_MESSAGES)
endforeach()

set(KORVEL_PSEUDO_MO ${KORVEL_LOCALE_DIR}/${KORVEL_PSEUDO_LOCALE}/LC_MESSAGES/${KORVEL_TEXT_DOMAIN}.mo)
add_custom_command(OUTPUT ${KORVEL_PSEUDO_MO}
  COMMAND ${KORVEL_APP_DIR}/tests/i18n/pseudo_catalogue.sh ${KORVEL_POT} ${KORVEL_PSEUDO_MO}
  DEPENDS ${KORVEL_POT} ${KORVEL_APP_DIR}/tests/i18n/pseudo_catalogue.sh
  VERBATIM)
add_custom_target(korvel_app_catalogues ALL DEPENDS ${KORVEL_MO_FILES} ${KORVEL_PSEUDO_MO})
add_dependencies(korvelproxy_app korvel_app_catalogues)

# Every catalogue against the template: each text translated, none stale.
add_test(NAME app_catalogues_test
  COMMAND ${KORVEL_APP_DIR}/tests/i18n/check_catalogues.sh ${KORVEL_POT} ${KORVEL_PO_FILES})
set_tests_properties(app_catalogues_test PROPERTIES TIMEOUT 60 REQUIRED_FILES ${KORVEL_POT})

# The compile step against catalogues with one translation broken.
add_test(NAME app_catalogue_format_test
  COMMAND ${KORVEL_APP_DIR}/tests/i18n/catalogue_format_cases.sh ${KORVEL_POT} ${KORVEL_APP_DIR}/po/de.po)
set_tests_properties(app_catalogue_format_test PROPERTIES TIMEOUT 60 REQUIRED_FILES ${KORVEL_POT})

# The wiring with the catalogues the build made: German and the pseudo-locale.
korvel_add_test(app_translation_test
  SOURCES src/support/translation_test.cc
  LIBS korvel_app_core)
target_compile_definitions(app_translation_test PRIVATE KORVEL_BUNDLE_DIR="${KORVEL_BUNDLE_DIR}")
add_dependencies(app_translation_test korvel_app_catalogues)
