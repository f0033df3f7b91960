// The pool's part of the agent's start-up: the fatal lines and the pool
// that sharing then dials through. How the program acts on them (status 1,
// the order of its lines) is tested with the program in
// cmd/korvel-agent/agent_test.cc.
#include "internal/upstream/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/certs.h"
#include "internal/upstream/test_fixtures.h"

namespace korvel::upstream {
namespace {

using ::testing::ElementsAre;
using test::RunIO;

class SetUpPoolTest : public ::testing::Test {
 protected:
  ~SetUpPoolTest() override {
    // Lets the file watcher of a successful set-up see its context end.
    ctx_->Cancel();
    RunIO(io_, []() -> awaitable<void> { co_await base::Sleep(std::chrono::milliseconds(1)); }());
  }

  Result<std::shared_ptr<HTTPPool>> Run(std::string upstreamHTTP, std::string upstreamFile) {
    auto p = policy::New("80,443");
    EXPECT_TRUE(p.ok());
    base::LogFunc log = [this](std::string_view m) { lines_.emplace_back(m); };
    return RunIO<Result<std::shared_ptr<HTTPPool>>>(
        io_, SetUpPool(ctx_, std::move(upstreamHTTP), std::move(upstreamFile), *p, log));
  }

  asio::io_context io_;
  std::shared_ptr<base::Context> ctx_ = base::Context::Background(io_.get_executor());
  testing::TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(SetUpPoolTest, FailuresAreTheAgentsFatalLines) {
  std::string missing = (dir_.path() / "missing.txt").string();
  test::RefusingAddresses refusing(io_.get_executor(), 1);
  const std::string& closed = refusing[0];
  struct Case {
    std::string upstreamHTTP, upstreamFile;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", dir_.Write("p.txt", "127.0.0.1:3128"),
       "use either -upstream-http or -upstream-http-file, not both"},
      // Blanks do not count as naming a list.
      {"  ", missing, "HTTP proxy pool file: open " + missing + ": no such file or directory"},
      {"10.0.0.1:0", "", "HTTP proxy pool: invalid HTTP proxy port in \"10.0.0.1:0\""},
      {"", dir_.Write("bad.txt", "# one bad entry\n10.0.0.1-2-3:80\n"),
       "HTTP proxy pool: invalid HTTP proxy \"10.0.0.1-2-3:80\": IPv4 range must contain one hyphen"},
      {closed, "", "HTTP proxy pool has no TCP-reachable endpoints"},
  };
  for (const auto& c : cases) {
    auto pool = Run(c.upstreamHTTP, c.upstreamFile);
    ASSERT_FALSE(pool.ok()) << c.error;
    EXPECT_EQ(pool.error().message(), c.error);
  }
  EXPECT_THAT(lines_, ::testing::IsEmpty());
}

TEST_F(SetUpPoolTest, ProbedPoolFromTheFileOrNoneForABlankList) {
  test::ScriptProxy live(io_.get_executor(), test::ScriptProxy::Mode::kSilent);
  test::RefusingAddresses refusing(io_.get_executor(), 1);
  const std::string& closed = refusing[0];
  auto pool = Run("", dir_.Write("pool.txt", "# two\n" + live.address() + "," + closed));
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_TRUE(*pool);
  EXPECT_EQ((*pool)->Len(), 2u);
  EXPECT_THAT(lines_, ElementsAre("HTTP proxy pool enabled: configured=2 reachable=1"));
  // The probe rests the proxy that refused.
  EXPECT_THAT((*pool)->candidates(Clock::now(), ""), ElementsAre(live.address()));

  // Nothing listed: destinations are dialled directly.
  lines_.clear();
  for (auto [http, file] : {std::pair<std::string, std::string>{" \t", ""},
                            {"", dir_.Write("empty.txt", "# none yet\n\n")}}) {
    auto none = Run(http, file);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(*none);
  }
  EXPECT_THAT(lines_, ::testing::IsEmpty());
}

}  // namespace
}  // namespace korvel::upstream
