// Feeds arbitrary bytes, in reads of varying size, as an upstream proxy's
// reply to CONNECT. On a 200 the bytes handed back must be exactly what
// followed the reply, and never more than the reply buffer holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input_conn.h"
#include "internal/upstream/http_pool.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  fuzz::InputConn proxy(io.get_executor(), data, size, 61, 67);
  bool done = false;
  base::Result<std::string> rest;
  asio::co_spawn(io, upstream::ReadConnectReply(proxy, "198.51.100.7:3128"),
                 [&](std::exception_ptr e, base::Result<std::string> r) {
                   if (e) std::rethrow_exception(e);
                   rest = std::move(r);
                   done = true;
                 });
  io.run();
  if (!done) __builtin_trap();
  if (!rest.ok()) return 0;
  size_t got = proxy.consumed();
  if (rest->size() > got || rest->size() > upstream::kReplyBufferSize) __builtin_trap();
  if (std::string_view(reinterpret_cast<const char*>(data) + got - rest->size(), rest->size()) != *rest) {
    __builtin_trap();
  }
  // What came before is a whole reply head.
  std::string_view head(reinterpret_cast<const char*>(data), got - rest->size());
  if (!head.starts_with("HTTP/1.") || !head.ends_with("\r\n\r\n")) __builtin_trap();
  return 0;
}
