#include "internal/securetls/tls_conn.h"

#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/quote.h"

namespace korvel::securetls {

using base::Error;

namespace {

// Most plaintext one TLS record carries.
constexpr size_t kRecordPlain = 16384;
// Plaintext encrypted before the records go out in one send: a whole frame
// (header and 64 KiB payload) leaves at once, and a long write waits for
// the socket instead of piling ciphertext up.
constexpr size_t kWriteSlice = 65536;
// A slice may pass kWriteSlice by this much, so that a frame's header and
// payload stay together; its ciphertext still fits one block (a bigger
// buffer would be mapped and unmapped by malloc for every write).
constexpr size_t kWriteSliceSlack = 1024;
// Ciphertext blocks: one recv takes up to this much, several records, and
// the records of a whole frame fit for sending.
constexpr size_t kBlock = 80 * 1024;
// Blocks kept for reuse per thread.
constexpr size_t kSpareBlocks = 8;

// Small buffers of one write share a record; the copy is made here.
uint8_t* GatherBuffer() {
  thread_local uint8_t buf[kRecordPlain];
  return buf;
}

// Connections borrow their blocks while they hold ciphertext: idle ones
// hold none, busy ones do not allocate for every record or write.
std::vector<std::unique_ptr<uint8_t[]>>& Spares() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> spares;
  return spares;
}

// OpenSSL's error queue must be empty before a call whose failure is read
// from it; clearing it costs more than looking.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

Error SystemError(int err) { return Error::FromCode(boost::system::error_code(err, boost::system::system_category())); }

}  // namespace

// OpenSSL's view of the socket: reads take what one recv brought into in_,
// writes collect in out_ until Flush sends them.
struct TlsConn::Bio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvel tls socket");
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }

  // Ciphertext comes a block at a time; OpenSSL takes it from there.
  static int Read(BIO* b, char* data, int len) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    Buffer& in = c->in_;
    if (in.size() == 0) {
      if (in.capacity == 0) Reserve(in, kBlock);
      in.begin = in.end = 0;
      for (;;) {
        ssize_t n = ::recv(c->socket_.native_handle(), in.bytes.get(), in.capacity, MSG_DONTWAIT);
        if (n > 0) {
          in.end = static_cast<size_t>(n);
          break;
        }
        if (n < 0 && errno == EINTR) continue;
        Drop(in);  // nothing to hold while waiting
        // 0 is the peer's FIN. OpenSSL is not told it is an EOF (it would
        // fail the connection for good), so writing goes on after a half-close.
        if (n == 0) {
          c->peer_eof_ = true;
          return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          BIO_set_retry_read(b);
        } else {
          c->sys_error_ = errno;
        }
        return -1;
      }
    }
    size_t n = std::min(static_cast<size_t>(len), in.size());
    std::memcpy(data, in.bytes.get() + in.begin, n);
    in.begin += n;
    if (in.size() == 0) Drop(in);
    return static_cast<int>(n);
  }

  static int Write(BIO* b, const char* data, int len) {
    auto* c = static_cast<TlsConn*>(BIO_get_data(b));
    Reserve(c->out_, static_cast<size_t>(len));
    std::memcpy(c->out_.bytes.get() + c->out_.end, data, static_cast<size_t>(len));
    c->out_.end += static_cast<size_t>(len);
    return len;
  }

  // Makes room for n more bytes at the end of buf.
  static void Reserve(Buffer& buf, size_t n) {
    if (buf.capacity == 0) {
      auto& spares = Spares();
      if (n <= kBlock && !spares.empty()) {
        buf.bytes = std::move(spares.back());
        spares.pop_back();
        buf.capacity = kBlock;
      } else {
        buf.capacity = std::max(kBlock, n);
        buf.bytes = std::make_unique_for_overwrite<uint8_t[]>(buf.capacity);
      }
      buf.begin = buf.end = 0;
      return;
    }
    if (buf.end + n <= buf.capacity) return;
    size_t rest = buf.size();
    if (rest + n <= buf.capacity) {
      std::memmove(buf.bytes.get(), buf.bytes.get() + buf.begin, rest);
    } else {
      size_t capacity = std::max(buf.capacity * 2, rest + n);
      auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      std::memcpy(bytes.get(), buf.bytes.get() + buf.begin, rest);
      Drop(buf);
      buf.bytes = std::move(bytes);
      buf.capacity = capacity;
    }
    buf.begin = 0;
    buf.end = rest;
  }

  // Gives buf's block back; what it held is gone.
  static void Drop(Buffer& buf) {
    auto& spares = Spares();
    if (buf.capacity == kBlock && spares.size() < kSpareBlocks) spares.push_back(std::move(buf.bytes));
    buf = Buffer{};
  }

  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsConn::TlsConn(asio::ip::tcp::socket socket, asio::ssl::context& ctx, std::shared_ptr<void> keep)
    : keep_(std::move(keep)), socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) {
    boost::system::error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    throw boost::system::system_error(ec, "SSL_new");
  }
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A recv fills OpenSSL's buffer as far as the socket has bytes; records
  // are not fetched header and body apart. A larger buffer does not pay:
  // OpenSSL moves what is left to the front for every record.
  SSL_set_read_ahead(ssl_, 1);
  BIO* bio = BIO_new(Bio::Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsConn::~TlsConn() {
  Close();
  SSL_free(ssl_);
}

Error TlsError(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return Error::New(std::string("tls: ") + (reason ? reason : buf));
  }
  return Error::FromCode(ec);
}

