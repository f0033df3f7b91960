/*
 * Sends the app's relay calls as JSON over HTTPS and works out the network eligibility verdict
 * from a separate geolocation lookup. The relay calls build a path or body and end in _request,
 * which waits for the shared client, the version and the machine identifier, sends, and turns the
 * answer into Json or an exception. networkEligibility chains the lookup, a report to the relay
 * and a timed cache. The client and both texts are made on first use and shared; close() drops
 * just the client. Calls can outlast the object, so they copy what they need before waiting or
 * check the lifeline afterwards.
 */
#include "src/services/exit_api.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include "src/support/ascii_text.h"
#include "src/support/http_fetch.h"
#include "src/support/staged_ca_file.h"

namespace korvel::app {

namespace {

using std::chrono::milliseconds;

// Both lookup URLs end in this list, and the tests compare it literally, so a change here must be
// made there too.
constexpr char kLookupFields[] = "status,message,query,mobile,proxy,hosting,isp,country,countryCode,city";

// Caps on what an answer may hold: the API's JSON is small, and the
// geolocation answer is a few hundred bytes.
constexpr size_t kMaxApiAnswer = 1024 * 1024;
// 64 KiB is 65,536 bytes; a longer answer makes the fetch fail, which _lookup turns into the
// default verdict.
constexpr size_t kMaxLookupAnswer = 64 * 1024;

// API and lookups go straight to the network: never through the desktop's
// proxy settings, which point at our own tunnel while connected.
GRef<GProxyResolver> DirectResolver() { return GRef<GProxyResolver>(g_simple_proxy_resolver_new(nullptr, nullptr)); }

// A TLS database that trusts exactly the certificates of the file.
GRef<GTlsDatabase> DatabaseFromFile(const std::string& path) {
  // GLib reports failure by a null result plus an error; the text is copied into the exception
  // before the error is freed.
  GErrorPtr error;
  GTlsDatabase* db = g_tls_file_database_new(path.c_str(), error.out());
  if (!db) throw AppError(ErrorKind::kFile, std::string("Could not load the relay CA: ") + error->message);
  return GRef<GTlsDatabase>(db);
}

// Appends and does not replace, so the order of the calls is the order of the headers in the
// request.
void AppendHeader(SoupMessage* msg, const char* name, const std::string& value) {
  soup_message_headers_append(soup_message_get_request_headers(msg), name, value.c_str());
}

}  // namespace

// Just stores its arguments: neither source is asked and no CA is loaded until the first relay
// request.
KorvelExitApi::KorvelExitApi(std::string baseUrl, std::shared_ptr<AssetBundle> assetBundle,
                             TextSource versionSource, TextSource machineIdSource, std::string geoBaseUrl,
                             Options options)
    : baseUrl_(std::move(baseUrl)),
      assetBundle_(std::move(assetBundle)),
      versionSource_(std::move(versionSource)),
      machineIdSource_(std::move(machineIdSource)),
      geoBaseUrl_(std::move(geoBaseUrl)),
      options_(std::move(options)) {}

KorvelExitApi::~KorvelExitApi() = default;
KorvelExitApi::RelayClient::~RelayClient() = default;

// Starts the source on the first call and hands the same result to later ones. Nothing resets it,
// not even close(), so the source is asked once in the object's life.
Shared<std::string> KorvelExitApi::_version() {
  if (!_cachedVersion.valid()) _cachedVersion = Shared<std::string>::Start(versionSource_());
  return _cachedVersion;
}

// Works as _version does. An empty identifier is a valid result and makes _request leave its
// header out.
Shared<std::string> KorvelExitApi::_machine() {
  if (!_cachedMachine.valid()) _cachedMachine = Shared<std::string>::Start(machineIdSource_());
  return _cachedMachine;
}

Shared<KorvelExitApi::ClientRef> KorvelExitApi::_sharedRelayClient() {
  // Stored before anyone waits, so requests that start together share it.
  if (!_cachedRelayClient) _cachedRelayClient = Shared<ClientRef>::Start(_createRelayClient());
  // Hands out a copy of the handle, so a waiting request keeps its client even after close() has
  // emptied the cache.
  return *_cachedRelayClient;
}

Task<KorvelExitApi::ClientRef> KorvelExitApi::_createRelayClient() {
  // The local copy keeps the bundle alive through the wait; after it, no member of the object is
  // touched.
  std::shared_ptr<AssetBundle> bundle = assetBundle_;
  std::string pem = co_await bundle->LoadString(kCaAsset);
  // Stops an empty or wrong asset here, before a trust database is built from it. This looks for
  // the PEM marker alone; the certificate itself is parsed when the database loads.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw AppError(ErrorKind::kFormat, "The relay CA file holds no certificate.");
  }
  auto client = std::make_shared<RelayClient>();
  // GLib's file database takes a path and not a text, so the PEM has to be put in a file, which
  // the client then owns.
  client->ca = std::make_unique<StagedCaFile>(pem);
  GRef<GTlsDatabase> db = DatabaseFromFile(client->ca->path());
  GRef<GProxyResolver> direct = DirectResolver();
  // The property list is variadic: the timeouts must be passed as guint, in whole seconds, and the
  // list must end in null. The session takes its own references, so db and direct may go out of
  // scope here.
  client->session = GRef<SoupSession>(soup_session_new_with_options(
      "timeout", static_cast<guint>(kReadInactivityTimeout.count()), "idle-timeout",
      static_cast<guint>(kIdleTimeout.count()), "tls-database", db.get(), "proxy-resolver", direct.get(), nullptr));
  co_return client;
}

