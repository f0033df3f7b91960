// Errors as values: one line of text plus an optional, retrievable cause.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <boost/system/error_code.hpp>
#include <utility>

namespace korvel::base {

// What kind of failure happened, for callers that act on it. Tested through
// Error::Is, which looks along the whole cause chain.
enum class ErrorKind {
  kOther,
  kEOF,            // clean end of stream
  kUnexpectedEOF,  // stream ended inside a unit (frame header, payload)
  kTimeout,        // a deadline or time limit passed
  kClosed,         // the connection was closed locally
  kClosedPipe,     // the stream finished while waiting for credit
  kCanceled,       // the owning context was cancelled
  kBufferFull,     // a buffered reader filled up before the delimiter
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // An error from the operating system or Asio, with its text in the
  // programs' usual lower-case form.
  static Error FromCode(const boost::system::error_code& ec);
  // "prefix: <cause>", the cause stays retrievable.
  static Error Wrap(std::string_view prefix, const Error& cause);

  static Error EOFError();
  static Error UnexpectedEOF();
  static Error Timeout();
  static Error Closed();
  static Error ClosedPipe();
  static Error Canceled();

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  const std::string& message() const;
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }
  boost::system::error_code code() const { return rep_ ? rep_->code : boost::system::error_code(); }
  // The wrapped cause, or no error.
  Error Cause() const;
  // True when this error or any cause in its chain is of that kind.
  bool Is(ErrorKind kind) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind = ErrorKind::kOther;
    boost::system::error_code code;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.message() : std::string("<nil>"));
}

// Shorthand for Error::Wrap.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::Wrap(prefix, cause);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  // Empty results exist only for frameworks that need a default value.
  Result() : error_(Error::New("no result")) {}
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace korvel::base

template <>
struct fmt::formatter<korvel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
