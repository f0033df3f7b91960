/*
 * Builds the app's error objects and translates GLib errors into them. ErrorFromGError sorts an
 * error by its domain and, within G_IO_ERROR, by its code; only on that path does it look for the
 * operating system's words at the end of the message. Those words also help choose the kind, and
 * they are kept only for socket failures.
 */
#include "src/support/app_error.h"

#include <gio/gio.h>

#include <string_view>

namespace korvel::app {

const char* DisplayPrefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kState:
      return "Bad state: ";
    case ErrorKind::kUnsupported:
      return "Unsupported operation: ";
    case ErrorKind::kHttp:
      return "HttpException: ";
    case ErrorKind::kGeneric:
      return "Exception: ";
    default:
      return "";
  }
}

// The base class is initialised first, so it reads message before the move into message_ empties
// it. Kind kState with "closed" gives message() "closed" and DisplayText() "Bad state: closed".
AppError::AppError(ErrorKind kind, std::string message, std::string osMessage)
    : std::runtime_error(DisplayPrefix(kind) + message),
      kind_(kind),
      message_(std::move(message)),
      os_message_(std::move(osMessage)),
      display_(std::runtime_error::what()) {}

RelayApiException::RelayApiException(int status_code, std::string message, std::string code)
    : AppError(ErrorKind::kRelayApi, std::move(message)),
      status_code_(status_code),
      code_(std::move(code)) {}

namespace {

// GLib words a failed system call as "<what it did>: <strerror>"; the OS text
// is the one of an errno that maps to the same code and ends the message.
std::string OsMessage(const GError* error) {
  const std::string_view text = error->message ? error->message : "";
  // Several errno values can share one GIO code, so the code can't be turned back into a single
  // errno; each candidate is tried against the text.
  for (int number = 1; number < 200; ++number) {
    if (g_io_error_from_errno(number) != error->code) continue;
    const std::string_view os = g_strerror(number);
    // An empty OS text would match every ending, and a message shorter than the OS text would make
    // the size subtraction wrap around.
    if (os.empty() || text.size() < os.size() || text.substr(text.size() - os.size()) != os) continue;
    // The words must be the whole message or follow ": ", so "Not Connection refused" yields
    // nothing.
    if (text.size() == os.size() || text.substr(0, text.size() - os.size()).ends_with(": ")) return std::string(os);
  }
  return {};
}

// The OS text matters only for codes not listed here; a listed code decides the kind alone.
ErrorKind IoErrorKind(const GError* error, const std::string& osMessage) {
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
    case G_IO_ERROR_EXISTS:
    case G_IO_ERROR_IS_DIRECTORY:
    case G_IO_ERROR_NOT_DIRECTORY:
    case G_IO_ERROR_PERMISSION_DENIED:
    case G_IO_ERROR_NO_SPACE:
    case G_IO_ERROR_READ_ONLY:
      return ErrorKind::kFile;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return ErrorKind::kResolver;
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_BROKEN_PIPE:  // also G_IO_ERROR_CONNECTION_CLOSED
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_ADDRESS_IN_USE:
    case G_IO_ERROR_MESSAGE_TOO_LARGE:
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
    case G_IO_ERROR_PROXY_NOT_ALLOWED:
      return ErrorKind::kSocket;
    default:
      // An errno GLib has no code for still names a failed system call.
      return osMessage.empty() ? ErrorKind::kNetwork : ErrorKind::kSocket;
  }
}

}  // namespace

AppError ErrorFromGError(const GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error == nullptr) return AppError(ErrorKind::kGeneric, message);
  // Cancellation and time-out are G_IO_ERROR codes too, so they are picked out before the general
  // branch, which has no case for them.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return AppError(ErrorKind::kCancelled, message);
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return AppError(ErrorKind::kTimeout, message);
  }
  if (error->domain == G_FILE_ERROR) return AppError(ErrorKind::kFile, message);
  if (error->domain == G_TLS_ERROR) return AppError(ErrorKind::kTls, message);
  if (error->domain == G_RESOLVER_ERROR) return AppError(ErrorKind::kResolver, message);
  if (error->domain == G_IO_ERROR) {
    std::string os = OsMessage(error);
    ErrorKind kind = IoErrorKind(error, os);
    // A file error may also end in strerror text; clearing it keeps osMessage() empty for
    // everything but kSocket.
    if (kind != ErrorKind::kSocket) os.clear();
    return AppError(kind, message, os);
  }
  // libsoup's own errors (a malformed answer, too many redirects) and the rest.
  return AppError(ErrorKind::kNetwork, message);
}

}  // namespace korvel::app
