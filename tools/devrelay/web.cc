// The relay's HTTP side: the server, the JSON API, the admin endpoint, and
// the geolocation and what-is-my-address services. Over 600 lines on
// purpose: every handler is short and reads its request through the same
// few helpers (target, header and JSON field readers), so they stay
// together here rather than behind a header of their own.
#include "tools/devrelay/web.h"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <filesystem>

#include "internal/base/net.h"
#include "internal/base/file.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/securetls/client.h"

namespace korvel::devrelay {

namespace beast = boost::beast;
using asio::ip::tcp;
using base::Error;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Server

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  Executor ex;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Null means plain HTTP. ServeSocket tests this to choose between serving the raw socket and
  // doing a TLS handshake first.
  std::shared_ptr<asio::ssl::context> tls;
  // Called inline from Serve, once per request. It returns the finished answer directly instead of
  // awaiting, so a slow handler holds up its whole executor thread.
  Handler handler;
  // Text of the bound endpoint, taken in the constructor so that address() still works after Stop
  // has closed the acceptor.
  std::string address;

  // self keeps the state (and so the acceptor) alive from the moment the
  // task is made.
  static awaitable<void> AcceptLoop(std::shared_ptr<State> self);
  // Static with its own shared_ptr for the same reason as AcceptLoop: a connection may still be
  // running after the HttpServer object is gone.
  static awaitable<void> ServeSocket(std::shared_ptr<State> self, asio::ip::tcp::socket s);
  // A template so that one request loop serves both the bare TCP socket and the TLS stream wrapped
  // around it.
  template <class Stream>
  awaitable<void> Serve(Stream& stream, Peer peer);
};

namespace {

// Runs op under the idle limit; false when it did not finish in time.
template <class Op>
awaitable<std::tuple<boost::system::error_code, size_t>> Bounded(Op op) {
  // The timer is armed once and not renewed as bytes arrive, so the limit spans the whole read,
  // write or handshake. op is held by value because a lambda that is itself a coroutine reaches
  // its captures through the closure object, which must live until that coroutine ends.
  asio::steady_timer t(co_await asio::this_coro::executor, kHttpIdle);
  // Whichever side finishes first wins and the other is cancelled. Index 0 is op and index 1 is
  // the timer. Errors arrive as values, not exceptions, so a failed read also counts as finished
  // and comes back at once with its error code.
  auto r = co_await (op() || t.async_wait(use_nothrow));
  // A timeout is reported as an ordinary error code with zero bytes, so callers need a single test
  // for failure and lateness alike.
  if (r.index() == 1) co_return std::tuple<boost::system::error_code, size_t>{asio::error::timed_out, 0};
  co_return std::get<0>(r);
}

}  // namespace

// Serves one connection: read a request, hand it to handler, write the answer, and repeat while
// the client wants to keep the connection. The caller must keep both the stream and the State
// alive until this returns, since the coroutine holds them by reference.
template <class Stream>
awaitable<void> HttpServer::State::Serve(Stream& stream, Peer peer) {
  // Declared outside the loop because a read may take in bytes of the next request. They stay here
  // for the next parser; a fresh buffer per turn would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each turn of the loop needs a new one.
    http::request_parser<http::string_body> parser;
    // Must be set before the read. A larger body makes the read fail, which ends the connection
    // without an answer.
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await Bounded([&] { return http::async_read(stream, buffer, parser, use_nothrow); });
    // Expected endings: the client closed, went idle, or sent garbage.
    if (ec) co_return;
    Request req = parser.release();
    // Read before req is moved into the handler, because it is needed again after the write.
    bool keep = req.keep_alive();
    http::message_generator msg = handler(std::move(req), peer);
    // The write has the same time limit, so a client that stops reading cannot hold the connection
    // open indefinitely. The lambda takes msg by reference and moves it into the write, which then
    // owns it.
    auto [wec, wn] = co_await Bounded([&]() -> awaitable<std::tuple<boost::system::error_code, size_t>> {
      auto [e, m] = co_await beast::async_write(stream, std::move(msg), use_nothrow);
      co_return std::tuple<boost::system::error_code, size_t>{e, m};
    });
    if (wec || !keep) co_return;
  }
}

