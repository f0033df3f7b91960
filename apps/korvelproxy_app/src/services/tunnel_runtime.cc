#include "src/services/tunnel_runtime.h"

#include "internal/status/status_lines.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "build_settings.h"
#include "embedder/bundle_dir.h"
#include "src/support/ascii_text.h"
#include "src/services/exit_address.h"
#include "src/support/asset_bundle.h"
#include "src/support/async_signal.h"
#include "src/support/owned_child.h"
#include "src/support/utf8_lines.h"
#include "src/support/translation.h"

namespace korvel::app {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// With the next two values this sets the pace of _waitForPort: a round waits up to 100 ms for an
// exit, up to 200 ms for a connection, then pauses 100 ms.
constexpr milliseconds kExitCheck{100};
constexpr milliseconds kProbeTimeout{200};
constexpr milliseconds kProbePause{100};
// How long a start that has seen the process exit still waits for the rest of its error output, so
// that the message can quote the last line.
constexpr milliseconds kErrorOutputGrace{500};

// N_ marks the text for extraction without translating it; each use passes it through _() so that
// the translation happens at run time.
constexpr const char* kNotConnected = N_("KorvelProxy is not connected.");

// The runtime went away, or the app began to exit, while an operation of it
// was waiting.
AppError Gone() { return AppError(ErrorKind::kCancelled, "KorvelProxy's tunnel runtime has shut down."); }

// The last non-empty trimmed line, or nothing.
std::optional<std::string> LastLine(const std::string& captured) {
  std::optional<std::string> last;
  size_t start = 0;
  // The bound includes size() itself, where substr still yields an empty piece; one past it would
  // throw. For "a\r\n b \n\n" the pieces are "a", "", "b", "" and "", so the result is "b": empty
  // pieces do not replace an earlier line.
  while (start <= captured.size()) {
    size_t end = captured.find_first_of("\r\n", start);
    if (end == std::string::npos) end = captured.size();
    std::string piece = TrimBlanks(std::string_view(captured).substr(start, end - start));
    if (!piece.empty()) last = piece;
    start = end + 1;
  }
  return last;
}

// A peer's words for a sentence of ours: at most a line's worth.
std::string Bounded(const std::string& text) {
  // Counted in characters, not bytes, so the cut cannot split a multi-byte character. A text of
  // 250 characters becomes its first 200 plus the ellipsis.
  constexpr glong kMaxChars = 200;
  if (g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())) <= kMaxChars) return text;
  g_autofree char* head = g_utf8_substring(text.c_str(), 0, kMaxChars);
  return std::string(head) + "…";
}

// The addresses that are IP addresses, in their usual form, joined by
// commas: a relay's odd answer cannot add a flag or a list entry of its own.
std::string RefusedAddressList(const std::vector<std::string>& addresses) {
  std::string list;
  for (const auto& text : addresses) {
    GRef<GInetAddress> address(g_inet_address_new_from_string(text.c_str()));
    if (!address) continue;
    g_autofree char* canonical = g_inet_address_to_string(address.get());
    if (!list.empty()) list += ",";
    list += canonical;
  }
  return list;
}

// The flags an agent program lists in its usage text, for flags newer than
// the first agents: a program without them would end at once with a usage
// error. Kept per program file (path, size and time), asked once.
struct AgentFlags {
  bool usageInterval = false;
  bool refuseAddresses = false;
};
constexpr milliseconds kFlagProbeLimit{3000};

std::string FileKey(const std::string& path) {
  GStatBuf st{};
  if (g_stat(path.c_str(), &st) != 0) return "";
  return path + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtime) + "\n" +
         std::to_string(st.st_ino);
}

std::map<std::string, AgentFlags>& AgentFlagCache() {
  static std::map<std::string, AgentFlags> cache;
  return cache;
}

bool ListsFlag(const std::string& usage, const std::string& flag) {
  const std::string line = "\n  " + flag;
  for (size_t at = usage.find(line); at != std::string::npos; at = usage.find(line, at + 1)) {
    const size_t end = at + line.size();
    if (end == usage.size() || usage[end] == ' ' || usage[end] == '\n') return true;
  }
  return false;
}

