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
  kNetwork,      // other network failures (HTTP protocol, stream data)
  kTls,          // TLS handshake or certificate rejected
  kResolver,     // a host name did not resolve
  kSocket,       // connect, send or receive failed; see osMessage()
  kCancelled,    // the owner cancelled the work
  kRelayApi,     // RelayApiException
};

class AppError : public std::runtime_error {
 public:
  AppError(ErrorKind kind, std::string message, std::string osMessage = "");

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The operating system's own words (strerror) for a socket failure that
  // carries an OS error, such as "Connection refused"; "" otherwise.
  const std::string& osMessage() const { return os_message_; }
  // The kind's prefix followed by the message; also what() returns.
  const std::string& DisplayText() const { return display_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string os_message_;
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

// Maps a GError to the matching kind by its domain and code: cancelled, timed
// out, file, TLS, resolver, socket (with the OS message when the text carries
// one) or other network failure.
AppError ErrorFromGError(const GError* error);

}  // namespace korvel::app
