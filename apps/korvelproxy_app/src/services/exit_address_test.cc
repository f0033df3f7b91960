// The exit-address check against a local server that plays the client's
// HTTP proxy.
#include "src/services/exit_address.h"

#include <gtest/gtest.h>

#include "tests/runtime/test_helpers.h"
#include "tests/test_http_server.h"

namespace korvel::app {
namespace {

using runtime_test::Failure;

// Runs each case against a fresh server, so the request count starts at zero. An empty address in
// a case means the call must fail, and the error's kind and text are then compared; otherwise the
// returned address is.
TEST(ExitAddressTest, AsksThroughTheLocalProxyAndChecksTheAnswer) {
  // One character past the limit: 65,536 + 1 = 65,537, the smallest body that must be refused.
  const std::string oversized(kExitAddressAnswerLimit + 1, '7');
  const std::string tooLarge = "The exit IP check's answer was larger than 64 KiB.";
  struct Case {
    const char* what;
    testing::CannedResponse response;
    std::string address;  // "" when it must fail
    ErrorKind kind;
    std::string message;
  };
  // The 503 case carries a valid address in its body, so it passes only if the status is judged
  // before the text.
  const std::vector<Case> cases = {
      {"an IPv4 address and a newline", {200, "203.0.113.7\n"}, "203.0.113.7", ErrorKind::kGeneric, ""},
      {"an IPv6 address among blanks", {200, "  2001:db8::1  "}, "2001:db8::1", ErrorKind::kGeneric, ""},
      {"a page, not an address",
       {200, "<html>203.0.113.7</html>"},
       "",
       ErrorKind::kFormat,
       "Exit IP check returned an invalid address."},
      {"nothing", {200, ""}, "", ErrorKind::kFormat, "Exit IP check returned an invalid address."},
      {"an error status", {503, "203.0.113.7"}, "", ErrorKind::kHttp, "Exit IP check returned 503."},
      {"a redirect, not followed",
       {.status = 302, .body = "", .headers = {{"Location", "http://elsewhere.invalid/"}}},
       "",
       ErrorKind::kHttp,
       "Exit IP check returned 302."},
      {"an answer announced larger than the cap", {200, oversized}, "", ErrorKind::kFormat, tooLarge},
      {"an answer that grows past the cap", {.status = 200, .body = oversized, .chunked = true}, "",
       ErrorKind::kFormat, tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test server plays the local HTTP proxy; the target's name does not
    // resolve, so any answer at all went through the proxy.
    testing::TestHttpServer proxy([&](const testing::RecordedRequest&) { return c.response; });
    // The server's own URL goes in as the proxy, while the URL asked for names a host that exists
    // nowhere.
    auto task = exitAddressThroughLocalProxy(proxy.base_url(), "http://exit-ip.invalid/");
    if (c.address.empty()) {
      AppError e = Failure(std::move(task));
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    } else {
      EXPECT_EQ(RunUntilDone(std::move(task)), c.address);
    }
    // A followed redirect would come through this same proxy and show up as a second request.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "GET");
    // The Host header names the target and not the proxy, as a proxied plain HTTP request must.
    EXPECT_EQ(proxy.requests()[0].Header("Host"), "exit-ip.invalid");
    EXPECT_EQ(proxy.requests()[0].Header("Accept"), "text/plain");
  }
}

}  // namespace
}  // namespace korvel::app
