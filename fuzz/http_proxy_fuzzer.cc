// Feeds arbitrary bytes to the local HTTP front end as one client
// connection, and further bytes as every origin's answer: request and
// response parsing, body framing, CONNECT, upgrades and the gzip path.
// Input: two bytes (little-endian) for the length of the client's part,
// the client's bytes, then the origin's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/input_conn.h"
#include "internal/client/http_proxy.h"
#include "internal/securetls/tls_conn.h"

namespace {

using namespace korvel;
using fuzz::InputConn;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = std::min<size_t>(size - 2, size_t(data[0]) | size_t(data[1]) << 8);
  const uint8_t* client = data + 2;
  const uint8_t* origin = client + split;
  size_t origin_size = size - 2 - split;
  static const auto tls = securetls::PublicClientContext();

  asio::io_context io;
  auto proxy = client::HTTPProxy::New(
      io.get_executor(),
      [origin, origin_size](std::shared_ptr<base::Context>, std::string) -> awaitable<base::Result<base::ConnPtr>> {
        co_return base::ConnPtr(std::make_unique<InputConn>(co_await asio::this_coro::executor, origin, origin_size));
      },
      {}, tls);
  bool done = false;
  // An exception must reach libFuzzer as a crash, not be logged away.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await proxy->ServeConn(std::make_unique<InputConn>(io.get_executor(), client, split));
      },
      [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
  while (!done && io.run_one_for(std::chrono::seconds(2)) > 0) {
  }
  proxy->Close();
  return 0;
}
