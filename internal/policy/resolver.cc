/*
 * Resolves a host name to its IPv4 and IPv6 addresses from a coroutine, driving c-ares on the asio
 * event loop. Lookup takes a slot under its bounds, starts a Query and sleeps on its notifier
 * until the result callback marks it done. In between, c-ares says which sockets to watch and when
 * it must run next; socket waits and a timer feed those events back through ares_process_fd, and
 * each run may change both. The counters and the query state have no lock, so calls must not run
 * concurrently.
 */
#include "internal/policy/resolver.h"

#include <ares.h>
#include <netinet/in.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/net.h"
#include "internal/base/strings.h"

namespace korvel::policy {
namespace {

using base::Error;
using base::Result;

// One lookup on its own channel: destroying the channel is the only way
// c-ares offers to drop one lookup's queries and close its sockets.
class Query : public std::enable_shared_from_this<Query> {
 public:
  explicit Query(Executor ex) : ex_(ex), timer_(ex), ready_(ex) {}
  // Pending waits hold a shared_ptr to the query, so this cannot run while one is outstanding;
  // Lookup therefore calls Abandon itself.
  ~Query() { Abandon(); }

  // Sends the queries; the answer may already be there on return (numeric
  // hosts, /etc/hosts).
  Error Start(const std::string& host, const std::string& servers, std::chrono::milliseconds try_timeout) {
    ares_options opts{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    opts.sock_state_cb = &Query::OnSockState;
    opts.sock_state_cb_data = this;
    // Without the mask bit c-ares ignores the field, so zero leaves its configured time-out in
    // force.
    if (try_timeout.count() > 0) {
      opts.timeout = static_cast<int>(try_timeout.count());
      mask |= ARES_OPT_TIMEOUTMS;
    }
    int rc = ares_init_options(&ch_, &opts, mask);
    if (rc != ARES_SUCCESS) {
      // A null channel makes Abandon, ArmTimer and late handlers return early.
      ch_ = nullptr;
      return Error::New(ares_strerror(rc));
    }
    if (!servers.empty()) {
      rc = ares_set_servers_ports_csv(ch_, servers.c_str());
      if (rc != ARES_SUCCESS) return Error::New(ares_strerror(rc));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // OnResult may run inside this call, before anyone waits on ready_; ArmTimer then sees done_
    // and sets no timer.
    ares_getaddrinfo(ch_, host.c_str(), nullptr, &hints, &Query::OnResult, this);
    ArmTimer();
    return Error();
  }

  // Drops the queries and closes the sockets. Idempotent.
  void Abandon() {
    if (!ch_) return;
    // Must be set before ares_destroy, which calls back into OnSockState and OnResult.
    abandoning_ = true;
    ares_destroy(ch_);  // reports every socket closed, and the lookup ended
    ch_ = nullptr;
    for (auto& [fd, s] : sockets_) Forget(*s);
    sockets_.clear();
    timer_.cancel();
  }

  bool done() const { return done_; }
  int status() const { return status_; }
  AddressList& addresses() { return addresses_; }
  base::Notifier& ready() { return ready_; }

 private:
  struct Socket {
    Socket(Executor ex, int fd, uint64_t serial) : desc(ex, fd), serial(serial) {}
    asio::posix::stream_descriptor desc;
    // Tells apart two sockets that got the same descriptor number. If fd 9 is closed and reopened,
    // the new entry has a higher serial, so a late handler from the old wait finds a mismatch and
    // leaves the new one alone.
    uint64_t serial;
    bool want_read = false, want_write = false;
    // True while a wait is outstanding in that direction, so Arm never starts a second one.
    bool reading = false, writing = false;
  };

  // The descriptor belongs to c-ares: stop watching without closing it.
  static void Forget(Socket& s) {
    boost::system::error_code ec;
    s.desc.cancel(ec);
    (void)s.desc.release();
  }

  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* q = static_cast<Query*>(data);
    auto it = q->sockets_.find(fd);
    // Neither direction wanted means c-ares is finished with the socket; the entry has to go
    // before the number is reused.
    if (!readable && !writable) {
      if (it != q->sockets_.end()) {
        Forget(*it->second);
        q->sockets_.erase(it);
      }
      return;
    }
    if (q->abandoning_) return;
    if (it == q->sockets_.end()) {
      it = q->sockets_.emplace(fd, std::make_unique<Socket>(q->ex_, fd, ++q->serial_)).first;
    }
    it->second->want_read = readable;
    it->second->want_write = writable;
    q->Arm(fd);
  }

  static void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* q = static_cast<Query*>(arg);
    // Destruction is not an answer: done_ stays false and no waiter is woken.
    if (status != ARES_EDESTRUCTION) {
      q->status_ = status;
      for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          asio::ip::address_v4::bytes_type b;
          // Both sides hold the address in network byte order, so the bytes are copied unswapped.
          std::memcpy(b.data(), &sa->sin_addr, 4);
          q->addresses_.push_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          q->addresses_.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
      }
      q->done_ = true;
      q->ready_.Notify();
    }
    if (res) ares_freeaddrinfo(res);
  }