Error TlsConn::Failure(int ssl_error) {
  auto code = ERR_get_error();
  // Only the peer's close_notify ends the stream cleanly.
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return Error::EOFError();
  failed_ = true;
  if (ssl_error == SSL_ERROR_SSL && code != 0) {
    return TlsError(boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
  }
  if (sys_error_ != 0) return SystemError(sys_error_);
  // A FIN without close_notify may have cut off anything the peer sent
  // after it, between records or inside one.
  if (peer_eof_) return Error::UnexpectedEOF();
  return Error::FromCode(asio::ssl::error::unspecified_system_error);
}

awaitable<TlsConn::Wait> TlsConn::WaitFor(asio::socket_base::wait_type type, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    auto [ec] = co_await socket_.async_wait(type, use_nothrow);
    co_return Wait{ec, false};
  }
  if (Clock::now() >= deadline) co_return Wait{{}, true};
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor(), deadline);
  auto r = co_await (socket_.async_wait(type, use_nothrow) || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Wait{{}, true};
  co_return Wait{std::get<0>(std::get<0>(r)), false};
}

Error TlsConn::WaitError(const Wait& w) const {
  if (w.timed_out) return Error::Timeout();
  // A local Close shows up as an aborted wait; name it as such.
  if (closed_) return Error::Closed();
  return Error::FromCode(w.ec);
}

awaitable<Error> TlsConn::Flush(Clock::time_point deadline) {
  // A reader and a writer may both be here: each sends from the shared
  // offset, so the bytes leave once and in order.
  while (out_.size() > 0) {
    if (closed_) co_return Error::Closed();
    if (SendSome() >= 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return SystemError(errno);
    Wait w = co_await WaitFor(asio::socket_base::wait_write, deadline);
    if (Error e = WaitError(w)) co_return e;
  }
  Bio::Drop(out_);
  co_return Error();
}

ssize_t TlsConn::SendSome() {
  ssize_t n = ::send(socket_.native_handle(), out_.bytes.get() + out_.begin, out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) out_.begin += static_cast<size_t>(n);
  return n;
}

void TlsConn::FlushNow() {
  if (closed_ || out_.size() == 0) return;
  SendSome();
}

awaitable<base::Result<size_t>> TlsConn::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Error::Closed();
  if (read_error_) co_return read_error_;
  if (buf.size() == 0) co_return size_t{0};
  const auto deadline = read_deadline_;
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return Error::Timeout();
  auto* data = static_cast<uint8_t*>(buf.data());
  size_t got = 0;
  for (;;) {
    size_t n = 0;
    sys_error_ = 0;
    // Other connections on this thread ran during the last wait and may
    // have left errors behind.
    ClearErrors();
    if (SSL_read_ex(ssl_, data + got, buf.size() - got, &n) == 1) {
      got += n;
      if (got == buf.size()) break;
      continue;
    }
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_WANT_READ) {
      if (got > 0) break;
      // What the records read called for (a TLS 1.2 renegotiation's answer;
      // OpenSSL holds a key update's for the next write) leaves before we
      // wait, not with some later write.
      if (!writing_) FlushNow();
      Wait w = co_await WaitFor(asio::socket_base::wait_read, deadline);
      if (Error e = WaitError(w)) co_return e;
      continue;
    }
    read_error_ = Failure(err);
    FlushNow();  // the alert, if OpenSSL wrote one
    if (got > 0) break;
    co_return read_error_;
  }
  // Records read may call for an answer (a TLS 1.2 renegotiation). A writer
  // at work sends it with its own bytes; otherwise it goes now.
  if (!writing_ && out_.size() > 0) {
    Error ignored = co_await Flush(deadline);  // a broken socket shows on the next call
    (void)ignored;
  }
  co_return got;
}