// Starts one separate task per accepted socket, so a slow client does not delay the next accept.
// The callback keeps its own copy of self and passes another to each ServeSocket.
awaitable<void> HttpServer::State::AcceptLoop(std::shared_ptr<State> self) {
  auto loop = base::AcceptLoop(*self->acceptor,
                               [self](tcp::socket s) { Spawn(self->ex, ServeSocket(self, std::move(s))); });
  co_await std::move(loop);
}

awaitable<void> HttpServer::State::ServeSocket(std::shared_ptr<State> self, tcp::socket s) {
  Peer peer;
  // The endpoint lookup fails if the client has already gone. The error is taken as a value and
  // peer keeps its defaults, so the connection then runs into its read error in the normal way.
  boost::system::error_code pec;
  auto ep = s.remote_endpoint(pec);
  if (!pec) {
    // Handlers compare and report this text, so the canonical form is preferred, with the plain
    // text as fallback when there is none.
    peer.ip = CanonicalAddress(ep.address().to_string()).value_or(ep.address().to_string());
    peer.port = ep.port();
  }
  if (!self->tls) {
    co_await self->Serve(s, peer);
    boost::system::error_code ignored;
    // Closes the sending side once the last answer is written, so the client sees the end of the
    // stream. An error here is ignored because the client may have disconnected already.
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(s), *self->tls);
  // The handshake runs under the same limit as a request, so a client that connects and stays
  // silent is dropped. The byte count is a filler zero to fit the result type of Bounded.
  auto [hec, hn] = co_await Bounded([&]() -> awaitable<std::tuple<boost::system::error_code, size_t>> {
    auto [e] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    co_return std::tuple<boost::system::error_code, size_t>{e, 0};
  });
  if (hec) co_return;
  co_await self->Serve(tls, peer);
  boost::system::error_code ignored;
  tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

HttpServer::HttpServer(Executor ex, std::unique_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
                       Handler handler)
    : state_(std::make_shared<State>()) {
  state_->ex = ex;
  // Must come before the acceptor is moved away two steps later. It asks the bound socket, so when
  // port 0 was requested the text holds the port the system chose.
  state_->address = base::EndpointText(acceptor->local_endpoint());
  state_->acceptor = std::move(acceptor);
  state_->tls = std::move(tls);
  state_->handler = std::move(handler);
}

HttpServer::~HttpServer() { Stop(); }

// Hands over state_ and not this, so the loop does not depend on the HttpServer object staying
// alive.
void HttpServer::Start() { Spawn(state_->ex, State::AcceptLoop(state_)); }

// Closing the acceptor cancels the pending accept. Connections already accepted carry on, each
// with its own reference to the State, until they end by themselves. A second call, such as the
// one from the destructor after an explicit Stop, does nothing further.
void HttpServer::Stop() {
  boost::system::error_code ec;
  state_->acceptor->close(ec);
}

std::string HttpServer::address() const { return state_->address; }

base::Result<std::shared_ptr<asio::ssl::context>> ServerTls(const KeyMaterial& keys, bool min_tls13) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(keys.server_cert_file, ec);
  // Skipped when the certificate failed to load, so that ec keeps the first error for the message
  // below.
  if (!ec) ctx->use_private_key_file(keys.server_key_file, asio::ssl::context::pem, ec);
  if (ec) return Error::New("load server certificate: " + ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), min_tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // The relay moves every byte twice: it picks the quickest suite itself.
  SSL_CTX_set_ciphersuites(ctx->native_handle(), securetls::kCipherSuites);
  // Makes the order of the relay's own list decide, where otherwise the client's preference would.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  return ctx;
}

// ---------------------------------------------------------------------------
// Answers