Task<AgentFlags> ProbeAgentFlags(std::string program) {
  const std::string key = FileKey(program);
  if (auto it = AgentFlagCache().find(key); it != AgentFlagCache().end()) co_return it->second;
  AgentFlags flags;
  GErrorPtr error;
  GRef<GSubprocess> probe(g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), error.out(),
      program.c_str(), "-help", nullptr));
  if (!probe) co_return flags;  // the real start says why
  TimeLimit limit(kFlagProbeLimit);
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_communicate_async(probe.get(), nullptr, limit.cancellable(), cb, data);
  });
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GErrorPtr failure;
  if (!g_subprocess_communicate_finish(probe.get(), result.get(), &out, &err, failure.out())) {
    g_subprocess_force_exit(probe.get());
    co_return flags;  // not cached: the next start asks again
  }
  std::string usage = "\n";
  for (GBytes* bytes : {err, out}) {
    if (!bytes) continue;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    usage.append(data, size);
    g_bytes_unref(bytes);
  }
  flags.usageInterval = ListsFlag(usage, "-usage-interval");
  flags.refuseAddresses = ListsFlag(usage, "-refuse-addresses");
  if (!key.empty()) AgentFlagCache()[key] = flags;
  co_return flags;
}

// A directory that happens to have the wanted name does not match, so the searches go on past it.
bool IsFile(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR); }

// The working directory and its ancestors, at most `depth`, ending at "/".
std::vector<std::string> UpwardDirectories(int depth) {
  std::vector<std::string> dirs;
  g_autofree char* cwd = g_get_current_dir();
  std::string dir = cwd;
  while (static_cast<int>(dirs.size()) < depth) {
    dirs.push_back(dir);
    // The parent of "/" is "/" again, so without this stop the list would fill up with repeats.
    // From "/home/a" with depth 6 the result is "/home/a", "/home" and "/".
    if (dir == "/" || dir.empty()) break;
    g_autofree char* parent = g_path_get_dirname(dir.c_str());
    dir = parent;
  }
  return dirs;
}

// Avoids a double slash at the root: "/" and "bin/x" give "/bin/x", while "/opt" and "bin/x" give
// "/opt/bin/x".
std::string InDirectory(const std::string& dir, const std::string& rest) {
  return dir == "/" ? "/" + rest : dir + "/" + rest;
}

}  // namespace

// Child processes

struct ProcessTunnelRuntime::Child {
  GRef<GSubprocess> process;
  Signal exited;
  Signal stdoutDone;
  Signal stderrDone;
  std::string captured;  // error output, capped near kCaptureLimit characters
  std::size_t capturedChars = 0;
  // A stopped agent whose output is still read: its figures count while
  // its relay session is still the last one reported.
  bool draining = false;
  std::uint64_t sharingSession = 0;  // the session its last ready line began
  // Set at the agent's next ready line or its end, then replaced.
  std::shared_ptr<Signal> nextSession = std::make_shared<Signal>();

  void sessionEvent() { std::exchange(nextSession, std::make_shared<Signal>())->set(); }

  // GSubprocess does not deliver a signal to a process that has already ended, so a late call
  // cannot hit an unrelated process that reuses the id.
  void terminate() const { g_subprocess_send_signal(process.get(), SIGTERM); }
  void kill() const { g_subprocess_send_signal(process.get(), SIGKILL); }
};

namespace {

using Child = ProcessTunnelRuntime::Child;

// The token travels in the environment because a command line shows up in process listings. Throws
// when the program cannot be started, so callers do not get to store a child without a process.
std::shared_ptr<Child> StartChild(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& token) {
  GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  gchar** env = g_get_environ();
  // The call may reallocate the array, so the old pointer must be replaced by the result. The
  // launcher takes its own copy below, which is why the array is freed here.
  env = g_environ_setenv(env, "KORVEL_DEVICE_TOKEN", token.c_str(), TRUE);
  g_subprocess_launcher_set_environ(launcher.get(), env);
  g_strfreev(env);
  // SIGTERM, not SIGKILL: both programs exit on it at once and close their
  // relay connection cleanly, so the relay drops a dead app's sharing now.
  ownChildren(launcher.get(), SIGTERM);

  // The entries borrow the strings of `program` and `arguments`, which stay unchanged until the
  // spawn; the list has to end with a null pointer.
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GErrorPtr error;
  auto child = std::make_shared<Child>();
  child->process = GRef<GSubprocess>(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error.out()));
  if (!child->process) {
    throw AppError(ErrorKind::kProcess, program + " could not be started: " + error->message);
  }
  return child;
}

// Holds its own reference to the child, so the exit is still collected after the runtime has
// dropped the child. The exit status is not kept; waiters learn just that the process ended.
Task<void> AwaitExit(std::shared_ptr<Child> child) {
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_subprocess_wait_async(child->process.get(), nullptr, cb, data);
  });
  g_subprocess_wait_finish(child->process.get(), result.get(), nullptr);
  child->exited.set();
}