// The one path to the relay. The strings come by value, so they live in the coroutine while it
// waits; method is a bare pointer, and the callers pass literals.
Task<Json> KorvelExitApi::_request(const char* method, std::string path, std::optional<OrderedJson> body,
                                   std::optional<std::string> consumerToken) {
  // Everything this needs from the object is taken before the first wait.
  std::string url = baseUrl_ + path;
  // The three results are requested before the first wait, so they can make progress side by side.
  // If one has failed, waiting for it below throws and no request is sent.
  Shared<ClientRef> clientResult = _sharedRelayClient();
  Shared<std::string> versionResult = _version();
  Shared<std::string> machineResult = _machine();
  // A reference of its own keeps the cancellable valid should the object go away during the fetch.
  GRef<GCancellable> cancel = GRef<GCancellable>::Retain(lifeline_.cancellable());
  milliseconds connectLimit = options_.connectTimeout;
  milliseconds headLimit = options_.responseHeadTimeout;
  milliseconds totalLimit = options_.totalTimeout;

  ClientRef client = co_await clientResult;
  std::string version = co_await versionResult;
  std::string machine = co_await machineResult;

  HttpFetchOptions fetch;
  fetch.what = "The relay's answer";
  fetch.maxBody = kMaxApiAnswer;
  fetch.total = totalLimit;
  fetch.connect = connectLimit;
  fetch.head = headLimit;
  // Never followed: a hop could lead the identifying headers out in clear.
  fetch.redirects = RedirectRule::kRefuse;
  // Capturing by reference works because this coroutine's locals stay in place until FetchText is
  // done. The order of the calls inside fixes the header order that the tests check.
  fetch.prepare = [&](SoupMessage* msg) {
    // A stored token may end in a newline: "tok\n" is sent as "Bearer tok".
    if (consumerToken) AppendHeader(msg, "Authorization", "Bearer " + TrimBlanks(*consumerToken));
    if (body) AppendHeader(msg, "Content-Type", "application/json; charset=utf-8");
    AppendHeader(msg, "Accept", "application/json");
    AppendHeader(msg, "X-KorvelProxy-Version", version);
    AppendHeader(msg, "X-KorvelProxy-Platform", "linux");
    if (!machine.empty()) AppendHeader(msg, "X-KorvelProxy-Machine", machine);
    if (body) {
      // Compact output, with invalid UTF-8 replaced by U+FFFD; the default handler would throw on,
      // say, a malformed device name.
      std::string text = body->dump(-1, ' ', false, Json::error_handler_t::replace);
      // g_bytes_new copies the text, and the message takes its own reference, so text and bytes
      // can both be let go inside this block.
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      // No content type here: the header above keeps its place in the order.
      soup_message_set_request_body_from_bytes(msg, nullptr, bytes);
      g_bytes_unref(bytes);
    }
  };

  HttpAnswer answer = co_await FetchText(client->session.get(), method, url, std::move(fetch), cancel.get());
  // Comes before the status check, so a malformed error page is a format error as well and not a
  // RelayApiException.
  if (!IsValidUtf8(answer.body)) throw AppError(ErrorKind::kFormat, "The relay's answer is not valid UTF-8.");

  // 201 counts only for a call with a body: a POST answered 201 succeeds, a GET answered 201
  // throws with status 201.
  bool success = answer.status == 200 || (body && answer.status == 201);
  if (!success) {
    std::string message = "Relay returned " + std::to_string(answer.status);
    std::string code;
    // Without exceptions a parse failure gives a discarded value, which is no object, so an HTML
    // page with 503 keeps the message "Relay returned 503".
    Json j = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      auto error = j.find("error");
      bool errorPresent = error != j.end() && !error->is_null();
      // A missing or null error keeps the default message but still lets code through; a string
      // replaces the message. With any other type, as in {"error": 5, "code": "x"}, both members
      // are ignored.
      if (!errorPresent || error->is_string()) {
        if (errorPresent) message = error->get<std::string>();
        auto c = j.find("code");
        if (c != j.end() && c->is_string()) code = c->get<std::string>();
      }
    }
    throw RelayApiException(static_cast<int>(answer.status), message, code);
  }
  Json j = ParseJsonStrict(answer.body);
  RequireObject(j, "The relay's answer");
  co_return j;
}

