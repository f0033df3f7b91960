# The agent's upstream pool: its file's text and a proxy's CONNECT reply.
korvel_add_fuzzer(pool_file_fuzzer pool_file_fuzzer.cc)
target_link_libraries(pool_file_fuzzer PRIVATE korvel_upstream)
korvel_add_fuzzer(connect_reply_fuzzer connect_reply_fuzzer.cc)
target_link_libraries(connect_reply_fuzzer PRIVATE korvel_upstream)