awaitable<Error> TlsConn::Write(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return Error::Closed();
  const auto deadline = write_deadline_;
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return Error::Timeout();
  struct Writing {
    bool& flag;
    explicit Writing(bool& f) : flag(f) { flag = true; }
    ~Writing() { flag = false; }
  } writing(writing_);
  size_t bi = 0, off = 0;  // the next plaintext byte: buffer and offset
  std::vector<uint8_t> held;  // a gathered piece kept across a wait
  for (;;) {
    size_t encrypted = 0;
    while (encrypted < kWriteSlice && bi < bufs.size()) {
      size_t rest = bufs[bi].size() - off;
      if (rest == 0) {
        ++bi;
        off = 0;
        continue;
      }
      const uint8_t* piece = static_cast<const uint8_t*>(bufs[bi].data()) + off;
      size_t len = 0;
      const size_t room = kWriteSlice + kWriteSliceSlack - encrypted;
      const size_t gather_max = std::min(kRecordPlain, room);
      if (rest < gather_max && bi + 1 < bufs.size() && rest + bufs[bi + 1].size() <= gather_max) {
        uint8_t* gather = GatherBuffer();
        while (bi < bufs.size() && len + (bufs[bi].size() - off) <= gather_max) {
          std::memcpy(gather + len, static_cast<const uint8_t*>(bufs[bi].data()) + off, bufs[bi].size() - off);
          len += bufs[bi].size() - off;
          ++bi;
          off = 0;
        }
        piece = gather;
      } else {
        len = std::min(rest, room);
        off += len;
      }
      ClearErrors();
      for (;;) {
        size_t n = 0;
        sys_error_ = 0;
        if (SSL_write_ex(ssl_, piece, len, &n) == 1) break;
        int err = SSL_get_error(ssl_, 0);
        if (err != SSL_ERROR_WANT_READ) {
          Error e = Failure(err);
          FlushNow();
          co_return e;
        }
        // A TLS 1.2 renegotiation: the peer's messages come first.
        if (piece != held.data()) {
          held.assign(piece, piece + len);
          piece = held.data();
        }
        if (Error e = co_await Flush(deadline)) co_return e;
        Wait w = co_await WaitFor(asio::socket_base::wait_read, deadline);
        if (Error e = WaitError(w)) co_return e;
        ClearErrors();
      }
      encrypted += len;
    }
    if (Error e = co_await Flush(deadline)) co_return e;
    if (bi >= bufs.size()) co_return Error();
  }
}

bool TlsConn::MayCloseNotify() {
  return !failed_ && SSL_is_init_finished(ssl_) == 1 && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0;
}

awaitable<Error> TlsConn::CloseWrite() {
  if (closed_) co_return Error::Closed();
  // close_notify tells the peer it has every byte; the FIN alone would
  // read as a cut.
  if (MayCloseNotify()) {
    ClearErrors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    if (Error e = co_await Flush(write_deadline_)) co_return e;
  }
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return Error::FromCode(ec);
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  // An orderly end: nothing failed and no write is under way, so the peer
  // is told that it has every byte.
  if (!writing_ && out_.size() == 0 && MayCloseNotify()) {
    ClearErrors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    bool full = false;
    while (out_.size() > 0 && !full) {
      if (SendSome() >= 0 || errno == EINTR) continue;
      full = errno == EAGAIN || errno == EWOULDBLOCK;
      if (!full) break;
    }
    if (full) LingerSend();
    Bio::Drop(out_);
  }
  boost::system::error_code ec;
  socket_.close(ec);
}

