// Feeds arbitrary frame sequences to a contributor session: OPEN payloads,
// DATA, EOF, CLOSE, PING and WINDOW in any order. Destinations are local
// socket pairs and names resolve to TEST-NET addresses, so nothing leaves
// the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/contributor/session.h"

namespace {

using namespace korvel;

// Serves the fuzz input in reads of varying size, then EOF; writes vanish.
class InputConn final : public base::Conn {
 public:
  InputConn(Executor ex, const uint8_t* data, size_t size) : ex_(ex), data_(data), size_(size) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (closed_) co_return base::Error::Closed();
    if (pos_ >= size_) co_return base::Error::EOFError();
    size_t n = std::min({buf.size(), size_ - pos_, size_t(1) + (data_[pos_] % 61) * 257});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<base::Error> Write(std::span<const asio::const_buffer>) override {
    if (closed_) co_return base::Error::Closed();
    co_return base::Error();
  }
  awaitable<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override { closed_ = true; }
  Executor executor() override { return ex_; }

 private:
  Executor ex_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool closed_ = false;
};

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