// Reads a pipe to its end, handing each chunk to `chunk`; a read error ends
// it like end of file after `onError` has seen it.
Task<void> ReadPipe(std::shared_ptr<Child> child, GInputStream* stream, Signal Child::*done,
                    std::function<void(std::string_view)> chunk, std::function<void(const AppError&)> onError) {
  // Keeps the stream alive across the suspended reads, whatever happens to other holders.
  GRef<GInputStream> keep = GRef<GInputStream>::Retain(stream);
  while (true) {
    auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
      g_input_stream_read_bytes_async(stream, 8192, G_PRIORITY_DEFAULT, nullptr, cb, data);
    });
    GErrorPtr error;
    GBytes* bytes = g_input_stream_read_bytes_finish(stream, result.get(), error.out());
    if (!bytes) {
      if (onError) onError(ErrorFromGError(error.get()));
      break;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Empty data is held back here because an empty view is how the callbacks recognise the end;
    // they get it once, after the loop.
    if (size > 0 && chunk) chunk(std::string_view(data, size));
    g_bytes_unref(bytes);
    if (size == 0) break;
  }
  // The flush comes before the signal: a waiter on the signal must find the last, perhaps
  // unterminated, line already processed.
  if (chunk) chunk({});  // end of stream: flush
  ((*child).*done).set();
}

// The output is discarded, but it has to be read: a full pipe would block the program, and _watch
// waits for this signal too.
void DrainStdout(const std::shared_ptr<Child>& child) {
  Spawn(ReadPipe(child, g_subprocess_get_stdout_pipe(child->process.get()), &Child::stdoutDone, nullptr, nullptr));
}

// SIGTERM, then SIGKILL after termWait; touches nothing but the process, so
// it may outlive the runtime.
Task<void> TerminateChild(std::shared_ptr<Child> process, milliseconds termWait, milliseconds killWait) {
  // Stops pass on whatever was stored, which is null when nothing was running.
  if (!process) co_return;
  process->terminate();
  // With the default limits this waits up to 3 s after SIGTERM and up to 2 s more after SIGKILL.
  // It then returns even if the exit has not been reported.
  bool exited = co_await process->exited.wait(termWait);
  if (exited) co_return;
  process->kill();
  co_await process->exited.wait(killWait);
}

// The end of a piece of work that others wait for with a limit.
struct Completion {
  Signal done;
  std::exception_ptr error;
};

// Lets a spawned task report its failure to a waiter instead of throwing where nobody awaits it.
// The record is shared because the waiter may give up first, as stopAll does with a slow restore.
Task<void> CompleteInto(std::shared_ptr<Completion> completion, Task<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    completion->error = std::current_exception();
  }
  // Set last, so that a waiter released by it sees the final value of `error`.
  completion->done.set();
}

// The pending readiness of a starting agent.
struct Readiness {
  bool done = false;
  // Null once `done` is true means that the agent is ready.
  std::exception_ptr error;
  Signal signal;
  void complete(std::exception_ptr e) {
    // The first verdict wins. The ready line, a read error, the end of output, the exit and the
    // time limit all report here, in an order that varies from run to run.
    if (done) return;
    done = true;
    error = std::move(e);
    signal.set();
  }
};

}  // namespace

// ProcessTunnelRuntime

ProcessTunnelRuntime::ProcessTunnelRuntime(Options options) : options_(std::move(options)) {
  if (options_.exitIpUrl.empty()) options_.exitIpUrl = build::kExitIpUrl;
  // The raw pointer in the options gets a reference of its own, released in the destructor.
  if (options_.exitIpTrust) g_object_ref(options_.exitIpTrust);
  // The desktop is pointed at the same HTTP port that startClient makes the client listen on.
  _systemProxy = options_.systemProxy ? std::move(options_.systemProxy)
                                      : std::make_unique<SystemProxyController>("127.0.0.1", options_.httpPort);
}

ProcessTunnelRuntime::~ProcessTunnelRuntime() {
  // Without dispose the programs would outlive their owner; one that ignores
  // SIGTERM is killed later by a task that needs nothing of this object.
  for (const auto& child : {_client, _contributor}) {
    if (child) Spawn(TerminateChild(child, options_.termWait, options_.killWait));
  }
  if (options_.exitIpTrust) g_object_unref(options_.exitIpTrust);
}

