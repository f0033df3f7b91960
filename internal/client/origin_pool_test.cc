// The HTTP front end's kept-alive destination connections, over socket
// pairs: the far end of each shows whether the pool closed it.
#include "internal/client/origin_pool.h"

#include <gtest/gtest.h>

#include "internal/base/async.h"
#include "internal/testing/async_test.h"

namespace korvel::client {
namespace {

using namespace std::chrono_literals;
using testing::RunAsync;

class OriginPoolTest : public ::testing::Test {
 protected:
  // A connection for the pool; its far end stays here.
  base::ConnPtr Conn() {
    auto [near, far] = base::ConnPair(io.get_executor());
    far_.push_back(std::move(far));
    return std::move(near);
  }
  // True once the pool closed the connection whose far end is far_[i].
  bool ClosedByPool(size_t i) {
    boost::system::error_code ec;
    char b;
    far_[i]->socket().non_blocking(true);
    size_t n = far_[i]->socket().read_some(asio::buffer(&b, 1), ec);
    // A close with unread bytes on its side reads as a reset here.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  asio::io_context io;
  std::vector<std::unique_ptr<base::UnixConn>> far_;
};

TEST_F(OriginPoolTest, KeepsAFewPerDestinationMostRecentFirst) {
  auto pool = OriginPool::New(io.get_executor(), 60s);
  std::vector<base::Conn*> put;
  for (int i = 0; i < 3; ++i) {
    auto c = Conn();
    put.push_back(c.get());
    pool->Put("http://a:80", std::move(c));
  }
  EXPECT_EQ(pool->size(), kPoolMaxIdlePerHost);
  EXPECT_TRUE(ClosedByPool(2));
  EXPECT_FALSE(ClosedByPool(1));
  auto first = pool->Take("http://a:80");
  EXPECT_EQ(first.get(), put[1]);
  EXPECT_EQ(pool->Take("https://a:80"), nullptr);  // schemes never mix
  EXPECT_EQ(pool->Take("http://a:80").get(), put[0]);
  EXPECT_EQ(pool->Take("http://a:80"), nullptr);
  EXPECT_EQ(pool->size(), 0u);

  // The whole pool has a limit too.
  for (size_t i = 0; i <= kPoolMaxIdle; ++i) pool->Put("http://h" + std::to_string(i / 2) + ":80", Conn());
  EXPECT_EQ(pool->size(), kPoolMaxIdle);
  EXPECT_TRUE(ClosedByPool(far_.size() - 1));
  pool->Close();
}

// Bytes that arrive on a kept connection would be read as the next answer:
// such a connection is closed instead of handed out, or swept.
TEST_F(OriginPoolTest, ConnectionsWithStrayBytesAreNeverHandedOut) {
  auto pool = OriginPool::New(io.get_executor(), 60s);
  auto quiet = Conn();
  auto* quiet_ptr = quiet.get();
  pool->Put("http://a:80", std::move(quiet));
  pool->Put("http://a:80", Conn());
  RunAsync(io, [&]() -> awaitable<void> {
    EXPECT_FALSE(co_await far_[1]->WriteAll(asio::buffer("HTTP/1.1 200 OK\r\n", 17)));
    co_await base::Sleep(10ms);
    EXPECT_EQ(pool->Take("http://a:80").get(), quiet_ptr);
    EXPECT_TRUE(ClosedByPool(1));

    // The sweep finds them without a request.
    pool->Put("http://b:80", Conn());
    EXPECT_FALSE(co_await far_[2]->WriteAll(asio::buffer("x", 1)));
    co_await base::Sleep(1500ms);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_TRUE(ClosedByPool(2));
  }());
}

TEST_F(OriginPoolTest, IdleTimeoutAndCloseEndKeptConnections) {
  auto pool = OriginPool::New(io.get_executor(), 50ms);
  pool->Put("http://a:80", Conn());
  RunAsync(io, [&]() -> awaitable<void> {
    co_await base::Sleep(20ms);
    EXPECT_EQ(pool->size(), 1u);
    co_await base::Sleep(100ms);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_TRUE(ClosedByPool(0));
  }());
  pool->Put("http://a:80", Conn());
  pool->Close();
  EXPECT_TRUE(ClosedByPool(1));
  pool->Put("http://a:80", Conn());  // after Close: closed at once
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(ClosedByPool(2));
}

}  // namespace
}  // namespace korvel::client