namespace {

// An answer that must not be cached, with its body.
http::message_generator Fresh(const Request& req, http::status status, std::string_view type, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Computes Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  return res;
}

}  // namespace

http::message_generator JsonResponse(const Request& req, http::status status, const OrderedJson& body) {
  return Fresh(req, status, "application/json; charset=utf-8", body.dump());
}

// The shape shared by the API and admin errors: "error" holds text for people and "code" a fixed
// word a client can test, so changing a code can break clients while rewording a message need not.
http::message_generator ApiError(const Request& req, http::status status, std::string_view message,
                                 std::string_view code) {
  OrderedJson body;
  body["error"] = std::string(message);
  body["code"] = std::string(code);
  return JsonResponse(req, status, body);
}

namespace {

http::message_generator Empty(const Request& req, http::status status) {
  http::response<http::empty_body> res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

http::message_generator Text(const Request& req, http::status status, std::string body) {
  return Fresh(req, status, "text/plain; charset=utf-8", std::move(body));
}

// Value of one hex digit, or -1 for another character. Setting bit 0x20 turns upper case into
// lower: 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10 = 15. Digits are handled first, before
// the bit is touched.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX and turns '+' into a space, as in form-encoded queries. A '%' without two hex digits
// after it is copied unchanged, so "%41+5%" gives "A 5%". Malformed input is never rejected.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A request target cut at its first '?'. The path is left as sent, still percent-encoded, while
// query keys and values are decoded.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D stays part of its key or value.
// "/json?a=1&b&a=2" gives path "/json", a = "1" and b = "".
Target SplitTarget(std::string_view target) {
  Target t;
  size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    // emplace does not overwrite, so the first of several equal keys wins.
    t.query.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return t;
}

// Finds the field without regard to case and trims the value. A missing header and an empty one
// both give "", so callers cannot tell them apart.
std::string Header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return "";
  return std::string(base::TrimSpace(std::string_view(it->value().data(), it->value().size())));
}

// Takes the token from "Authorization: Bearer ...", with the scheme in any case. A missing header,
// another scheme or a scheme without a token gives "".
std::string BearerToken(const Request& req) {
  std::string auth = Header(req, "authorization");
  static constexpr std::string_view kBearer = "bearer ";
  if (auth.size() < kBearer.size() || !base::EqualFold(auth.substr(0, kBearer.size()), kBearer)) return "";
  return std::string(base::TrimSpace(std::string_view(auth).substr(kBearer.size())));
}

// Parses the body as a JSON object; nullopt (and the error answer) if not.
std::optional<Json> JsonBody(const Request& req) {
  // With the last argument false, a syntax error yields a discarded value instead of an exception.
  // The callers turn the nullopt into their own 400 answer.
  Json j = Json::parse(req.body(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text field: absent or null gives "", another type is an error.
std::optional<std::string> TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::array<uint64_t, 3>> VersionParts(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));
  std::array<uint64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // The first two parts end at a dot; the third takes all that remains, so an extra dot ends up
    // in it and fails the digit test.
    size_t end = i < 2 ? v.find('.') : v.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = v.substr(0, end);
    if (!base::AllDigits(part)) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[static_cast<size_t>(i)]);
    if (ec != std::errc()) return std::nullopt;
    v.remove_prefix(i < 2 ? end + 1 : end);
  }
  return out;
}

// ---------------------------------------------------------------------------
// API

Api::Api(Registry& registry, Hub& hub, const GeoTable& geo, const KeyMaterial& keys, ApiSettings settings,
         base::LogFunc log)
    : registry_(registry), hub_(hub), geo_(geo), keys_(keys), settings_(std::move(settings)), log_(std::move(log)) {}

// The name is trimmed and lower-cased because /admin/ban stores its entries that way. A client
// that sends no machine header has an empty machine, which must not be looked up as if it were an
// identifier.
bool Api::Banned(const std::string& name, const std::string& machine) const {
  return settings_.banned.count(base::ToLower(base::TrimSpace(name))) || (!machine.empty() && settings_.banned.count(machine));
}

