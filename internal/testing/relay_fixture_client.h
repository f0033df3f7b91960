// A relay for client tests: a TLS server on loopback that answers the
// client's hello as told, runs the framed session with credits both ways,
// plays the SOCKS5 server on every stream (connecting loopback
// destinations only), records every frame the client sends and lets a test
// inject raw frames.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/testing/certs.h"

namespace korvel::testing {

class ClientRelayFixture {
 public:
  enum class Hello {
    kAccept,         // ok with flow control
    kRefuse,         // ok false with refuse_message
    kNoFlowControl,  // ok without flow control
    kSilent,         // read the hello, never answer
  };
  struct Options {
    Hello hello = Hello::kAccept;
    std::string refuse_message = "device is not allowed";
    // Play SOCKS5 on each opened stream; off leaves streams to the test.
    bool serve_socks = true;
    // Host names the SOCKS server resolves, to loopback addresses only.
    std::map<std::string, std::string> hosts;
    // Credits the client starts with toward us, and ours toward it.
    uint32_t credits = 16;
    // How the SOCKS server takes a request that arrived behind the
    // greeting before the greeting was answered: served, or refused as a
    // relay that does not read ahead might (ending the stream, or
    // answering the greeting with "no acceptable method").
    enum class Pipelined { kServe, kEndStream, kRefuseMethod } pipelined = Pipelined::kServe;
    // How long the relay holds the credit of a DATA frame it consumed
    // before it grants it back.
    Clock::duration ack_delay = Clock::duration::zero();
  };

  // A frame the client sent; DATA payloads are kept up to kKeptPayload.
  struct Seen {
    uint8_t type = 0;
    uint32_t stream = 0;
    size_t length = 0;
    std::string payload;
  };
  static constexpr size_t kKeptPayload = 1024;

  ClientRelayFixture(Executor ex, const TestCA& ca, Options opts);
  ~ClientRelayFixture();

  std::string address() const;
  std::vector<protocol::ClientHello> hellos() const;
  std::vector<Seen> frames() const;
  size_t frames_of(uint8_t type) const;
  // DATA frames the client sent beyond its credit: must stay 0.
  size_t overruns() const;
  // Streams whose SOCKS exchange finished with a connected destination.
  size_t connected() const;

  // Sends a frame, or raw bytes, on the newest connection.
  awaitable<base::Error> Inject(uint8_t type, uint32_t stream, std::span<const uint8_t> payload = {});
  awaitable<base::Error> InjectRaw(std::span<const uint8_t> bytes);
  // Closes the newest connection, as a relay that ends the tunnel.
  void DropConnection();
  // The newest connection goes quiet: nothing more is read from it or sent
  // on it (no PONG, no WINDOW, no data), and it stays open.
  void Silence();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::testing
