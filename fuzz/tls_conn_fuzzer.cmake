# The TLS connection's reads and writes over a cut, altered or truncated stream.
korvel_add_fuzzer(tls_conn_fuzzer tls_conn_fuzzer.cc)
target_link_libraries(tls_conn_fuzzer PRIVATE korvel_securetls korvel_testing)
