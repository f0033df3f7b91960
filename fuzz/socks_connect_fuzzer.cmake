# The client's SOCKS5 negotiation on a relay stream, against any reply.
korvel_add_fuzzer(socks_connect_fuzzer socks_connect_fuzzer.cc)
target_link_libraries(socks_connect_fuzzer PRIVATE korvel_client)