// Routes a request through gates whose order matters: update paths first, then unknown paths, then
// the version check, then registration, and last the device token. A newcomer can register without
// a token, and an outdated app gets 426 before its token is looked at.
http::message_generator Api::Handle(Request&& req, const Peer& peer) {
  (void)peer;
  Target t = SplitTarget(std::string_view(req.target().data(), req.target().size()));
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool post = req.method() == http::verb::post;

  // Updates stay reachable for an outdated app: it needs them to recover.
  if (t.path == "/v1/app/update") {
    if (!get) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
    return UpdateOffer(req);
  }
  static constexpr std::string_view kDownload = "/v1/app/download/";
  if (t.path.rfind(kDownload, 0) == 0) {
    if (!get) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
    return Download(req, std::string_view(t.path).substr(kDownload.size()));
  }

  const bool known = t.path == "/v1/devices/register" || t.path == "/v1/exits" || t.path == "/v1/community" ||
                     t.path == "/v1/community/consent" || t.path == "/v1/network/report";
  // Answered before the version and token checks, so a wrong path gives 404 whatever the client's
  // state.
  if (!known) return ApiError(req, http::status::not_found, "not found", "not_found");

  auto outdated = [&] {
    // An admin-forced 426 covers registration too, since this check comes before it. A forced 401
    // is tested further down and leaves registration working.
    if (settings_.force_status == 426) return true;
    if (settings_.min_app_version.empty()) return false;
    auto have = VersionParts(Header(req, "x-korvelproxy-version"));
    auto need = VersionParts(settings_.min_app_version);
    // Refuses only when both versions can be parsed and the client's is lower. A missing or
    // unreadable version header lets the request through.
    return have && need && *have < *need;
  };
  if (outdated()) {
    return ApiError(req, http::status::upgrade_required,
                    "This version of KorvelProxy is no longer supported. Please install the update.",
                    "upgrade_required");
  }

  if (t.path == "/v1/devices/register") {
    if (!post) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
    return Register(req);
  }

  const Device* device = registry_.ByConsumerToken(BearerToken(req));
  if (!device || settings_.force_status == 401) {
    return ApiError(req, http::status::unauthorized, "This device is no longer authorized.", "unauthorized");
  }
  // A copy, so the handlers do not hold a pointer into the registry while Consent changes the same
  // record.
  Device d = *device;
  if (t.path == "/v1/exits") {
    if (!get) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
    return Exits(req);
  }
  if (t.path == "/v1/community") {
    if (!get) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
    return Community(req, d);
  }
  // Just the consent and report paths can get this far, and both take POST.
  if (!post) return ApiError(req, http::status::method_not_allowed, "method not allowed", "method_not_allowed");
  if (t.path == "/v1/community/consent") return Consent(req, d);
  return Report(req);
}

