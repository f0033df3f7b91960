# The contributor session's frame loop, OPEN handling included.
korvel_add_fuzzer(session_fuzzer session_fuzzer.cc)
target_link_libraries(session_fuzzer PRIVATE korvel_contributor)
