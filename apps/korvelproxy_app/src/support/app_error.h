// The app library's failure types. Every failure is an AppError of one kind
// with one message; the display text carries the prefix that the controller
// strips when it words a failure for the user.
#pragma once

#include <glib.h>

#include <stdexcept>
#include <string>

namespace korvel::app {

enum class ErrorKind {
  kState,        // "Bad state: "
  kUnsupported,  // "Unsupported operation: "
  kHttp,         // "HttpException: "
  kGeneric,      // "Exception: "
  kFormat,       // malformed input (not JSON, incomplete record)
  kFile,         // file system
  kProcess,      // child processes
  kTimeout,      // a time limit expired
  kType,         // a JSON value of the wrong type
  kNetwork,      // name resolution, connection, TLS
  kCancelled,    // the owner cancelled the work
  kRelayApi,     // RelayApiException
};

class AppError : public std::runtime_error {
 public:
  AppError(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The kind's prefix followed by the message; also what() returns.
  const std::string& DisplayText() const { return display_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string display_;
};

// A non-success answer of the relay API.
class RelayApiException : public AppError {
 public:
  RelayApiException(int status_code, std::string message, std::string code);

  int statusCode() const { return status_code_; }
  const std::string& code() const { return code_; }

 private:
  int status_code_;
  std::string code_;
};

// The display prefix of a kind ("" for kinds shown as their bare message).
const char* DisplayPrefix(ErrorKind kind);

// Maps a GError to the matching kind: cancelled, timed out, file or network.
AppError ErrorFromGError(const GError* error);
// Throws ErrorFromGError(error) if error is set.
void ThrowIfError(const GError* error);

}  // namespace korvel::app