std::string ProcessTunnelRuntime::_clientRelayArgument() const {
  return "-relay=" + options_.relay.clientEndpoint();
}

std::string ProcessTunnelRuntime::_agentRelayArgument() const {
  return "-server=" + options_.relay.agentEndpoint();
}

void ProcessTunnelRuntime::_emitChange() {
  // A stop or a late output line may get here after dispose has closed the stream.
  if (!_changes.isClosed()) _changes.add();
}

void ProcessTunnelRuntime::_emitUsage() {
  if (!usageChanges_.isClosed()) usageChanges_.add();
}

std::string ProcessTunnelRuntime::_findBinary(const std::string& name) {
  std::vector<std::string> candidates;
  if (const char* dir = g_getenv("KORVELPROXY_BIN_DIR")) candidates.push_back(std::string(dir) + "/" + name);
  // An empty directory must be skipped: joined with the name it would give "/name", a file in the
  // root directory.
  if (auto exe = embedder::BundleDirectory(); !exe.empty()) candidates.push_back(InDirectory(exe, name));
  for (const auto& dir : UpwardDirectories(kSearchDepth)) candidates.push_back(InDirectory(dir, "bin/" + name));
  // The candidates are in order of preference and the first regular file wins.
  for (const auto& path : candidates) {
    if (IsFile(path)) return path;
  }
  throw AppError(ErrorKind::kState, name + " was not found beside the app or in bin/.");
}

std::string ProcessTunnelRuntime::_findCA() {
  std::vector<std::string> candidates;
  if (auto exe = embedder::BundleDirectory(); !exe.empty()) candidates.push_back(InDirectory(exe, "ca.pem"));
  for (const auto& dir : UpwardDirectories(kSearchDepth)) candidates.push_back(InDirectory(dir, "certs/ca.pem"));
  for (const auto& path : candidates) {
    if (IsFile(path)) return path;
  }
  throw AppError(ErrorKind::kState, "ca.pem was not found beside the app or in certs/.");
}

std::string ProcessTunnelRuntime::_findAppCA() {
  // The bundled copy comes first. A missing CA is no error here, so the exception of _findCA
  // becomes an empty string, unlike in the two starts, which need the file.
  std::string bundled = DirectoryAssetBundle::DefaultRoot() + "/assets/ca.pem";
  if (IsFile(bundled)) return bundled;
  try {
    return _findCA();
  } catch (const AppError&) {
    return "";
  }
}

std::string ProcessTunnelRuntime::_clientStartError(const std::string& captured) {
  auto last = LastLine(captured);
  if (!last) return _("KorvelProxy client stopped before it was ready.");
  // A port that is taken is something the user can resolve, so it gets a sentence of its own; any
  // other last line is quoted as it is. The line is the last one captured, and capture stops near
  // kCaptureLimit.
  if (status::ParseBindFailure(*last)) {
    return _("KorvelProxy could not open its local proxy ports. Close the older KorvelProxy instance and try again.");
  }
  // Translators: the client program's own last words, in English.
  return FormatText(_("KorvelProxy client could not start: %s"), last->c_str());
}

std::string ProcessTunnelRuntime::_contributorStartError(const std::string& captured) {
  auto last = LastLine(captured);
  if (!last) return _("KorvelProxy sharing stopped before the relay confirmed readiness.");
  // Translators: the sharing program's own last words, in English.
  return FormatText(_("KorvelProxy sharing could not start: %s"), last->c_str());
}

// A refusal, a time-out and any other connect error all give false. True says that something
// accepts connections on the port, not which program it is.
Task<bool> ProcessTunnelRuntime::_isPortListening(int port, milliseconds timeout) {
  TimeLimit limit(timeout);
  GRef<GSocketClient> client(g_socket_client_new());
  GRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GRef<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_socket_client_connect_async(client.get(), G_SOCKET_CONNECTABLE(address.get()), limit.cancellable(), cb, data);
  });
  GRef<GSocketConnection> connection(g_socket_client_connect_finish(client.get(), result.get(), nullptr));
  if (!connection) co_return false;
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  co_return true;
}

Task<void> ProcessTunnelRuntime::prepare() {
  // Taken before the first suspension; after each one it tells whether `this` may still be used.
  Lifeline::Watch watch = lifeline_.watch();
  std::exception_ptr restoreFailure;
  try {
    co_await _systemProxy->restoreStale();
  } catch (...) {
    // Orphans are still stopped: a broken backup must not keep the ports busy.
    restoreFailure = std::current_exception();
  }
  if (!watch.alive()) throw Gone();
  _stopOrphanedKorvelAgent();
  co_await _prepareLocalProxyPorts();
  // Reported last, after the clean-up. If preparing the ports throws, that error is the one the
  // caller sees.
  if (restoreFailure) std::rethrow_exception(restoreFailure);
}

