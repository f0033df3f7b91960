/*
 * Serves HTTP or HTTPS on a loopback port, keeps a copy of each request and turns the handler's
 * CannedResponse into a reply that is immediate, delayed, chunked or trickled. The constructor
 * listens and works out base_url_; OnRequest then runs from the GLib main loop, so a request gets
 * no answer while the test is not running that loop. Slow replies live in heap objects owned by
 * timeouts whose ids are in timers_ and trickles_. A timeout that finishes takes its id out, and
 * the destructor removes those left.
 */
#include "tests/test_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel::app::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (g_ascii_strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Tells a missing header from one sent with an empty value; Header returns "" for both.
bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return g_ascii_strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

TestHttpServer::TestHttpServer(Handler handler, const std::string& cert_pem, const std::string& key_pem)
    : handler_(std::move(handler)) {
  bool tls = !cert_pem.empty();
  GErrorPtr error;
  if (tls) {
    // GLib reads the certificate and its private key from one PEM text.
    std::string both = cert_pem + key_pem;
    GRef<GTlsCertificate> cert(g_tls_certificate_new_from_pem(both.c_str(), -1, error.out()));
    if (!cert) {
      ADD_FAILURE() << "server certificate: " << error->message;
      return;
    }
    // With raw-paths a "%2F" in the path reaches the handler as sent and is not decoded to "/".
    server_ = GRef<SoupServer>(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert.get(), "raw-paths", TRUE, nullptr)));
  } else {
    server_ = GRef<SoupServer>(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr)));
  }
  // A null path catches every request. The server keeps this as a plain pointer, so the object
  // must stay at its address while it serves.
  soup_server_add_handler(server_.get(), nullptr, &TestHttpServer::OnRequest, this, nullptr);
  GRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // Port 0 lets the kernel pick a free port, which is read back from the server's URIs below.
  GRef<GSocketAddress> addr(g_inet_socket_address_new(loopback.get(), 0));
  if (!soup_server_listen(server_.get(), addr.get(), tls ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0),
                          error.out())) {
    ADD_FAILURE() << "listen: " << error->message;
    return;
  }
  GSList* uris = soup_server_get_uris(server_.get());
  if (uris) {
    GUri* uri = static_cast<GUri*>(uris->data);
    base_url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

// Removing a source runs its destroy notify but not its tick, so the vectors do not change during
// these loops. Messages are released and "finished" handlers disconnected before the server drops
// its connections.
TestHttpServer::~TestHttpServer() {
  for (guint t : timers_) g_source_remove(t);
  for (guint t : trickles_) g_source_remove(t);
  if (server_) soup_server_disconnect(server_.get());
}

namespace {
struct DelayedAnswer {
  TestHttpServer* server;
  SoupServerMessage* msg;
  std::vector<guint>* timers;
  guint id;
};

// A body written one byte per tick until it is all sent or the client left.
struct Trickle {
  // Held by a reference taken in OnRequest, so it stays valid after the client has left.
  SoupServerMessage* msg;
  std::string body;
  size_t sent = 0;
  bool gone = false;
  // Points at the server's trickles_, not its timers_.
  std::vector<guint>* timers;
  guint id = 0;
};

// Needs a body that is not empty, which OnRequest checks. For "{}" at 50 ms, the first tick sends
// "{" at about 50 ms and the second sends "}" at about 100 ms, completes the body and ends the
// timeout.
gboolean TrickleTick(gpointer p) {
  auto* t = static_cast<Trickle*>(p);
  if (t->gone) {
    // The id must go before the source ends, or the destructor would remove a source that no
    // longer exists.
    t->timers->erase(std::remove(t->timers->begin(), t->timers->end(), t->id), t->timers->end());
    return G_SOURCE_REMOVE;
  }
  SoupMessageBody* body = soup_server_message_get_response_body(t->msg);
  soup_message_body_append(body, SOUP_MEMORY_COPY, t->body.data() + t->sent, 1);
  ++t->sent;
  bool done = t->sent == t->body.size();
  if (done) soup_message_body_complete(body);
  // libsoup pauses a chunked reply once it runs out of chunks, so each appended byte needs a new
  // unpause.
  soup_server_message_unpause(t->msg);
  if (!done) return G_SOURCE_CONTINUE;
  t->timers->erase(std::remove(t->timers->begin(), t->timers->end(), t->id), t->timers->end());
  return G_SOURCE_REMOVE;
}
}  // namespace

void TestHttpServer::OnRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* self = static_cast<TestHttpServer*>(data);
  RecordedRequest r;
  r.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  r.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) r.query = q;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.emplace_back(name, value);
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body && body->length > 0) {
    GBytes* bytes = soup_message_body_flatten(body);
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    r.body.assign(d, n);
    g_bytes_unref(bytes);
  }
  // Recorded before the handler runs, so the handler already finds this request in requests().
  self->requests_.push_back(r);
  CannedResponse response = self->handler_ ? self->handler_(r) : CannedResponse{};
  soup_server_message_set_status(msg, response.status, nullptr);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  // A repeated name keeps its last value, and the content type set below replaces one given here.
  for (const auto& [name, value] : response.headers) soup_message_headers_replace(out, name.c_str(), value.c_str());
  // Trickling wins over chunked and delay_ms, as this branch returns before either is looked at.
  if (response.trickle_ms > 0 && !response.body.empty()) {
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(out, "application/json", nullptr);
    auto* t = new Trickle{msg, response.body, 0, false, &self->trickles_, 0};
    g_object_ref(msg);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                       static_cast<Trickle*>(p)->gone = true;
                     }), t);
    // The destroy notify is the one place that frees t, whether the tick ends the source or the
    // destructor removes it.
    t->id = g_timeout_add_full(G_PRIORITY_DEFAULT, response.trickle_ms, &TrickleTick, t, [](gpointer p) {
      auto* t = static_cast<Trickle*>(p);
      // Without this, a later "finished" would write to the deleted Trickle.
      g_signal_handlers_disconnect_matched(t->msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, t);
      g_object_unref(t->msg);
      delete t;
    });
    self->trickles_.push_back(t->id);
    return;
  }
  if (response.chunked) {
    soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(out, "application/json", nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_append(body, SOUP_MEMORY_COPY, response.body.data(), response.body.size());
    // Marks the end of the body; without it the client would wait for more chunks.
    soup_message_body_complete(body);
  } else {
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, response.body.data(),
                                     response.body.size());
  }
  if (response.delay_ms > 0) {
    // The reply is already filled in; pausing holds it back, status line included, until the
    // timeout unpauses it.
    soup_server_message_pause(msg);
    auto* delayed = new DelayedAnswer{self, msg, &self->timers_, 0};
    g_object_ref(msg);
    delayed->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, response.delay_ms,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<DelayedAnswer*>(p);
          auto& timers = *d->timers;
          timers.erase(std::remove(timers.begin(), timers.end(), d->id), timers.end());
          soup_server_message_unpause(d->msg);
          return G_SOURCE_REMOVE;
        },
        delayed,
        [](gpointer p) {
          auto* d = static_cast<DelayedAnswer*>(p);
          g_object_unref(d->msg);
          delete d;
        });
    self->timers_.push_back(delayed->id);
  }
}

}  // namespace korvel::app::testing