// Checks the ban before the invite code, so a banned device gets device_banned whatever code it
// sends. The registry is touched only after every check has passed.
http::message_generator Api::Register(const Request& req) {
  auto body = JsonBody(req);
  if (!body) return ApiError(req, http::status::bad_request, "The request body is not a JSON object.", "bad_request");
  auto invite = TextField(*body, "invite_code");
  auto name = TextField(*body, "device_name");
  if (!invite || !name) {
    return ApiError(req, http::status::bad_request, "invite_code and device_name must be strings.", "bad_request");
  }
  std::string machine = Header(req, "x-korvelproxy-machine");
  std::string code(base::TrimSpace(*invite));
  if (Banned(*name, machine)) {
    if (log_) log_(fmt::format("registration refused: device {:?} is banned", *name));
    return ApiError(req, http::status::forbidden, "This device has been blocked from using KorvelProxy.",
                    "device_banned");
  }
  // With require_invite set, an empty code stops here. Otherwise an empty code is accepted even
  // when a list of codes is configured.
  if (code.empty() && settings_.require_invite) {
    return ApiError(req, http::status::forbidden, "An invite code is required to activate this device.",
                    "invite_required");
  }
  // Checks a code that was given, and only against a non-empty list. With the list {A}, "A" passes
  // and "B" is refused; with no list, any code passes.
  if (!code.empty() && !settings_.invite_codes.empty() && !settings_.invite_codes.count(code)) {
    return ApiError(req, http::status::forbidden, "This invite code is not valid.", "invalid_invite_code");
  }
  auto dev = registry_.Register(std::string(base::TrimSpace(*name)), machine);
  if (!dev.ok()) {
    if (log_) log_(fmt::format("registration failed: {}", dev.error()));
    return ApiError(req, http::status::internal_server_error, "The relay could not register this device.",
                    "internal_error");
  }
  if (log_) log_(fmt::format("device registered: id={} name={:?}", dev->id, dev->name));
  OrderedJson out;
  // The client needs both tokens later: Handle looks up the consumer token from the Authorization
  // header, and Consent compares the contributor token from the body.
  out["device_id"] = dev->id;
  out["consumer_token"] = dev->consumer_token;
  out["contributor_token"] = dev->contributor_token;
  return JsonResponse(req, http::status::created, out);
}

// Lists what the hub reports at this moment. The label is "City, Country", or the country name
// alone when no city is known. The exit's address is not included here; the admin state shows it.
http::message_generator Api::Exits(const Request& req) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : hub_.Exits()) {
    const auto& loc = e.info.location;
    std::string country = CountryName(loc.country);
    OrderedJson x;
    x["id"] = e.info.device_id;
    x["name"] = "Exit " + e.info.device_id;
    x["country"] = loc.country;
    x["country_name"] = country;
    x["city"] = loc.city;
    x["location_label"] = loc.city.empty() ? country : loc.city + ", " + country;
    x["active_sessions"] = e.active_streams;
    x["bytes_to_internet"] = e.bytes_to_internet;
    x["bytes_from_internet"] = e.bytes_from_internet;
    x["max_connections"] = 0;
    x["geo_verified"] = geo_.Known(e.info.address);
    x["managed"] = false;
    list.push_back(std::move(x));
  }
  OrderedJson out;
  out["exits"] = std::move(list);
  return JsonResponse(req, http::status::ok, out);
}

OrderedJson Api::CommunityJson(const Device& d) const {
  OrderedJson out;
  out["required_consent_version"] = kConsentVersion;
  out["consent_accepted"] = d.consent_accepted;
  // Needs both halves: a connected agent without consent does not count as sharing, nor does
  // consent without an agent.
  out["sharing_active"] = d.consent_accepted && hub_.AgentConnected(d.id);
  out["max_connections"] = 0;
  return out;
}

http::message_generator Api::Community(const Request& req, const Device& d) {
  return JsonResponse(req, http::status::ok, CommunityJson(d));
}

// Records or withdraws consent for the device that the bearer token named. The body must also
// carry that device's contributor token, so the consumer token alone is not enough.
http::message_generator Api::Consent(const Request& req, const Device& d) {
  auto body = JsonBody(req);
  if (!body) return ApiError(req, http::status::bad_request, "The request body is not a JSON object.", "bad_request");
  auto token = TextField(*body, "contributor_token");
  auto version = TextField(*body, "consent_version");
  auto accepted = body->find("accepted");
  if (!token || !version || (accepted != body->end() && !accepted->is_null() && !accepted->is_boolean())) {
    return ApiError(req, http::status::bad_request, "The consent request is malformed.", "bad_request");
  }
  if (base::TrimSpace(*token) != d.contributor_token) {
    return ApiError(req, http::status::forbidden, "The contributor token does not belong to this device.",
                    "token_mismatch");
  }
  if (*version != "community-free-v1" && *version != "community-free-v2") {
    return ApiError(req, http::status::bad_request, "This consent version is not known.", "unknown_consent_version");
  }
  // An absent or null "accepted" counts as false and therefore follows the withdrawal path below.
  bool yes = accepted != body->end() && accepted->is_boolean() && accepted->get<bool>();
  if (Error e = registry_.SetConsent(d.id, *version, yes)) {
    if (log_) log_(fmt::format("consent not recorded: {}", e));
    return ApiError(req, http::status::internal_server_error, "The relay could not record the consent.",
                    "internal_error");
  }
  // Withdrawn consent ends the sharing at once.
  if (!yes) hub_.DisconnectAgent(d.id);
  // d was copied before the change, so the record is read again to report the new consent. The old
  // copy is used only if the device can no longer be found.
  const Device* now = registry_.ById(d.id);
  return JsonResponse(req, http::status::ok, CommunityJson(now ? *now : d));
}