  // Each wait fires once, so this runs again after every event. It looks fd up afresh because
  // ares_process_fd may have closed the socket and erased its entry.
  void Arm(ares_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    Socket& s = *it->second;
    auto watch = [this, fd, serial = s.serial](bool read) {
      return [self = shared_from_this(), fd, serial, read](boost::system::error_code ec) {
        auto it = self->sockets_.find(fd);
        if (it == self->sockets_.end() || it->second->serial != serial) return;
        (read ? it->second->reading : it->second->writing) = false;
        if (ec || !self->ch_) return;
        // Only the direction that became ready is passed on; ARES_SOCKET_BAD stands for no socket.
        ares_process_fd(self->ch_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        self->Arm(fd);
        self->ArmTimer();
      };
    };
    if (s.want_read && !s.reading) {
      s.reading = true;
      s.desc.async_wait(asio::posix::descriptor_base::wait_read, watch(true));
    }
    if (s.want_write && !s.writing) {
      s.writing = true;
      s.desc.async_wait(asio::posix::descriptor_base::wait_write, watch(false));
    }
  }

  // Retries and per-try time-outs are c-ares's own; it says when it next
  // needs to run.
  void ArmTimer() {
    if (!ch_ || done_) return;
    timeval tv{};
    // Null means no query is pending, so there is no deadline to wait for.
    if (!ares_timeout(ch_, nullptr, &tv)) return;
    // Setting a new expiry cancels the earlier wait, whose handler returns on its error; one timer
    // chain stays live.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->ch_) return;
      // With no socket given, c-ares handles just its expired queries, resending or failing them.
      ares_process_fd(self->ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->ArmTimer();
    });
  }

  Executor ex_;
  asio::steady_timer timer_;
  base::Notifier ready_;
  ares_channel ch_ = nullptr;
  bool abandoning_ = false;
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  AddressList addresses_;
  std::map<ares_socket_t, std::unique_ptr<Socket>> sockets_;
  uint64_t serial_ = 0;
};

}  // namespace

std::string QueryName(std::string_view host) {
  // The NUL cut comes first so that a dot before it is seen as trailing: "slow.example.\0" becomes
  // "slow.example.", then "slow.example".
  host = host.substr(0, host.find('\0'));
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return base::ToLower(host);
}

std::shared_ptr<Resolver> Resolver::New(std::string servers, std::chrono::milliseconds try_timeout) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  return std::shared_ptr<Resolver>(new Resolver(std::move(servers), try_timeout));
}

awaitable<Result<AddressList>> Resolver::Lookup(std::string host) {
  auto self = shared_from_this();
  // Waiting for a turn would let names that never answer starve the rest.
  std::string key = QueryName(host);
  auto name = per_name_.find(key);
  // Both bounds are tested before anything is counted, so a refused lookup has nothing to undo.
  if (in_flight_ >= kMaxPendingLookups) co_return base::LookupError(host, Error::New("too many pending lookups"));
  if (name != per_name_.end() && name->second >= kMaxPendingPerName) {
    co_return base::LookupError(host, Error::New("too many pending lookups for this name"));
  }
  if (name == per_name_.end()) name = per_name_.emplace(std::move(key), 0).first;
  ++name->second;
  ++in_flight_;
  // Guards run in reverse order: the query is abandoned first, then its slot is given back. The
  // map iterator stays valid while other names come and go, and the entry is erased when its last
  // lookup ends.
  base::OnExit release([self, name] {
    --self->in_flight_;
    if (--name->second == 0) self->per_name_.erase(name);
  });

  auto q = std::make_shared<Query>(co_await asio::this_coro::executor);
  // Whatever ends this coroutine (an answer, the caller's time limit or
  // cancellation) ends the lookup with it.
  base::OnExit abandon([q] { q->Abandon(); });
  if (Error e = q->Start(host, servers_, try_timeout_)) co_return base::LookupError(host, e);
  // Testing done() before waiting covers an answer that arrived during Start.
  while (!q->done()) {
    if (!co_await q->ready().Wait()) co_return Error::Canceled();
  }
  int st = q->status();
  if (st == ARES_SUCCESS && !q->addresses().empty()) co_return std::move(q->addresses());
  // Success with an empty list counts as a missing host too; other failures, such as a time-out,
  // keep the c-ares text.
  bool missing = st == ARES_SUCCESS || st == ARES_ENOTFOUND || st == ARES_ENODATA || st == ARES_ENONAME;
  co_return base::LookupError(host, missing ? base::NoSuchHost() : Error::New(ares_strerror(st)));
}

}  // namespace korvel::policy
