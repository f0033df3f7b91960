// korvel-devrelay: a local relay for tests and demos. Serves the tunnel
// endpoints, the HTTPS API, geolocation and what-is-my-address on loopback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/strings.h"
#include "tools/devrelay/relay.h"

namespace {

// Takes the first source that applies: the build setting, XDG_STATE_HOME, HOME, then a directory
// relative to the working directory. A variable that is set but empty counts as unset; otherwise
// an empty HOME would give a path starting at the root directory.
std::string DefaultStateDir() {
#ifdef KORVEL_DEFAULT_STATE_DIR
  // The build made its CA and update key here and points the app at them.
  return KORVEL_DEFAULT_STATE_DIR;
#endif
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::string(s) + "/korvel-devrelay";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/korvel-devrelay";
  return "korvel-devrelay-state";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  base::KeepFreedBuffers();
  base::FlagSet flags("korvel-devrelay");
  devrelay::RelayConfig c;
  auto& state = flags.String("state-dir", DefaultStateDir(), "directory for the CA, keys, devices and update offer");
  auto& api = flags.String("api-listen", devrelay::kDefaultApi, "HTTPS API listen address; empty disables it");
  auto& client = flags.String("client-listen", devrelay::kDefaultClient, "client tunnel listen address");
  auto& agent = flags.String("agent-listen", devrelay::kDefaultAgent, "agent tunnel listen address");
  auto& geo = flags.String("geo-listen", devrelay::kDefaultGeo, "geolocation (plain HTTP) listen address; empty disables it");
  auto& ip = flags.String("ip-listen", devrelay::kDefaultIp, "what-is-my-address (HTTPS) listen address; empty disables it");
  auto& admin = flags.String("admin-listen", devrelay::kDefaultAdmin, "admin endpoint (plain HTTP, loopback only); empty disables it");
  auto& names = flags.String("cert-names", "", "extra comma-separated names or addresses for the server certificate");
  auto& tokens = flags.String("tokens", "", "fixed devices: consumer:contributor[:name],... (consent accepted)");
  auto& exits = flags.String("exit-locations", "", "exit locations: KEY=CC/City,... (KEY: device id, name or contributor token)");
  auto& def_loc = flags.String("default-location", "DE/Frankfurt", "location of addresses the geolocation table does not list");
  auto& geo_entries = flags.String("geo", "", "geolocation entries: ADDR=CC/City[/residential|mobile|hosting|proxy],...");
  auto& dcs = flags.String("datacenter", "", "comma-separated addresses judged as data-centre networks");
  auto& invites = flags.String("invite-codes", "", "comma-separated valid invite codes; empty accepts any code");
  auto& require_invite = flags.Bool("require-invite", false, "refuse registration without an invite code");
  auto& banned = flags.String("banned-devices", "", "comma-separated device names or machine ids refused as banned");
  auto& min_version = flags.String("min-app-version", "", "answer 426 to apps older than this version");
  auto& force = flags.Int("force-status", 0, "answer every API call with this status (401 or 426); 0 is off");
  auto& verbose = flags.Bool("verbose", false, "log every stream that fails to open");
  auto& loops = flags.Int("loops", 1,
                          "threads carrying the tunnel connections' TLS and sockets, each handing whole frames to "
                          "the one thread that keeps the sessions (1: everything on one thread; 0: one per core)");
  flags.ParseOrExit(argc, argv);

  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  if (loops < 1 || loops > 1024) {
    base::LogLine("loops must be between 0 and 1024");
    return 1;
  }
  if (force != 0 && force != 401 && force != 426) {
    base::LogLine("force-status must be 0, 401 or 426");
    return 1;
  }
  c.state_dir = state;
  c.api = api;
  c.client = client;
  c.agent = agent;
  c.geo = geo;
  c.ip = ip;
  c.admin = admin;
  for (std::string_view name : base::SplitList(names, ',')) c.cert_names.emplace_back(name);
  c.fixed_tokens = tokens;
  c.exit_locations = exits;
  c.default_location = def_loc;
  c.geo_entries = geo_entries;
  c.datacenters = dcs;
  c.invite_codes = invites;
  c.require_invite = require_invite;
  c.banned = banned;
  c.min_app_version = min_version;
  c.force_status = static_cast<int>(force);
  c.verbose = verbose;

  // Declared first so they outlive the relay: connections still queued for
  // them are freed when they go.
  std::vector<std::unique_ptr<asio::io_context>> io_loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::vector<std::thread> io_threads;
  if (loops > 1) {
    for (int64_t i = 0; i < loops; ++i) {
      io_loops.push_back(std::make_unique<asio::io_context>(1));
      io_work.push_back(asio::make_work_guard(*io_loops.back()));
      c.io_loops.push_back(io_loops.back()->get_executor());
    }
    for (auto& l : io_loops) io_threads.emplace_back([&l] { l->run(); });
  }
  auto stop_loops = [&] {
    for (auto& l : io_loops) l->stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
  };

  asio::io_context io;
  auto ctx = base::Context::Background(io.get_executor());
  base::SignalCancel signals(io, ctx);
  devrelay::Relay relay(io.get_executor(), c, base::StderrLog());
  if (base::Error e = relay.Start()) {
    base::LogLine(e.message());
    stop_loops();
    return 1;
  }
  const auto& k = relay.keys();
  base::Logf("state directory: {}", std::filesystem::absolute(c.state_dir).string());
  base::Logf("{} CA certificate: {}", k.created_ca ? "created" : "using", k.ca_file);
  base::Logf("server certificate: {} (key {})", k.server_cert_file, k.server_key_file);
  base::Logf("update-signing key: {}; public key (base64): {} (also in {})", k.update_key_file,
             k.update_public_base64, k.update_public_file);
  if (!relay.api_address().empty()) base::Logf("HTTPS API listening on {}", relay.api_address());
  base::Logf("client tunnel listening on {}", relay.client_address());
  base::Logf("agent tunnel listening on {}", relay.agent_address());
  if (!relay.geo_address().empty()) base::Logf("geolocation (HTTP) listening on {}", relay.geo_address());
  if (!relay.ip_address().empty()) base::Logf("what-is-my-address (HTTPS) listening on {}", relay.ip_address());
  if (!relay.admin_address().empty()) base::Logf("admin (HTTP, loopback) listening on {}", relay.admin_address());

  base::Spawn(io.get_executor(), [&]() -> awaitable<void> {
    co_await ctx->Done();
    base::LogLine("shutting down");
    relay.Stop();
    io.stop();
  });
  io.run();
  stop_loops();
  if (!io_loops.empty()) {
    // Sessions span the hub's loop and the I/O loops, and operations of one
    // wait on the other: tearing them down in order buys nothing at exit
    // (the registry is saved on every change).
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
