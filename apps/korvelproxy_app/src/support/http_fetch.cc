#include "src/support/http_fetch.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "src/support/connect_limit.h"
#include "src/support/translation.h"

namespace korvel::app {
namespace {

constexpr gsize kChunkSize = 64 * 1024;
constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

bool IsRedirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsHttps(GUri* uri) { return uri && g_strcmp0(g_uri_get_scheme(uri), "https") == 0; }

bool HasHost(GUri* uri) {
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  return host && *host;
}

using UriPtr = std::unique_ptr<GUri, decltype(&g_uri_unref)>;

UriPtr ParseUri(const std::string& url) { return UriPtr(g_uri_parse(url.c_str(), kUriFlags, nullptr), &g_uri_unref); }

std::string SecondsText(std::chrono::milliseconds limit) {
  // A download's deadline runs to hours: whole minutes read better there.
  if (limit >= std::chrono::minutes(2)) {
    long long m = (limit.count() + 59999) / 60000;
    return std::to_string(m) + " minutes";
  }
  if (limit.count() % 1000 == 0) {
    long long s = limit.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f seconds", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

}  // namespace

bool IsHttpsAddress(const std::string& url) {
  UriPtr uri = ParseUri(url);
  return IsHttps(uri.get()) && HasHost(uri.get());
}

// Uses a larger unit only when it divides evenly: 65536 gives "64 KiB", but 1536 gives "1536
// bytes".
std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

HttpFetch::HttpFetch(SoupSession* session, HttpFetchOptions options, GCancellable* parent)
    : session_(session), options_(std::move(options)) {
  // The total clock starts here, at construction, not in Send. It follows the parent, so cancel_
  // alone covers both.
  if (options_.total) total_.emplace(*options_.total, parent);
  cancel_ = GRef<GCancellable>::Retain(total_ ? total_->cancellable() : parent);
}

// Dropping the body stream closes it; libsoup then gives up the rest of the
// body instead of reading it.
HttpFetch::~HttpFetch() = default;

guint HttpFetch::status() const { return msg_ ? soup_message_get_status(msg_.get()) : 0; }

void HttpFetch::TooLarge() const {
  if (!options_.tooLargeMessage.empty()) throw AppError(ErrorKind::kFormat, options_.tooLargeMessage);
  throw AppError(ErrorKind::kFormat, options_.what + " was larger than " + SizeText(options_.maxBody) + ".");
}

void HttpFetch::Fail(const GError* error, const char* fallbackTimeout) const {
  // Asked before the error itself, which is a plain cancellation when the total limit fired.
  if (total_ && total_->expired()) {
    throw AppError(ErrorKind::kTimeout, options_.what + " took longer than " + SecondsText(*options_.total) + ".");
  }
  if (fallbackTimeout && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    throw AppError(ErrorKind::kTimeout, fallbackTimeout);
  }
  throw ErrorFromGError(error);
}

namespace {

// Real servers send one or two interim (1xx) answers. libsoup reads a stream
// of them without returning to the main loop, so neither a timer nor the
// window would run again until the stream ends: the flood is cut here.
constexpr int kMaxInterimHeads = 8;

struct InterimHeads {
  GCancellable* cancel;
  int seen = 0;
  bool flooded = false;
};

void OnInterimHead(SoupMessage*, gpointer data) {
  auto* heads = static_cast<InterimHeads*>(data);
  // Eight interim heads pass; the ninth cancels the request, and flooded makes sure that happens
  // once.
  if (++heads->seen > kMaxInterimHeads && !heads->flooded) {
    heads->flooded = true;
    g_cancellable_cancel(heads->cancel);
  }
}

}  // namespace

Task<void> HttpFetch::Send(std::string method, std::string url) {
  UriPtr target = ParseUri(url);
  // Without a host libsoup makes no message at all.
  if (!target || !HasHost(target.get())) throw AppError(ErrorKind::kFormat, "The address " + url + " is not valid.");
  // One head limit across all hops, under the total deadline.
  TimeLimit head(options_.head, cancel_.get());
  for (int hop = 0;; ++hop) {
    msg_ = GRef<SoupMessage>(soup_message_new_from_uri(method.c_str(), target.get()));
    if (!msg_) {
      g_autofree char* shown = g_uri_to_string(target.get());
      throw AppError(ErrorKind::kFormat, std::string("The address ") + shown + " is not valid.");
    }
    target.reset();
    // Redirects are never left to libsoup: a hop is checked before it is contacted.
    soup_message_add_flags(msg_.get(), SOUP_MESSAGE_NO_REDIRECT);
    if (options_.prepare) options_.prepare(msg_.get());
    body_ = GRef<GInputStream>();
    received_ = 0;
    ended_ = false;
    {
      ConnectLimit connect(msg_.get(), head.cancellable(), options_.connect);
      InterimHeads interim{head.cancellable()};
      gulong interimHandler = g_signal_connect(msg_.get(), "got-informational", G_CALLBACK(&OnInterimHead), &interim);
      auto sent = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
        soup_session_send_async(session_, msg_.get(), G_PRIORITY_DEFAULT, head.cancellable(), cb, data);
      });
      GErrorPtr error;
      body_ = GRef<GInputStream>(soup_session_send_finish(session_, sent.get(), error.out()));
      g_signal_handler_disconnect(msg_.get(), interimHandler);
      if (!body_) {
        if (interim.flooded) throw AppError(ErrorKind::kHttp, options_.what + " sent too many interim answers.");
        if (total_ && total_->expired()) Fail(error.get(), nullptr);
        if (connect.expired()) throw AppError(ErrorKind::kTimeout, _("The connection timed out."));
        head.Throw(error.get(), _("The server did not answer in time."));
      }
    }
    guint code = status();
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(msg_.get()), "Location");
    if (!IsRedirect(code) || !location || options_.redirects == RedirectRule::kReturn) break;
    if (options_.redirects == RedirectRule::kRefuse) {
      throw AppError(ErrorKind::kHttp, options_.what + " was a redirect (" + std::to_string(code) +
                                           "), which is not followed.");
    }
    co_await Discard();
    if (hop + 1 > options_.maxRedirects) throw AppError(ErrorKind::kFormat, options_.what + " redirected too many times.");
    target = UriPtr(g_uri_parse_relative(soup_message_get_uri(msg_.get()), location, kUriFlags, nullptr), &g_uri_unref);
    if (!IsHttps(target.get())) {
      throw AppError(ErrorKind::kFormat, options_.what + " redirected to an insecure address.");
    }
    if (!HasHost(target.get())) {
      throw AppError(ErrorKind::kFormat, options_.what + " redirected to an address without a host.");
    }
  }
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg_.get());
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<size_t>(soup_message_headers_get_content_length(headers)) > options_.maxBody) {
    TooLarge();
  }
}