Task<void> ProcessTunnelRuntime::_waitForPort(std::shared_ptr<Child> process) {
  // Tested at the start of a round, so a round begun just before the default 8 s can still succeed
  // some 400 ms later (100 + 200 + 100).
  const auto deadline = Clock::now() + options_.clientReadyLimit;
  // Copied to a local because the runtime may be destroyed during a wait. Past this point the loop
  // uses locals, its own child reference and static methods, nothing of the object.
  const int httpPort = options_.httpPort;
  while (true) {
    if (Clock::now() >= deadline) throw AppError(ErrorKind::kState, _("KorvelProxy local proxy did not become ready."));
    // The exit is checked before the port: if the client died because another program holds the
    // port, the probe would reach that program and report a false success.
    bool exited = co_await process->exited.wait(kExitCheck);
    if (exited) {
      co_await process->stderrDone.wait(kErrorOutputGrace);
      throw AppError(ErrorKind::kState, _clientStartError(process->captured));
    }
    bool ready = co_await _isPortListening(httpPort, kProbeTimeout);
    if (ready) co_return;
    co_await Sleep(kProbePause);
  }
}

Task<void> ProcessTunnelRuntime::startClient(std::string consumerToken, std::string countryCode, std::string city) {
  if (_ended) throw Gone();
  if (_client) co_return;
  Lifeline::Watch watch = lifeline_.watch();
  co_await _prepareLocalProxyPorts();
  // The app may have begun to exit while the ports were checked.
  if (!watch.alive() || _ended) throw Gone();
  if (_client) co_return;  // another start got there while the ports were checked
  const std::string program = _findBinary("korvel-client");
  const std::string ca = _findCA();
  g_autofree char* country = g_ascii_strup(countryCode.c_str(), -1);
  std::vector<std::string> arguments{
      _clientRelayArgument(),
      "-listen=127.0.0.1:" + std::to_string(options_.socksPort),
      "-http-listen=127.0.0.1:" + std::to_string(options_.httpPort),
      "-ca=" + ca,
      std::string("-country=") + country,
  };
  if (!city.empty()) arguments.push_back("-city=" + city);

  auto child = StartChild(program, arguments, consumerToken);
  _client = child;
  // A new client is a new relay session: its figures start from 0.
  _usage.clientSession += 1;
  _usage.bytesSent = _usage.bytesReceived = _usage.streams = 0;
  _emitUsage();
  Spawn(AwaitExit(child));
  DrainStdout(child);
  auto decoder = std::make_shared<Utf8Decoder>();
  auto lines = std::make_shared<LineSplitter>();
  Child* raw = child.get();
  auto onLine = [this, watch, raw](const std::string& line) {
    auto usage = status::ParseClientUsage(line);
    if (!usage || !watch.alive() || _client.get() != raw) return;
    _usage.bytesSent = usage->bytesSent;
    _usage.bytesReceived = usage->bytesReceived;
    _usage.streams = usage->streams;
    _emitUsage();
  };
  Spawn(ReadPipe(
      child, g_subprocess_get_stderr_pipe(child->process.get()), &Child::stderrDone,
      [raw, decoder, lines, onLine](std::string_view bytes) {
        std::string text = decoder->Decode(bytes, bytes.empty());
        if (!text.empty() && raw->capturedChars < kCaptureLimit) {
          raw->captured += text;
          raw->capturedChars += g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
        }
        lines->Add(text, bytes.empty(), onLine);
      },
      nullptr));

  std::exception_ptr failure;
  try {
    co_await _waitForPort(child);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!watch.alive()) {
    child->terminate();
    throw Gone();
  }
  if (failure) {
    child->terminate();
    if (_client == child) {
      _client.reset();
      _clientActive = false;
    }
    std::rethrow_exception(failure);
  }

  Spawn(_watch(child, [this, child]() -> Task<void> {
    if (_client == child) {
      _client.reset();
      _clientActive = false;
    }
    // A newer client owns the desktop settings now; restoring them would
    // take its users off the tunnel. Fail closed: the controller's
    // reconnect takes over the settings as they are.
    if (_client || failClosed_) co_return;
    try {
      co_await _disableProxy();
    } catch (const std::exception& e) {
      // The backup stays; the next stop or start restores it.
      g_warning("Restoring the desktop proxy settings failed: %s", e.what());
    }
  }));
}

