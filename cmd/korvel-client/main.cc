// korvel-client: the consumer's tunnel program. Started by the desktop app
// while the user is connected; ends with status 1 when the relay connection
// ends, 0 on SIGINT or SIGTERM.
#include <unistd.h>

#include <exception>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/quote.h"
#include "internal/client/client.h"
#include "internal/device/token.h"
#include "internal/relay/relay_endpoints.h"
#include "cmd/test_times.h"

namespace {

using namespace korvel;

[[noreturn]] void Fatal(const base::Error& e) {
  // The cause may carry a peer's words: they stay on this one line.
  base::LogLine(base::EscapeControls(e.message()));
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepFreedBuffers();
  base::FlagSet flags("korvel-client");
  auto& relay = flags.String("relay", relay::Endpoint(relay::kClientPort), "encrypted client relay address");
  auto& listen = flags.String("listen", "127.0.0.1:1080", "local SOCKS5 listen address");
  auto& http_listen = flags.String("http-listen", "127.0.0.1:1081",
                                   "local HTTP/HTTPS proxy listen address; empty disables it");
  auto& token_file = flags.String("token-file", "", "file containing the consumer device token");
  auto& country = flags.String("country", "", "two-letter exit country code");
  auto& city = flags.String("city", "", "optional exit city supplied by the relay API");
  auto& exit_id = flags.String("exit", "", "specific exit ID; empty selects the least-loaded exit in the country");
  auto& ca = flags.String("ca", "certs/ca.pem", "relay CA certificate");
  auto& server_name = flags.String("server-name", "", "TLS server name override");
  auto& test_keepalive = flags.Int("test-keepalive-ms", 0, "for testing only: milliseconds between keep-alive PINGs (0 is 25000)");
  auto& test_answer =
      flags.Int("test-keepalive-answer-ms", 0, "for testing only: milliseconds a PING may go unanswered (0 is 10000)");
  auto& test_probe = flags.Int("test-probe-ms", 0,
                               "for testing only: milliseconds of relay silence after which waiting work sends a PING "
                               "(0 is 5000)");
  flags.ParseOrExit(argc, argv);
  auto keepalive = cmd::TestTimes({{"test-keepalive-ms", test_keepalive, streammux::kKeepAliveInterval},
                                   {"test-keepalive-answer-ms", test_answer, streammux::kKeepAliveAnswer},
                                   {"test-probe-ms", test_probe, streammux::kProbeAfter}});
  if (!keepalive.ok()) Fatal(keepalive.error());

  auto token = device::LoadToken(token_file);
  if (!token.ok()) Fatal(token.error());
  auto tls = securetls::ClientConfig(ca, server_name);
  if (!tls.ok()) Fatal(tls.error());

  asio::io_context io;
  auto ctx = base::Context::Background(io.get_executor());
  base::SignalCancel signals(io, ctx);

  client::Options opts;
  opts.relay_address = relay;
  opts.token = *token;
  opts.country = country;
  opts.city = city;
  opts.exit_id = exit_id;
  opts.tls = *tls;
  opts.socks_listen = listen;
  opts.http_listen = http_listen;
  opts.log = base::StderrLog();
  opts.keepalive = {(*keepalive)[0], (*keepalive)[1], (*keepalive)[2]};

  base::Error result;
  bool finished = false;
  asio::co_spawn(io, client::Run(ctx, opts), [&](std::exception_ptr e, base::Error r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = base::Error::New(ex.what());
      }
    }
    result = r;
    finished = true;
    io.stop();
  });
  io.run();
  if (finished && result && !signals.signalled()) Fatal(result);
  // Tasks still winding down need no tidying: the process ends here.
  ::_exit(0);
}