void TlsConn::LingerSend() {
  // A duplicate descriptor keeps the connection up while the rest leaves.
  int fd = ::dup(socket_.native_handle());
  if (fd < 0) return;
  boost::system::error_code ec;
  asio::ip::tcp::socket s(socket_.get_executor());
  s.assign(socket_.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::vector<uint8_t> rest(out_.bytes.get() + out_.begin, out_.bytes.get() + out_.end);
  auto send = [](asio::ip::tcp::socket s, std::vector<uint8_t> rest) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(s.get_executor(), kCloseNotifyTimeout);
    co_await (asio::async_write(s, asio::buffer(rest), use_nothrow) || timer.async_wait(use_nothrow));
  };
  asio::co_spawn(s.get_executor(), send(std::move(s), std::move(rest)), asio::detached);
}

std::string TlsConn::LocalAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? "" : base::EndpointText(ep);
}

std::string TlsConn::RemoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? "" : base::EndpointText(ep);
}

awaitable<Error> TlsConn::Handshake(Stream::handshake_type type) {
  if (closed_) co_return Error::Closed();
  const auto deadline = read_deadline_;
  if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return Error::Timeout();
  if (type == Stream::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ClearErrors();
    sys_error_ = 0;
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    if (r != 1 && err != SSL_ERROR_WANT_READ) {
      Error e = Failure(err);
      FlushNow();  // the alert that tells the peer why
      co_return e;
    }
    if (Error e = co_await Flush(deadline)) co_return e;
    if (r == 1) co_return Error();
    Wait w = co_await WaitFor(asio::socket_base::wait_read, deadline);
    if (Error e = WaitError(w)) co_return e;
  }
}

Error ExpectPeerName(SSL* ssl, std::string_view host) {
  std::string name(host);
  auto refuse = [&] { return Error::New("tls: cannot check the certificate for host " + base::Quote(host)); };
  // A zone names an interface of whichever machine reads it; OpenSSL takes
  // neither it nor a NUL, and a name cut at a NUL would be checked short.
  if (name.empty() || name.find('%') != std::string::npos || name.find('\0') != std::string::npos) return refuse();
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return refuse();
    return Error();
  }
  // "example.com." is example.com; SNI carries no trailing dot.
  if (name.back() == '.') name.pop_back();
  if (name.empty() || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return refuse();
  }
  return Error();
}

// The inner connection as the TLS stream sees it: once the connection is
// closed for its owner, reads end at once, so sending close_notify never
// waits for the origin's own.
class TlsOverConnGate final : public base::Conn {
 public:
  explicit TlsOverConnGate(base::ConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (reads_ended_) co_return Error::Closed();
    co_return co_await inner_->Read(buf);
  }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return inner_->Write(bufs); }
  awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  Executor executor() override { return inner_->executor(); }
  void SetReadDeadline(Clock::time_point t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { inner_->SetWriteDeadline(t); }
  bool Reusable() override { return inner_->Reusable(); }
  void EndReads() { reads_ended_ = true; }
  base::Conn& inner() { return *inner_; }

 private:
  base::ConnPtr inner_;
  bool reads_ended_ = false;
};

// Everything a connection's operations and its close_notify task share, so
// that either may outlive the other.
struct TlsOverConn::State {
  State(base::ConnPtr inner, std::shared_ptr<asio::ssl::context> c)
      : ctx(std::move(c)), gate(std::move(inner)), stream(base::BeastConn(gate), *ctx) {}
  std::shared_ptr<asio::ssl::context> ctx;
  TlsOverConnGate gate;
  asio::ssl::stream<base::BeastConn> stream;
  bool closed = false;
  bool established = false;
  bool failed = false;  // no close_notify after a failure
  int busy = 0;         // operations under way
};