Task<void> ProcessTunnelRuntime::startContributor(std::string contributorToken) {
  if (_ended) throw Gone();
  if (_contributor) {
    // Between relay sessions (waiting out its back-off): its next session
    // is the readiness asked for.
    if (!_sharingActive) co_await _awaitNextAgentSession();
    co_return;
  }
  const std::string program = _findBinary("korvel-agent");
  const std::string ca = _findCA();
  Lifeline::Watch probing = lifeline_.watch();
  const std::uint64_t stops = _contributorStops;
  const AgentFlags understood = co_await ProbeAgentFlags(program);
  if (!probing.alive() || _ended) throw Gone();
  // Stopped while it asked (a pause, the person): no agent now.
  if (_contributorStops != stops) throw AppError(ErrorKind::kCancelled, _("Sharing was stopped while it started."));
  // Another start stored its agent while this one asked: that one decides.
  if (_contributor) {
    co_await startContributor(std::move(contributorToken));
    co_return;
  }
  const ContributorLimits& limits = contributorLimits_;
  std::vector<std::string> arguments{
      _agentRelayArgument(),
      "-ca=" + ca,
      "-allowed-ports=80,443",
      "-max-connections=" + std::to_string(limits.maxConnections),
  };
  // Left out when unlimited: the command stays what agents without the
  // flag understand.
  if (limits.maxRateKbps > 0) arguments.push_back("-max-rate=" + std::to_string(limits.maxRateKbps));
  // Left out for an agent that does not know them yet: it would refuse to
  // start at all.
  if (limits.usageInterval.count() > 0 && understood.usageInterval) {
    arguments.push_back("-usage-interval=" + std::to_string(limits.usageInterval.count()) + "s");
  }
  if (std::string refused = RefusedAddressList(limits.refusedAddresses); !refused.empty() && understood.refuseAddresses) {
    arguments.push_back("-refuse-addresses=" + refused);
  }
  arguments.push_back("-accept-sharing");
  auto child = StartChild(program, arguments, contributorToken);
  _contributor = child;
  Spawn(AwaitExit(child));
  DrainStdout(child);

  auto ready = std::make_shared<Readiness>();
  // The relay's last refusal: why readiness never came, if it does not.
  auto refusal = std::make_shared<std::string>();
  auto decoder = std::make_shared<Utf8Decoder>();
  auto lines = std::make_shared<LineSplitter>();
  Child* raw = child.get();
  Lifeline::Watch watch = lifeline_.watch();
  auto onLine = [this, watch, raw, ready, refusal](const std::string& line) {
    if (auto refused = status::ParseRelayRefusal(line)) *refusal = std::move(*refused);
    if (raw->capturedChars < kCaptureLimit) {
      raw->captured += line + "\n";
      raw->capturedChars += g_utf8_strlen(line.c_str(), static_cast<gssize>(line.size())) + 1;
    }
    if (!watch.alive()) return;
    if (_contributor.get() == raw && status::IsAgentReady(line)) {
      // Each accepted relay session counts from 0 again.
      _usage.sharingSession += 1;
      _usage.bytesToInternet = _usage.bytesFromInternet = 0;
      raw->sharingSession = _usage.sharingSession;
      _emitUsage();
    } else if (_contributor.get() == raw || (raw->draining && raw->sharingSession == _usage.sharingSession)) {
      // A stopping agent's last totals count too: up to a usage interval of
      // sharing would be missing from the figures otherwise.
      if (auto usage = status::ParseSharingUsage(line)) {
        _usage.bytesToInternet = usage->bytesToInternet;
        _usage.bytesFromInternet = usage->bytesFromInternet;
        _emitUsage();
      }
    }
    std::optional<bool> verdict;
    if (status::IsAgentReady(line)) {
      verdict = true;
    } else if (status::IsSharingEnded(line)) {
      verdict = false;
    }
    if (!verdict || !watch.alive()) return;
    if (_contributor.get() == raw && *verdict != _sharingActive) {
      _sharingActive = *verdict;
      _emitChange();
    }
    if (*verdict) {
      ready->complete(nullptr);
      raw->sessionEvent();
    }
  };
  Spawn(ReadPipe(
      child, g_subprocess_get_stderr_pipe(child->process.get()), &Child::stderrDone,
      [decoder, lines, onLine](std::string_view bytes) {
        const bool end = bytes.empty();
        lines->Add(decoder->Decode(bytes, end), end, onLine);
      },
      [ready](const AppError& e) { ready->complete(std::make_exception_ptr(e)); }));
  // Output ended or the process exited before the ready line: fail with what
  // it said. After an exit its last words may still be in the pipe.
  Spawn([](std::shared_ptr<Child> child, std::shared_ptr<Readiness> ready) -> Task<void> {
    co_await child->stderrDone.wait();
    ready->complete(std::make_exception_ptr(AppError(ErrorKind::kState, _contributorStartError(child->captured))));
  }(child, ready));
  Spawn([](std::shared_ptr<Child> child, std::shared_ptr<Readiness> ready) -> Task<void> {
    co_await child->exited.wait();
    co_await child->stderrDone.wait(kErrorOutputGrace);
    ready->complete(std::make_exception_ptr(AppError(ErrorKind::kState, _contributorStartError(child->captured))));
  }(child, ready));

  bool completed = co_await ready->signal.wait(options_.contributorReadyLimit);
  if (!watch.alive()) {
    ready->complete(std::make_exception_ptr(Gone()));
    child->terminate();
    throw Gone();
  }
  std::exception_ptr failure = ready->error;
  if (!completed) {
    std::string why = _("KorvelProxy sharing did not become ready in time.");
    if (!refusal->empty()) {
      // Translators: the relay's own words, in English.
      why = FormatText(_("The relay did not accept this device for sharing: %s"), Bounded(*refusal).c_str());
    }
    failure = std::make_exception_ptr(AppError(ErrorKind::kTimeout, why));
  }
  if (!completed) ready->complete(failure);  // late verdicts change nothing now
  if (failure) {
    child->terminate();
    if (_contributor == child) {
      _contributor.reset();
      _sharingActive = false;
    }
    std::rethrow_exception(failure);
  }

  Spawn(_watch(child, [this, child]() -> Task<void> {
    if (_contributor == child) {
      _contributor.reset();
      _sharingActive = false;
    }
    child->sessionEvent();
    co_return;
  }));
}