Task<std::string> HttpFetch::ReadChunk() {
  // Empty means the end, so repeated calls after it stay harmless; before Send the result is empty
  // as well.
  if (!body_ || ended_) co_return std::string();
  // Whole chunks only: libsoup's chunked decoding cannot read a few bytes at a
  // time. A body over the cap is refused at the first chunk that passes it.
  auto read = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_input_stream_read_bytes_async(body_.get(), kChunkSize, G_PRIORITY_DEFAULT, cancel_.get(), cb, data);
  });
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(body_.get(), read.get(), error.out());
  if (!bytes) Fail(error.get(), nullptr);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string chunk(data ? data : "", size);
  g_bytes_unref(bytes);
  if (chunk.empty()) {
    ended_ = true;
    co_return chunk;
  }
  received_ += chunk.size();
  // A body of exactly maxBody bytes passes. With a cap of 100000, a first chunk of 65536 is
  // returned, and a second one that size makes 131072 and throws.
  if (received_ > options_.maxBody) TooLarge();
  co_return chunk;
}

Task<std::string> HttpFetch::ReadAll() {
  std::string all;
  for (;;) {
    std::string chunk = co_await ReadChunk();
    if (chunk.empty()) break;
    all += chunk;
  }
  co_return all;
}

Task<void> HttpFetch::Discard() {
  // A cancellation is swallowed here too, but the cancellable stays cancelled, so the next request
  // in Send fails on it.
  try {
    co_await ReadAll();
  } catch (const AppError&) {
    // The outcome is already decided; a bad rest changes nothing.
  }
}

// Any final status comes back as an answer, a 404 or 500 too; only transport failures, limits and
// refused redirects throw. The session is held as a raw pointer and must outlive the task.
Task<HttpAnswer> FetchText(SoupSession* session, std::string method, std::string url, HttpFetchOptions options,
                           GCancellable* parent) {
  HttpFetch fetch(session, std::move(options), parent);
  co_await fetch.Send(std::move(method), std::move(url));
  std::string body = co_await fetch.ReadAll();
  co_return HttpAnswer{fetch.status(), std::move(body)};
}

}  // namespace korvel::app