namespace {

// Counts an operation as under way for its lifetime.
struct Busy {
  explicit Busy(int& n) : n_(n) { ++n_; }
  ~Busy() { --n_; }
  int& n_;
};

}  // namespace

TlsOverConn::TlsOverConn(base::ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx)
    : s_(std::make_shared<State>(std::move(inner), std::move(ctx))) {}

Executor TlsOverConn::executor() { return s_->gate.executor(); }
void TlsOverConn::SetReadDeadline(Clock::time_point t) { s_->gate.SetReadDeadline(t); }
void TlsOverConn::SetWriteDeadline(Clock::time_point t) { s_->gate.SetWriteDeadline(t); }
bool TlsOverConn::Reusable() { return !s_->closed && !has_pending() && s_->gate.Reusable(); }
base::Conn& TlsOverConn::inner() { return s_->gate.inner(); }
bool TlsOverConn::has_pending() { return SSL_pending(s_->stream.native_handle()) > 0; }

awaitable<Error> TlsOverConn::Handshake(const std::string& host) {
  auto s = s_;
  Busy busy(s->busy);
  ClearErrors();
  if (Error e = ExpectPeerName(s->stream.native_handle(), host)) {
    ERR_clear_error();
    s->failed = true;
    co_return e;
  }
  auto [hec] = co_await s->stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (s->closed) co_return Error::Closed();
  if (hec) {
    s->failed = true;
    co_return TlsError(hec);
  }
  s->established = true;
  co_return Error();
}

awaitable<base::Result<size_t>> TlsOverConn::Read(asio::mutable_buffer buf) {
  auto s = s_;
  if (s->closed) co_return Error::Closed();
  Busy busy(s->busy);
  auto [ec, n] = co_await s->stream.async_read_some(buf, use_nothrow);
  if (s->closed) co_return Error::Closed();
  // Only close_notify is a clean end. Without it, a body that runs to the
  // end of the connection may have been cut by anyone on the way.
  if (ec == asio::error::eof) co_return Error::EOFError();
  if (ec) s->failed = true;
  if (ec == asio::ssl::error::stream_truncated) co_return Error::UnexpectedEOF();
  if (ec) co_return TlsError(ec);
  co_return n;
}

awaitable<Error> TlsOverConn::Write(std::span<const asio::const_buffer> bufs) {
  auto s = s_;
  if (s->closed) co_return Error::Closed();
  Busy busy(s->busy);
  std::vector<asio::const_buffer> seq(bufs.begin(), bufs.end());
  auto [ec, n] = co_await asio::async_write(s->stream, seq, use_nothrow);
  if (s->closed) co_return Error::Closed();
  if (ec) {
    s->failed = true;
    co_return TlsError(ec);
  }
  co_return Error();
}

awaitable<Error> TlsOverConn::CloseWrite() {
  // The TLS half-close would need close_notify without waiting for the
  // peer's; the inner connection's end is what the peer sees.
  return s_->gate.CloseWrite();
}

void TlsOverConn::Close() {
  auto s = s_;
  if (s->closed) return;
  s->closed = true;
  s->gate.EndReads();
  bool notify = s->established && !s->failed && s->busy == 0 &&
                (SSL_get_shutdown(s->stream.native_handle()) & SSL_SENT_SHUTDOWN) == 0;
  if (!notify) {
    s->gate.Close();
    return;
  }
  // The shutdown writes close_notify, then reads for the origin's answer,
  // which ends at once (EndReads). A peer that does not read gets
  // kCloseNotifyTimeout.
  asio::co_spawn(
      s->gate.executor(),
      [s]() -> awaitable<void> {
        asio::steady_timer limit(s->gate.executor(), kCloseNotifyTimeout);
        limit.async_wait([s](boost::system::error_code ec) {
          if (!ec) s->gate.Close();
        });
        ClearErrors();
        (void)co_await s->stream.async_shutdown(use_nothrow);
        ERR_clear_error();
        limit.cancel();
        s->gate.Close();
      },
      asio::detached);
}

std::shared_ptr<asio::ssl::context> PublicClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace korvel::securetls