Task<void> ProcessTunnelRuntime::_awaitNextAgentSession() {
  Lifeline::Watch watch = lifeline_.watch();
  const auto child = _contributor;
  const auto next = child->nextSession;
  const bool happened = co_await next->wait(options_.contributorReadyLimit);
  if (!watch.alive() || _ended) throw Gone();
  if (_contributor == child && _sharingActive) co_return;
  if (!happened) {
    // It keeps trying on its own; only this start gives up.
    throw AppError(ErrorKind::kTimeout, _("KorvelProxy sharing did not become ready in time."));
  }
  if (_contributor != child && _contributor) {
    // Replaced meanwhile by a start of its own; that one decides.
    co_return;
  }
  throw AppError(ErrorKind::kState, _contributorStartError(child->captured));
}

Task<void> ProcessTunnelRuntime::_disableProxy() {
  _proxyOn = false;
  co_await _systemProxy->disable();
}

Task<void> ProcessTunnelRuntime::_watch(std::shared_ptr<Child> process, std::function<Task<void>()> endAction) {
  Lifeline::Watch watch = lifeline_.watch();
  // All three must end before the end action runs, so output still in the pipes is credited to
  // this child while it is the stored one.
  co_await process->exited.wait();
  co_await process->stdoutDone.wait();
  co_await process->stderrDone.wait();
  if (!watch.alive()) co_return;
  co_await endAction();
  // The end action may itself suspend, so the runtime can have gone in the meantime.
  if (!watch.alive()) co_return;
  _emitChange();
}

Task<void> ProcessTunnelRuntime::_terminateProcess(std::shared_ptr<Child> process) {
  // Copies the limits now and returns the task itself, so the stop does not depend on this object
  // while it waits.
  return TerminateChild(std::move(process), options_.termWait, options_.killWait);
}

Task<void> ProcessTunnelRuntime::_terminateAgent(std::shared_ptr<Child> process) {
  if (!process) co_return;
  process->draining = true;
  co_await TerminateChild(process, options_.termWait, options_.killWait);
  const bool exited = co_await process->exited.wait(milliseconds(0));
  if (exited) co_await process->stderrDone.wait(kAgentLastWords);
  process->draining = false;
}

Task<void> ProcessTunnelRuntime::_endClient() {
  auto taken = std::move(_client);
  _client.reset();
  _clientActive = false;
  co_await _terminateProcess(taken);
}