// Plain forwarding and no coroutine: the arguments are moved straight into _request.
Task<Json> KorvelExitApi::_post(std::string path, OrderedJson body, std::optional<std::string> consumerToken) {
  return _request("POST", std::move(path), std::move(body), std::move(consumerToken));
}

Task<Json> KorvelExitApi::_postAuthenticated(std::string path, OrderedJson body, std::string consumerToken) {
  return _post(std::move(path), std::move(body), std::move(consumerToken));
}

// Having no body, the call sends no Content-Type and accepts 200 alone.
Task<Json> KorvelExitApi::_getAuthenticated(std::string path, std::string consumerToken) {
  return _request("GET", std::move(path), std::nullopt, std::move(consumerToken));
}

Task<DeviceRegistration> KorvelExitApi::registerDevice(std::string deviceName, std::string inviteCode) {
  OrderedJson body = OrderedJson::object();
  // OrderedJson writes members in the order they are added, so invite_code comes first in the text
  // sent.
  body["invite_code"] = TrimBlanks(inviteCode);
  body["device_name"] = TrimBlanks(deviceName);
  Json j = co_await _post("/v1/devices/register", std::move(body), std::nullopt);
  DeviceRegistration r{OptionalString(j, "consumer_token"), OptionalString(j, "contributor_token")};
  // A missing token reads as empty, so this catches both cases; a caller gets either two tokens or
  // an exception.
  if (r.consumerToken.empty() || r.contributorToken.empty()) {
    throw AppError(ErrorKind::kFormat, "The relay returned an incomplete device.");
  }
  co_return r;
}

Task<std::vector<ExitNode>> KorvelExitApi::listExits(std::string consumerToken) {
  Json j = co_await _getAuthenticated("/v1/exits", std::move(consumerToken));
  // A missing or null list means no exits, but another type, such as an object, throws. One bad
  // element makes fromJson throw and fails the whole call, so no partial list is returned.
  CheckOptionalType(j, "exits", JsonType::kArray);
  std::vector<ExitNode> exits;
  auto it = j.find("exits");
  if (it == j.end() || it->is_null()) co_return exits;
  for (const Json& e : *it) exits.push_back(ExitNode::fromJson(e));
  co_return exits;
}

Task<CommunityStatus> KorvelExitApi::communityStatus(std::string consumerToken) {
  Json j = co_await _getAuthenticated("/v1/community", std::move(consumerToken));
  co_return CommunityStatus::fromJson(j);
}

Task<CommunityStatus> KorvelExitApi::acceptCommunityConsent(std::string consentVersion, std::string consumerToken,
                                                            std::string contributorToken) {
  OrderedJson body = OrderedJson::object();
  body["contributor_token"] = TrimBlanks(contributorToken);
  // Sent exactly as given, unlike the tokens: " v2 " keeps its blanks.
  body["consent_version"] = consentVersion;
  body["accepted"] = true;
  Json j = co_await _postAuthenticated("/v1/community/consent", std::move(body), std::move(consumerToken));
  co_return CommunityStatus::fromJson(j);
}

std::string KorvelExitApi::_networkLookupUri() const {
  return geoBaseUrl_ + "/json/?fields=" + kLookupFields;
}

std::string KorvelExitApi::_addressLookupUri(const std::string& address) const {
  // Escapes everything but unreserved characters, so 2001:db8::1 becomes 2001%3Adb8%3A%3A1 and a
  // slash or question mark cannot alter the path.
  g_autofree char* escaped = g_uri_escape_string(address.c_str(), nullptr, FALSE);
  return geoBaseUrl_ + "/json/" + escaped + "?fields=" + kLookupFields;
}

