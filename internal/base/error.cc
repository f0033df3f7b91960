/*
 * Builds errors and converts system codes into them. An Error points to a shared Rep, and a null
 * pointer means success. Wrap links a new Rep to its cause, forming a chain that Is walks from the
 * outside in.
 */
#include "internal/base/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cctype>

namespace korvel::base {
namespace {

const std::string kEmpty;

// Lowers the first letter unless the second is also upper case, so "Connection refused" becomes
// "connection refused" while a leading acronym keeps its form.
std::string LowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

Error Error::New(std::string message, ErrorKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (!ec) return Error();
  if (ec == ae::eof) return EOFError();
  // A TLS peer that closed without close_notify may have been cut short.
  if (ec == boost::asio::ssl::error::stream_truncated) return UnexpectedEOF();
  // Both codes are reported as a local close: an aborted operation, or one tried on a descriptor
  // that is no longer open.
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) return Closed();
  if (ec == ae::timed_out) {
    auto rep = std::make_shared<Rep>();
    rep->message = "i/o timeout";
    rep->kind = ErrorKind::kTimeout;
    rep->code = ec;
    return Error(std::move(rep));
  }
  auto rep = std::make_shared<Rep>();
  std::string text = ec.message();
  // OpenSSL's texts already start in lower case and carry library details.
  rep->message = LowerFirst(text);
  rep->code = ec;
  return Error(std::move(rep));
}

// Wrapping Timeout() with "dial" gives "dial: i/o timeout", and Is(kTimeout) still holds through
// the cause. An empty cause yields the prefix alone, which is still an error.
Error Error::Wrap(std::string_view prefix, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(prefix);
  if (cause) {
    rep->message += ": ";
    rep->message += cause.message();
  }
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::EOFError() { return New("EOF", ErrorKind::kEOF); }
Error Error::UnexpectedEOF() { return New("unexpected EOF", ErrorKind::kUnexpectedEOF); }
Error Error::Timeout() { return New("i/o timeout", ErrorKind::kTimeout); }
Error Error::Closed() { return New("use of closed network connection", ErrorKind::kClosed); }
Error Error::ClosedPipe() { return New("io: read/write on closed pipe", ErrorKind::kClosedPipe); }
Error Error::Canceled() { return New("context canceled", ErrorKind::kCanceled); }

// Returns a reference, so the success case needs a string that outlives the call.
const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

}  // namespace korvel::base
