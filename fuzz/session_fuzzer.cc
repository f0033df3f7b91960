// Feeds arbitrary frame sequences to a contributor session: OPEN payloads,
// DATA, EOF, CLOSE, PING and WINDOW in any order. Destinations are local
// socket pairs and names resolve to TEST-NET addresses, so nothing leaves
// the process.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/input_conn.h"
#include "internal/contributor/session.h"

namespace {

using namespace korvel;

using fuzz::InputConn;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  asio::io_context io;
  auto pol = policy::New("80,443");
  if (!pol.ok()) return 0;
  pol->SetLookupForTest([](std::string) -> awaitable<base::Result<policy::AddressList>> {
    co_return policy::AddressList{asio::ip::make_address("198.51.100.7"), asio::ip::make_address("2001:db8::7")};
  });
  std::vector<std::unique_ptr<base::UnixConn>> far_ends;
  contributor::DialContextFunc dial = [&far_ends](std::shared_ptr<base::Context>, std::string, std::string,
                                                  std::string) -> awaitable<base::Result<base::ConnPtr>> {
    auto [a, b] = base::ConnPair(co_await asio::this_coro::executor);
    far_ends.push_back(std::move(b));
    co_return base::ConnPtr(std::move(a));
  };
  auto conn = std::make_shared<InputConn>(io.get_executor(), data + 1, size - 1);
  auto reader = std::make_shared<base::BufferedReader>(*conn, 8192);
  auto session = contributor::Session::NewSessionWithFlow(conn, reader, *pol, mode & 0x7, dial, mode & 0x8);
  asio::co_spawn(io, [session]() -> awaitable<void> { (void)co_await session->Serve(); }, asio::detached);
  io.run_for(std::chrono::seconds(2));
  return 0;
}