http::message_generator Api::Report(const Request& req) {
  // Checks only that the body parses. Judge decides whether the content is usable, and its error
  // text goes back to the client with a 400.
  Json body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded()) {
    return ApiError(req, http::status::bad_request, "The request body is not a JSON object.", "bad_request");
  }
  auto verdict = geo_.Judge(body);
  if (!verdict.ok()) return ApiError(req, http::status::bad_request, verdict.error().message(), "bad_request");
  return JsonResponse(req, http::status::ok, *verdict);
}

// Reads offer.json anew on each request, so an edited offer takes effect without a restart. No
// directory or no file means there is no update and gives 204; a file that exists but cannot be
// used gives 500 and a log line.
http::message_generator Api::UpdateOffer(const Request& req) {
  namespace fs = std::filesystem;
  fs::path offer_file = fs::path(settings_.update_dir) / "offer.json";
  if (settings_.update_dir.empty() || !fs::exists(offer_file)) return Empty(req, http::status::no_content);
  auto text = base::ReadFile(offer_file.string());
  // A file that cannot be read becomes a null value, which the object test below catches together
  // with broken JSON.
  Json offer = text.ok() ? Json::parse(*text, nullptr, false) : Json();
  auto fail = [&](std::string why) {
    if (log_) log_("update offer not served: " + why);
    return ApiError(req, http::status::internal_server_error, "The update offer is unavailable.", "internal_error");
  };
  if (!offer.is_object()) return fail(offer_file.string() + " is not a JSON object");
  OrderedJson out;
  out["version"] = offer.value("version", "");
  std::string sha;
  uint64_t size = 0;
  std::string file = offer.value("file", "");
  if (!file.empty()) {
    // Joining an absolute path would discard update_dir, and "a/b" would leave its top level; both
    // contain a slash. "." and ".." do not, so they are tested by name.
    if (file.find('/') != std::string::npos || file == "." || file == "..") return fail("\"file\" must be a plain name");
    // Digest and size come from the file itself, not from offer.json, so they match what Download
    // will send.
    auto digest = DigestFile((fs::path(settings_.update_dir) / file).string());
    if (!digest.ok()) return fail(digest.error().message());
    sha = digest->hex;
    size = digest->size;
    std::string host = Header(req, "host");
    out["download_url"] = "https://" + host + "/v1/app/download/" + file;
  } else {
    // An offer served elsewhere names its digest; the relay only signs it.
    out["download_url"] = offer.value("download_url", "");
    sha = base::ToLower(offer.value("sha256", ""));
    size = offer.value("size_bytes", uint64_t{0});
  }
  // The signature covers the 32 raw digest bytes, not their hex text, so the pairs are decoded
  // first: "0aff" gives the bytes 0x0a and 0xff. A verifier has to decode "sha256" in the same
  // way.
  std::string raw;
  for (size_t i = 0; i + 1 < sha.size(); i += 2) {
    int hi = FromHex(sha[i]), lo = FromHex(sha[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid sha256");
    raw.push_back(static_cast<char>(hi * 16 + lo));
  }
  // The loop drops an odd last character, so 65 digits would also give 32 bytes. The test on the
  // text length catches that case.
  if (raw.size() != 32 || sha.size() != 64) return fail("invalid sha256");
  auto sig = SignEd25519(keys_.update_private_pem, raw);
  if (!sig.ok()) return fail(sig.error().message());
  out["sha256"] = sha;
  out["signature"] = Base64(*sig);
  out["size_bytes"] = size;
  out["release_notes"] = offer.value("release_notes", "");
  out["required"] = offer.value("required", false);
  return JsonResponse(req, http::status::ok, out);
}

http::message_generator Api::Download(const Request& req, std::string_view name) {
  namespace fs = std::filesystem;
  auto text = base::ReadFile((fs::path(settings_.update_dir) / "offer.json").string());
  Json offer = text.ok() ? Json::parse(*text, nullptr, false) : Json();
  // Only the offered file is served: nothing else in the state directory.
  if (!offer.is_object() || name.empty() || offer.value("file", "") != name) {
    return ApiError(req, http::status::not_found, "not found", "not_found");
  }
  http::file_body::value_type body;
  beast::error_code ec;
  body.open((fs::path(settings_.update_dir) / std::string(name)).c_str(), beast::file_mode::scan, ec);
  if (ec) return ApiError(req, http::status::not_found, "not found", "not_found");
  // Taken before body is moved into the response.
  auto size = body.size();
  // HEAD gets the same type and length as GET but no content, which is why the length is set by
  // hand on an empty body.
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    return res;
  }
  // Built in place because the open file can be moved but not copied. The body is read from disk
  // in pieces as it is sent, not loaded into memory first.
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::content_type, "application/octet-stream");
  res.content_length(size);
  res.keep_alive(req.keep_alive());
  return res;
}

