// A loopback HTTP or HTTPS server on libsoup that records each request and
// answers what the test's handler returns.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/support/gobject_ptr.h"

namespace korvel::app::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of a header (names compared without case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct CannedResponse {
  guint status = 200;
  std::string body = "{}";
  int delay_ms = 0;  // answer only after this delay (the head included)
  std::vector<std::pair<std::string, std::string>> headers = {};  // e.g. Location
  // Sends the body chunked, one byte each this many milliseconds after the head.
  int trickle_ms = 0;
  bool chunked = false;  // the whole body at once, without a length
};

class TestHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // HTTPS when cert_pem and key_pem are given, plain HTTP otherwise.
  TestHttpServer(Handler handler, const std::string& cert_pem = "", const std::string& key_pem = "");
  ~TestHttpServer();

  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  const std::string& base_url() const { return base_url_; }
  const std::vector<RecordedRequest>& requests() const { return requests_; }

 private:
  static void OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);

  Handler handler_;
  GRef<SoupServer> server_;
  std::string base_url_;
  std::vector<RecordedRequest> requests_;
  std::vector<guint> timers_;
  std::vector<guint> trickles_;
};

}  // namespace korvel::app::testing
