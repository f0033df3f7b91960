#include "src/support/app_error.h"

#include <gio/gio.h>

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

AppError::AppError(ErrorKind kind, std::string message)
    : std::runtime_error(DisplayPrefix(kind) + message),
      kind_(kind),
      message_(std::move(message)),
      display_(std::runtime_error::what()) {}

RelayApiException::RelayApiException(int status_code, std::string message, std::string code)
    : AppError(ErrorKind::kRelayApi, std::move(message)),
      status_code_(status_code),
      code_(std::move(code)) {}

AppError ErrorFromGError(const GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error == nullptr) return AppError(ErrorKind::kGeneric, message);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return AppError(ErrorKind::kCancelled, message);
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return AppError(ErrorKind::kTimeout, message);
  }
  if (error->domain == G_FILE_ERROR) return AppError(ErrorKind::kFile, message);
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_EXISTS:
      case G_IO_ERROR_IS_DIRECTORY:
      case G_IO_ERROR_NOT_DIRECTORY:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_NO_SPACE:
      case G_IO_ERROR_READ_ONLY:
        return AppError(ErrorKind::kFile, message);
      default:
        return AppError(ErrorKind::kNetwork, message);
    }
  }
  return AppError(ErrorKind::kNetwork, message);
}

void ThrowIfError(const GError* error) {
  if (error) throw ErrorFromGError(error);
}

}  // namespace korvel::app
