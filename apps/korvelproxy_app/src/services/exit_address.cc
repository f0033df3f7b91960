/*
 * Asks a what-is-my-address URL through the given proxy and returns the answer once it parses as
 * an IP address. The request runs on a session made for this one call, with its own proxy resolver
 * and, if wanted, its own trust database or extra CA file. Failures on the way, from a bad URL to
 * a bad answer, are caught and held until the session has been aborted, then thrown on to the
 * caller.
 */
#include "src/services/exit_address.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <exception>

#include "src/support/ascii_text.h"
#include "src/support/http_fetch.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;

// Limits for connecting, for the response head and for the whole exchange, in that order: 6, 10
// and 30 seconds.
constexpr milliseconds kConnectLimit{6000};
constexpr milliseconds kHeadLimit{10000};
constexpr milliseconds kTotalLimit{30000};

// Also trusts the CAs of one PEM file, checked against the URL's host.
struct ExtraTrust {
  // Both are set only when an extra CA file is given; the handler is connected only if database is
  // set.
  GRef<GTlsDatabase> database;
  GRef<GSocketConnectable> identity;

  static gboolean Accept(SoupMessage*, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<ExtraTrust*>(data);
    // Verifies the chain afresh against the extra database and the host, ignoring the problems
    // libsoup passed in. No flags means the chain is good, and returning TRUE accepts the
    // certificate.
    GTlsCertificateFlags problems = g_tls_database_verify_chain(
        self->database.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, self->identity.get(), nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
    return problems == 0;
  }
};

// An http or https URL with a host, as libsoup accepts for a request.
bool IsRequestUrl(const std::string& url) {
  // soup_message_new gives null for a URL it cannot use; the probe is never sent.
  GRef<SoupMessage> probe(soup_message_new("GET", url.c_str()));
  return static_cast<bool>(probe);
}

}  // namespace

Task<std::string> exitAddressThroughLocalProxy(std::string proxyUri, std::string url, GTlsDatabase* trust,
                                               std::string extraCaFile) {
  // No ignore list is given, so no host bypasses the proxy.
  GRef<GProxyResolver> resolver(g_simple_proxy_resolver_new(proxyUri.c_str(), nullptr));
  GRef<SoupSession> session(soup_session_new_with_options("proxy-resolver", resolver.get(), nullptr));
  if (trust) soup_session_set_tls_database(session.get(), trust);
  std::exception_ptr failure;
  std::string address;
  // Declared outside the try block so that it outlives the request: the signal handler gets a bare
  // pointer to it.
  ExtraTrust extra;
  try {
    if (!IsRequestUrl(url)) throw AppError(ErrorKind::kFormat, "Exit IP check URL is not valid.");
    if (!extraCaFile.empty()) {
      GErrorPtr error;
      extra.database = GRef<GTlsDatabase>(g_tls_file_database_new(extraCaFile.c_str(), error.out()));
      if (!extra.database) throw AppError(ErrorKind::kFile, "Could not read " + extraCaFile + ": " + error->message);
      // 443 applies only when the URL names no port.
      extra.identity = GRef<GSocketConnectable>(g_network_address_parse_uri(url.c_str(), 443, error.out()));
      if (!extra.identity) throw AppError(ErrorKind::kFormat, "Exit IP check URL is not valid.");
    }
    HttpFetchOptions fetch;
    fetch.what = "The exit IP check's answer";
    // A what-is-my-address answer is one short line.
    fetch.maxBody = kExitAddressAnswerLimit;
    fetch.total = kTotalLimit;
    fetch.connect = kConnectLimit;
    fetch.head = kHeadLimit;
    // Not followed: a redirect is an unexpected status like any other.
    fetch.redirects = RedirectRule::kReturn;
    fetch.prepare = [&extra](SoupMessage* msg) {
      soup_message_headers_append(soup_message_get_request_headers(msg), "accept", "text/plain");
      // Asked only when the session's own trust has rejected the chain.
      if (extra.database) g_signal_connect(msg, "accept-certificate", G_CALLBACK(&ExtraTrust::Accept), &extra);
    };
    HttpFetch request(session.get(), std::move(fetch));
    co_await request.Send("GET", url);
    const guint status = request.status();
    // Checked before the body is read, so an error page is never taken for an address.
    if (status != 200) throw AppError(ErrorKind::kHttp, "Exit IP check returned " + std::to_string(status) + ".");
    const std::string text = co_await request.ReadAll();
    address = TrimBlanks(text);
    GRef<GInetAddress> parsed;
    // GLib expects valid UTF-8 text, so the raw body is checked before parsing. IPv4 and IPv6
    // literals both pass; a host name or extra words leave parsed empty.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) && !address.empty()) {
      parsed = GRef<GInetAddress>(g_inet_address_new_from_string(address.c_str()));
    }
    if (!parsed) throw AppError(ErrorKind::kFormat, "Exit IP check returned an invalid address.");
  } catch (...) {
    // Kept instead of thrown on, so the abort below runs after success and failure alike; the
    // request is already destroyed by then.
    failure = std::current_exception();
  }
  soup_session_abort(session.get());
  if (failure) std::rethrow_exception(failure);
  co_return address;
}

}  // namespace korvel::app
