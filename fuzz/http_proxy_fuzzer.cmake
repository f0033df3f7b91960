# The HTTP front end: the client's requests and the origin's answers.
korvel_add_fuzzer(http_proxy_fuzzer http_proxy_fuzzer.cc)
target_link_libraries(http_proxy_fuzzer PRIVATE korvel_client)
