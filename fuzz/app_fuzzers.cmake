# The app's parsers of outside input: the programs' status lines, the relay's
# JSON records and the app's small files. They need the app library, so they
# exist only in a fuzz build that includes the app (run-app-fuzzers.sh).
if(NOT TARGET korvel_app_core)
  return()
endif()
foreach(name app_status_lines_fuzzer app_relay_records_fuzzer app_small_files_fuzzer app_proxy_backup_fuzzer)
  korvel_add_fuzzer(${name} ${name}.cc)
  target_link_libraries(${name} PRIVATE korvel_app_core)
endforeach()
# Its helpers are private to the restore's source file, which it builds in.
target_include_directories(app_proxy_backup_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