Task<void> ProcessTunnelRuntime::stopClient() {
  Lifeline::Watch watch = lifeline_.watch();
  co_await _endClient();
  if (!watch.alive()) co_return;
  std::exception_ptr failure;
  try {
    co_await _disableProxy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!watch.alive()) co_return;
  // The client is gone either way; listeners must hear of it.
  _emitChange();
  if (failure) std::rethrow_exception(failure);
}

Task<void> ProcessTunnelRuntime::stopClientForReplacement() {
  Lifeline::Watch watch = lifeline_.watch();
  co_await _endClient();
  if (!watch.alive()) co_return;
  _emitChange();
}

Task<void> ProcessTunnelRuntime::stopContributor() {
  Lifeline::Watch watch = lifeline_.watch();
  ++_contributorStops;
  auto taken = std::move(_contributor);
  _contributor.reset();
  _sharingActive = false;
  co_await _terminateAgent(taken);
  if (!watch.alive()) co_return;
  _emitChange();
}

Task<void> ProcessTunnelRuntime::stopAll() {
  Lifeline::Watch watch = lifeline_.watch();
  _ended = true;
  const auto deadline = Clock::now() + options_.termWait + options_.killWait;
  auto client = std::move(_client);
  _client.reset();
  _clientActive = false;
  auto contributor = std::move(_contributor);
  _contributor.reset();
  _sharingActive = false;

  // Side by side: one limit for both programs, and the restore needs
  // nothing from their ends (no client is stored any more).
  auto clientStopped = std::make_shared<Completion>();
  auto agentStopped = std::make_shared<Completion>();
  auto restored = std::make_shared<Completion>();
  Spawn(CompleteInto(restored, _disableProxy()));
  Spawn(CompleteInto(clientStopped, _terminateProcess(client)));
  Spawn(CompleteInto(agentStopped, _terminateAgent(contributor)));
  co_await clientStopped->done.wait();
  co_await agentStopped->done.wait();
  const auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  const bool finished = co_await restored->done.wait(left);
  if (!watch.alive()) co_return;
  _emitChange();
  if (!finished) {
    // It goes on by itself; if the app ends first, the backup stays and
    // the next start repairs the settings.
    throw AppError(ErrorKind::kTimeout, "Restoring the desktop proxy settings did not finish in time.");
  }
  if (restored->error) std::rethrow_exception(restored->error);
}

Task<void> ProcessTunnelRuntime::activateClient() {
  if (!_client) throw AppError(ErrorKind::kState, _(kNotConnected));
  Lifeline::Watch watch = lifeline_.watch();
  const auto client = _client;
  // Still on the local port from the client this one replaces: an enable
  // would first restore the person's own settings, a moment around the
  // tunnel.
  if (!_proxyOn) {
    co_await _systemProxy->enable();
    if (!watch.alive()) throw Gone();
    _proxyOn = true;
  }
  if (_client != client) {
    // The client ended or was stopped while the settings were applied; its
    // own restore may have come too early to see them.
    try {
      co_await _disableProxy();
    } catch (const std::exception& e) {
      g_warning("Restoring the desktop proxy settings failed: %s", e.what());
    }
    throw AppError(ErrorKind::kState, _(kNotConnected));
  }
  _clientActive = true;
  _emitChange();
}

Task<std::string> ProcessTunnelRuntime::detectExitAddress() {
  if (!_client) throw AppError(ErrorKind::kState, _(kNotConnected));
  std::string extraCa;
  // A value set in the options decides, even an empty one; the build setting counts when none is
  // given.
  if (options_.exitIpAppCa) {
    extraCa = *options_.exitIpAppCa;
  } else if (build::kDevelopmentRelay) {
    extraCa = _findAppCA();
  }
  co_return co_await exitAddressThroughLocalProxy("http://127.0.0.1:" + std::to_string(options_.httpPort),
                                                  options_.exitIpUrl, options_.exitIpTrust, extraCa);
}

Task<void> ProcessTunnelRuntime::dispose() {
  Lifeline::Watch watch = lifeline_.watch();
  std::exception_ptr failure;
  try {
    co_await stopClient();
  } catch (...) {
    // Held back so that a failed restore does not keep the agent running or the streams open.
    failure = std::current_exception();
  }
  if (!watch.alive()) co_return;
  co_await stopContributor();
  if (!watch.alive()) co_return;
  // Closed after both stops because they announce their changes through these streams; later
  // events are dropped by the checks in the emit methods.
  _changes.close();
  usageChanges_.close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::app
