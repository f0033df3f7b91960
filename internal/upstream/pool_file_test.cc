/*
 * Checks the parsing of pool files against a table, then runs the watcher on real files with a 20
 * ms interval. The fixture starts the watcher on an io_context that moves only while a test runs
 * it, so a test changes the file, lets some ticks pass and takes the log lines gathered since its
 * last look.
 */
#include "internal/upstream/pool_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "internal/upstream/test_fixtures.h"

namespace korvel::upstream {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using test::RunIO;

TEST(ReadPoolFile, Normalises) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"# proxies\n10.0.0.1:8080, 10.0.0.2:8080 # office\n\n", "10.0.0.1:8080,10.0.0.2:8080"},
      {"a:1\r\n  b:2 ,,c:3\r\n\t d:4\t\r\n", "a:1,b:2,c:3,d:4"},
      {"a:1#b:2,c:3\n#x:1\n e:5", "a:1,e:5"},
      {"10.0.0.10-20:8080", "10.0.0.10-20:8080"},
      {"# only comments\n\n   \n , ,\n", ""},
      {"", ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto got = ReadPoolFile(dir.Write("pool.txt", c.content));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want) << c.content;
  }
  auto missing = ReadPoolFile((dir.path() / "absent.txt").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "absent.txt").string() + ": no such file or directory");
}

// Drives the watcher with a short interval and checks its lines after each
// change to the file.
class Watch : public ::testing::Test {
 protected:
  static constexpr Clock::duration kTick = 20ms;

  void SetUp() override {
    path_ = dir_.Write("pool.txt", "# start\n10.0.0.1:8080, 10.0.0.2:8080\n");
    auto p = policy::New("80,443");
    ASSERT_TRUE(p.ok());
    auto initial = ReadPoolFile(path_);
    ASSERT_TRUE(initial.ok());
    auto pool = NewHTTPPool(*initial, *p);
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
    // The coroutine is only queued here and first runs inside Ticks, so a file written at the top
    // of a test is in place before the first read.
    asio::co_spawn(io_,
                   WatchPoolFile(ctx_, path_, *initial, kTick, pool_,
                                 [this](std::string_view m) { lines_.emplace_back(m); }),
                   [this](std::exception_ptr) { stopped_ = true; });
  }

  // Lets the watcher run for a number of ticks.
  void Ticks(int n) {
    // The extra half tick ends the wait between two reads: Ticks(3) lasts 70 ms, past the ticks at
    // 20, 40 and 60 ms.
    RunIO(io_, [](int n) -> awaitable<void> { co_await base::Sleep(kTick * n + kTick / 2); }(n));
  }
  void WriteFile(const std::string& content) { dir_.Write("pool.txt", content); }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

  // Declared before ctx_, which is initialised from its executor.
  asio::io_context io_;
  std::shared_ptr<base::Context> ctx_ = base::Context::Background(io_.get_executor());
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<HTTPPool> pool_;
  std::vector<std::string> lines_;
  bool stopped_ = false;
};

TEST_F(Watch, ReloadsChangesOnly) {
  WriteFile("# another comment\n\n10.0.0.1:8080 ,   10.0.0.2:8080 # same list\r\n");
  Ticks(3);
  EXPECT_THAT(Take(), ElementsAre());

  WriteFile("10.0.0.2:8080\n10.0.0.3:8080,10.0.0.4:8080\n");
  Ticks(3);
  // From {.1, .2} to {.2, .3, .4}: .3 and .4 are added and .1 is removed.
  EXPECT_THAT(Take(), ElementsAre("HTTP proxy pool reloaded: 3 proxies (+2, -1)"));

  // Order is part of the compared text, so the same three entries reversed still replace the list,
  // with both counts at zero.
  WriteFile("10.0.0.4:8080,10.0.0.3:8080,10.0.0.2:8080\n");
  Ticks(3);
  EXPECT_THAT(Take(), ElementsAre("HTTP proxy pool reloaded: 3 proxies (+0, -0)"));
  EXPECT_EQ(pool_->addresses(), (std::vector<std::string>{"10.0.0.4:8080", "10.0.0.3:8080", "10.0.0.2:8080"}));
}

TEST_F(Watch, UnreadableEveryTickRejectedOnce) {
  std::filesystem::remove(path_);
  Ticks(3);
  auto lines = Take();
  // Three ticks are due, but a slow run may skip one, so two lines are enough.
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l, "HTTP proxy pool file unreadable; keeping 2 proxies: open " + path_ + ": no such file or directory");
  }
  // Back with the same list: nothing to reload.
  WriteFile("10.0.0.1:8080,10.0.0.2:8080");
  Ticks(3);
  EXPECT_THAT(Take(), ElementsAre());

  WriteFile("# emptied\n");
  // The empty list differs from the last one and is refused at the first tick; later ticks find it
  // equal to `current` and stay quiet, hence a single line.
  Ticks(4);
  EXPECT_THAT(Take(), ElementsAre("HTTP proxy pool file rejected; keeping 2 proxies: at least one HTTP proxy "
                                  "endpoint is required"));
  WriteFile("10.0.0.1:0\n");
  Ticks(4);
  EXPECT_THAT(Take(), ElementsAre("HTTP proxy pool file rejected; keeping 2 proxies: invalid HTTP proxy port in "
                                  "\"10.0.0.1:0\""));
  EXPECT_EQ(pool_->addresses(), (std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"}));
}

TEST_F(Watch, EndsWithTheContext) {
  Ticks(1);
  EXPECT_FALSE(stopped_);
  // Cancelling only makes ctx->Done() ready; the watcher returns, and stopped_ is set, once Ticks
  // runs io_ again.
  ctx_->Cancel();
  Ticks(1);
  EXPECT_TRUE(stopped_);
  // A valid, different list, which a watcher still running would log as a reload.
  WriteFile("10.0.0.9:8080");
  Ticks(2);
  EXPECT_THAT(Take(), ElementsAre());
}

}  // namespace
}  // namespace korvel::upstream
