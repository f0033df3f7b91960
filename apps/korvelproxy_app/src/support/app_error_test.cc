/*
 * Checks the translation of GLib errors in two ways: a table of hand-made errors fed straight to
 * ErrorFromGError, and one real refused connection made through libsoup. The table pins down kind,
 * OS text and message for each case, while the live request shows that the message wording the
 * translation relies on is what the libraries really produce.
 */
#include "src/support/app_error.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cerrno>

#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

// strerror wording depends on platform and locale, so expected texts are built with the same call
// the code under test uses.
std::string Os(int number) { return g_strerror(number); }

// Kind and OS text are checked together because for some codes the text decides the kind:
// G_IO_ERROR_FAILED is a socket failure when it ends in the EPROTO words, but a network failure
// with "Something odd happened".
TEST(AppErrorTest, GlibErrorsKeepTlsResolverSocketAndTimeOutApart) {
  struct Case {
    GQuark domain;
    int code;
    std::string message;
    ErrorKind kind;
    std::string os;
  };
  // The near misses matter most. "Refused: " plus the EHOSTUNREACH words carries the code for a
  // refused connection, so the errno and the code disagree and no OS text is reported. "Not " plus
  // the ECONNREFUSED words has the right errno but lacks the ": " before it.
  const std::vector<Case> cases = {
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "Unacceptable TLS certificate", ErrorKind::kTls, ""},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, "TLS handshake failed", ErrorKind::kTls, ""},
      {G_TLS_ERROR, G_TLS_ERROR_EOF, "TLS connection closed unexpectedly", ErrorKind::kTls, ""},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "Error resolving “relay.invalid”: Name or service not known",
       ErrorKind::kResolver, ""},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, "Temporary failure in name resolution",
       ErrorKind::kResolver, ""},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, "Host not found", ErrorKind::kResolver, ""},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Socket I/O timed out", ErrorKind::kTimeout, ""},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", ErrorKind::kCancelled, ""},
      // Socket failures with the OS's own words at the end.
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Could not connect to 127.0.0.1: " + Os(ECONNREFUSED),
       ErrorKind::kSocket, Os(ECONNREFUSED)},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "Error connecting to 192.0.2.1: " + Os(EHOSTUNREACH),
       ErrorKind::kSocket, Os(EHOSTUNREACH)},
      {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, "Error sending data: " + Os(EPIPE), ErrorKind::kSocket, Os(EPIPE)},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "Error receiving data: " + Os(EPROTO), ErrorKind::kSocket, Os(EPROTO)},
      // Socket failures whose text names no OS error.
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "Connection terminated unexpectedly", ErrorKind::kSocket, ""},
      {G_IO_ERROR, G_IO_ERROR_PROXY_FAILED, "HTTP proxy connection failed: 502", ErrorKind::kSocket, ""},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Refused: " + Os(EHOSTUNREACH), ErrorKind::kSocket, ""},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "Not " + Os(ECONNREFUSED), ErrorKind::kSocket, ""},
      // Neither.
      {G_IO_ERROR, G_IO_ERROR_FAILED, "Something odd happened", ErrorKind::kNetwork, ""},
      {G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid compressed data: " + Os(EPROTO), ErrorKind::kNetwork, ""},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, "Could not parse HTTP response", ErrorKind::kNetwork, ""},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file", ErrorKind::kFile, ""},
      {G_FILE_ERROR, G_FILE_ERROR_ACCES, "Permission denied", ErrorKind::kFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The literal variant takes the message as it is, so a percent sign in a case would not be
    // read as a format.
    GError* error = g_error_new_literal(c.domain, c.code, c.message.c_str());
    AppError e = ErrorFromGError(error);
    // Freed before the checks, which therefore also rely on AppError holding its own copies of the
    // strings.
    g_error_free(error);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.osMessage(), c.os);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.DisplayText(), c.message) << "these kinds carry no display prefix";
  }
}

TEST(AppErrorTest, ARefusedConnectionThroughLibsoupIsASocketFailureWithTheOsWords) {
  // A port that was just free: nothing listens there.
  GRef<GSocket> probe(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr));
  GRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // Port 0 lets the system pick a free port, so the test needs no fixed number that might be in
  // use.
  GRef<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
  ASSERT_TRUE(g_socket_bind(probe.get(), any.get(), TRUE, nullptr));
  GRef<GSocketAddress> bound(g_socket_get_local_address(probe.get(), nullptr));
  // The number has to be read while the socket is still open and bound.
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));
  // The socket was bound but never listened, so closing it gives the port back and a connection
  // attempt is refused.
  g_socket_close(probe.get(), nullptr);

  GRef<SoupSession> session(soup_session_new());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  GRef<SoupMessage> msg(soup_message_new("GET", url.c_str()));
  // Session and message come in as parameters, which the coroutine frame copies, instead of as
  // captures, which would live in the lambda object.
  AppError e = RunUntilDone([](SoupSession* s, SoupMessage* m) -> Task<AppError> {
    auto sent = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
      soup_session_send_async(s, m, G_PRIORITY_DEFAULT, nullptr, cb, data);
    });
    GErrorPtr error;
    GRef<GInputStream> stream(soup_session_send_finish(s, sent.get(), error.out()));
    // If something did answer, the kGeneric kind fails the check below and "(answered)" shows up
    // in its output.
    if (stream) co_return AppError(ErrorKind::kGeneric, "(answered)");
    co_return ErrorFromGError(error.get());
  }(session.get(), msg.get()));
  EXPECT_EQ(e.kind(), ErrorKind::kSocket) << e.message();
  EXPECT_EQ(e.osMessage(), Os(ECONNREFUSED)) << e.message();
}

}  // namespace
}  // namespace korvel::app