// Uses a session of its own, without the relay's CA or its identifying headers. Failures of the
// fetch or the decoding end in the default verdict and do not reach the caller.
Task<NetworkEligibility> KorvelExitApi::_lookup(std::string uri) {
  GRef<GCancellable> cancel = GRef<GCancellable>::Retain(lifeline_.cancellable());
  GRef<GProxyResolver> direct = DirectResolver();
  GRef<SoupSession> session(soup_session_new_with_options(
      "timeout", static_cast<guint>(kReadInactivityTimeout.count()), "proxy-resolver", direct.get(), nullptr));
  NetworkEligibility verdict = NetworkEligibility::defaultVerdict();
  try {
    HttpFetchOptions fetch;
    fetch.what = "The network lookup's answer";
    fetch.maxBody = kMaxLookupAnswer;
    fetch.total = options_.totalTimeout;
    fetch.connect = options_.connectTimeout;
    fetch.head = options_.responseHeadTimeout;
    fetch.redirects = RedirectRule::kRefuse;
    fetch.prepare = [](SoupMessage* msg) { AppendHeader(msg, "Accept", "application/json"); };
    HttpAnswer answer = co_await FetchText(session.get(), "GET", uri, std::move(fetch), cancel.get());
    if (answer.status == 200) {
      Json j = ParseJsonStrict(answer.body);
      RequireObject(j, "The network lookup");
      NetworkEligibility v = NetworkEligibility::fromIpApi(j);
      // An answer without an address keeps the default verdict, so callers can take a non-empty
      // publicIp as the sign of a usable lookup.
      if (!v.publicIp.empty()) verdict = v;
    }
  } catch (const std::exception&) {
    // Unreachable, slow or garbled: the default verdict, which is not eligible.
  }
  // Reached after success and after a caught failure alike, so the session's connections are
  // closed either way.
  soup_session_abort(session.get());
  co_return verdict;
}

Task<NetworkEligibility> KorvelExitApi::lookupNetwork() { return _lookup(_networkLookupUri()); }

Task<NetworkEligibility> KorvelExitApi::lookupAddress(std::string address) {
  return _lookup(_addressLookupUri(address));
}

// Sends four members of the local verdict and no location, which is why the caller puts city and
// country back.
Task<NetworkEligibility> KorvelExitApi::_reportNetworkEligibility(NetworkEligibility local,
                                                                  std::string consumerToken) {
  OrderedJson body = OrderedJson::object();
  body["public_ip"] = local.publicIp;
  body["isp"] = local.isp;
  body["connection_type"] = local.connectionType;
  body["eligible"] = local.eligible;
  Json j = co_await _postAuthenticated("/v1/network/report", std::move(body), std::move(consumerToken));
  co_return NetworkEligibility::fromJson(j);
}

// Both fields are set together. The time is read after the report, so the age counts from the end
// of the work.
void KorvelExitApi::_cacheNetworkEligibility(const NetworkEligibility& verdict) {
  _cachedEligibility = verdict;
  _cachedEligibilityAt = options_.clock();
}

Task<NetworkEligibility> KorvelExitApi::networkEligibility(std::string consumerToken) {
  // Strictly less: a verdict 599 s old is served, one 600 s old is looked up again.
  if (_cachedEligibility && _cachedEligibilityAt && options_.clock() - *_cachedEligibilityAt < kEligibilityCacheAge) {
    co_return *_cachedEligibility;
  }
  Lifeline::Watch alive = lifeline_.watch();
  NetworkEligibility local = co_await lookupNetwork();
  NetworkEligibility result = local;
  // The default verdict has no address, so it skips the report and goes straight to the cache.
  if (!local.publicIp.empty()) {
    // The report uses this object's members, so the object must still exist after the wait.
    if (!alive.alive()) throw AppError(ErrorKind::kCancelled, "The relay client was closed.");
    NetworkEligibility verdict = co_await _reportNetworkEligibility(local, std::move(consumerToken));
    // The relay's verdict wins, including its ISP and connection type; city and country are taken
    // from the local lookup.
    result = verdict.withLocation(local.city, local.country, local.countryCode);
  }
  // Needed after a failed lookup too: _lookup swallows its errors, so control gets here even if
  // the object has gone, and the cache must not be written then.
  if (!alive.alive()) throw AppError(ErrorKind::kCancelled, "The relay client was closed.");
  _cacheNetworkEligibility(result);
  co_return result;
}

void KorvelExitApi::clearNetworkEligibilityCache() {
  _cachedEligibility.reset();
  _cachedEligibilityAt.reset();
}

Task<void> KorvelExitApi::close() {
  // Taken out before the wait, so a request that starts meanwhile builds a new client. A
  // moved-from optional still counts as filled, hence the reset on the next line.
  std::optional<Shared<ClientRef>> taken = std::move(_cachedRelayClient);
  _cachedRelayClient.reset();
  if (!taken) co_return;
  ClientRef client;
  try {
    // Waits for a creation still under way, so that its session is closed as well.
    client = co_await *taken;
  } catch (const std::exception&) {
    co_return;  // a failed creation has nothing to close
  }
  // Ends the requests still running on this session. The CA file stays until the last holder lets
  // go of the client.
  soup_session_abort(client->session.get());
}

}  // namespace korvel::app
