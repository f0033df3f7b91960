// One way to send a libsoup request under limits and read its answer: a cap
// on the body, a deadline for the whole call (a trickling body included), a
// limit on connecting and on the response head, and a rule for redirects.
// Works with any session (its proxy resolver, TLS database and read
// inactivity timeout stay the caller's). Failures are AppErrors whose message
// reads as a sentence the user can be shown.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "src/support/gio_await.h"
#include "src/support/gobject_ptr.h"
#include "src/support/task.h"

namespace korvel::app {

enum class RedirectRule {
  kReturn,      // a 3xx is the answer, handed to the caller as it is
  kRefuse,      // a 3xx fails the call
  kFollowHttps  // up to maxRedirects hops are followed, each only to https
};

struct HttpFetchOptions {
  // Names the answer in error sentences, e.g. "The relay's answer".
  std::string what = "The answer";
  size_t maxBody = 1024 * 1024;
  // The sentence for a body over maxBody; "" gives "<what> was larger than <cap>.".
  std::string tooLargeMessage;
  // From sending the request to the last byte of the body; nothing: the
  // caller reads at its own pace (the session's inactivity timeout still holds).
  std::optional<std::chrono::milliseconds> total = std::chrono::seconds(30);
  std::chrono::milliseconds connect = std::chrono::seconds(8);
  std::chrono::milliseconds head = std::chrono::seconds(10);
  RedirectRule redirects = RedirectRule::kRefuse;
  int maxRedirects = 0;
  // Called for each request sent (the first and every redirect hop):
  // headers, a request body, signal handlers.
  std::function<void(SoupMessage*)> prepare;
};

// One request and its answer. Lives in the caller's frame; destroying it ends
// whatever is still under way (timers, the body stream).
class HttpFetch {
 public:
  HttpFetch(SoupSession* session, HttpFetchOptions options, GCancellable* parent = nullptr);
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;
  ~HttpFetch();

  // Sends the request and returns once the final head has arrived. A body
  // announced larger than the cap fails here, before it is read.
  Task<void> Send(std::string method, std::string url);
  SoupMessage* message() const { return msg_.get(); }
  guint status() const;
  // The next piece of the body, empty at its end.
  Task<std::string> ReadChunk();
  Task<std::string> ReadAll();
  // Reads and drops the rest of the body so that the connection ends
  // cleanly; never fails.
  Task<void> Discard();

 private:
  [[noreturn]] void Fail(const GError* error, const char* fallbackTimeout) const;
  [[noreturn]] void TooLarge() const;

  SoupSession* session_;
  HttpFetchOptions options_;
  std::optional<TimeLimit> total_;
  GRef<GCancellable> cancel_;  // total_'s cancellable, or the parent
  GRef<SoupMessage> msg_;
  GRef<GInputStream> body_;
  size_t received_ = 0;
  bool ended_ = false;
};

struct HttpAnswer {
  guint status = 0;
  std::string body;
};

// Sends the request and reads the whole body under the options' limits.
Task<HttpAnswer> FetchText(SoupSession* session, std::string method, std::string url, HttpFetchOptions options,
                           GCancellable* parent = nullptr);

// True for an absolute https address with a host. libsoup builds no message
// for an address without one ("https:///x", "https://:443/x", "https:x").
bool IsHttpsAddress(const std::string& url);

// "1 MiB", "64 KiB" or "N bytes": a size as error sentences show it.
std::string SizeText(size_t bytes);

}  // namespace korvel::app