// ---------------------------------------------------------------------------
// Admin

http::message_generator Api::HandleAdmin(Request&& req, const Peer& peer) {
  // The listener is bound to loopback; this guards a misconfiguration.
  auto a = CanonicalAddress(peer.ip);
  // Accepts ::1 and every IPv4 address that begins with 127. A connection whose endpoint could not
  // be read has an empty address and is refused.
  if (!a || (*a != "127.0.0.1" && *a != "::1" && a->rfind("127.", 0) != 0)) {
    return ApiError(req, http::status::forbidden, "admin is loopback-only", "forbidden");
  }
  Target t = SplitTarget(std::string_view(req.target().data(), req.target().size()));
  if (t.path == "/admin/state" && req.method() == http::verb::get) {
    OrderedJson devices = OrderedJson::array();
    // The tokens of each device are left out of this listing.
    for (const auto& d : registry_.All()) {
      OrderedJson x;
      x["id"] = d.id;
      x["name"] = d.name;
      x["consent_accepted"] = d.consent_accepted;
      x["agent_connected"] = hub_.AgentConnected(d.id);
      devices.push_back(std::move(x));
    }
    OrderedJson exits = OrderedJson::array();
    for (const auto& e : hub_.Exits()) {
      OrderedJson x;
      x["id"] = e.info.device_id;
      x["country"] = e.info.location.country;
      x["city"] = e.info.location.city;
      x["address"] = e.info.address;
      x["active_streams"] = e.active_streams;
      exits.push_back(std::move(x));
    }
    OrderedJson out;
    out["devices"] = std::move(devices);
    out["exits"] = std::move(exits);
    out["clients"] = hub_.ClientCount();
    out["streams"] = hub_.StreamCount();
    out["force_status"] = settings_.force_status;
    return JsonResponse(req, http::status::ok, out);
  }
  // From here on only POST is served. The body is checked before the path, so an unknown path with
  // a bad body gives 400 and not 404.
  if (req.method() != http::verb::post) return ApiError(req, http::status::not_found, "not found", "not_found");
  auto body = JsonBody(req);
  if (!body) return ApiError(req, http::status::bad_request, "body must be a JSON object", "bad_request");
  if (t.path == "/admin/force-status") {
    auto s = body->find("status");
    // A missing or non-integer status becomes -1, which the next test rejects. 0 turns forcing
    // off.
    int status = s != body->end() && s->is_number_integer() ? s->get<int>() : -1;
    if (status != 0 && status != 401 && status != 426) {
      return ApiError(req, http::status::bad_request, "status must be 0, 401 or 426", "bad_request");
    }
    // Handle reads this on later requests, so the value holds until it is set again. The update
    // and download paths answer before it is checked.
    settings_.force_status = status;
    if (log_) log_(fmt::format("admin: API forced status is now {}", status));
    return JsonResponse(req, http::status::ok, OrderedJson{{"force_status", status}});
  }
  if (t.path == "/admin/ban" || t.path == "/admin/unban") {
    auto who = TextField(*body, "device");
    if (!who || who->empty()) return ApiError(req, http::status::bad_request, "\"device\" is required", "bad_request");
    // Normalised the same way as the name in Banned; without this, an entry such as "Laptop "
    // would not match. Unbanning uses the same key, so case and outer spaces need not agree with
    // the original request.
    std::string key = base::ToLower(base::TrimSpace(*who));
    if (t.path == "/admin/ban") settings_.banned.insert(key);
    else settings_.banned.erase(key);
    return JsonResponse(req, http::status::ok, OrderedJson{{"banned", OrderedJson(std::vector<std::string>(
                                                                          settings_.banned.begin(), settings_.banned.end()))}});
  }
  if (t.path == "/admin/disconnect-agent") {
    auto id = TextField(*body, "device_id");
    if (!id || id->empty()) return ApiError(req, http::status::bad_request, "\"device_id\" is required", "bad_request");
    // Asked before the disconnect, since afterwards the answer would no longer say whether an
    // agent had been there.
    bool was = hub_.AgentConnected(*id);
    hub_.DisconnectAgent(*id);
    return JsonResponse(req, http::status::ok, OrderedJson{{"disconnected", was}});
  }
  return ApiError(req, http::status::not_found, "not found", "not_found");
}

// ---------------------------------------------------------------------------
// Geolocation and what-is-my-address

http::message_generator HandleGeolocation(const GeoTable& geo, Request&& req, const Peer& peer) {
  Target t = SplitTarget(std::string_view(req.target().data(), req.target().size()));
  if (req.method() != http::verb::get) return Text(req, http::status::method_not_allowed, "method not allowed\n");
  static constexpr std::string_view kPrefix = "/json";
  std::string_view path = t.path;
  if (path.rfind(kPrefix, 0) != 0) return Text(req, http::status::not_found, "not found\n");
  path.remove_prefix(kPrefix.size());
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // SplitTarget leaves the path encoded, so it is decoded here. The "fields" value was already
  // decoded with the query.
  std::string query = path.empty() ? peer.ip : PercentDecode(path);
  auto fields = t.query.find("fields");
  return JsonResponse(req, http::status::ok, geo.Answer(query, fields == t.query.end() ? "" : fields->second));
}

http::message_generator HandleWhatIsMyAddress(const Hub& hub, Request&& req, const Peer& peer) {
  Target t = SplitTarget(std::string_view(req.target().data(), req.target().size()));
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return Text(req, http::status::method_not_allowed, "method not allowed\n");
  }
  if (t.path != "/") return Text(req, http::status::not_found, "not found\n");
  std::string address = peer.ip;
  // The hub is asked by address and port together, which identifies this one connection. If it
  // returns an exit address, that replaces the socket's own, so a client coming through the relay
  // sees its exit; any other client sees the address it connected from.
  if (auto exit = hub.JoinedPeer(base::JoinHostPort(peer.ip, std::to_string(peer.port)))) address = *exit;
  return Text(req, http::status::ok, address + "\n");
}

}  // namespace korvel::devrelay
