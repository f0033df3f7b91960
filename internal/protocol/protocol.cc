/*
 * Turns frames and hello messages into bytes and back. Writer lets many coroutines share one
 * connection: each queues a slot, one of them leads and writes a batch for all, then hands the
 * lead to the oldest slot still waiting. ReadFrame is the inverse, checking the length before it
 * allocates. The JSON half builds objects key by key for sending, and decodes them through a
 * Decoder that keeps the first error. The line functions add the size limit and the line feed
 * around that text.
 */
#include "internal/protocol/protocol.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace korvel::protocol {

using Json = nlohmann::ordered_json;

// Layout is type, stream, length, with both numbers big-endian. Length 65537 (0x00010001) becomes
// 00 01 00 01 in bytes 5 to 8, which ReadFrame reassembles.
std::array<uint8_t, kHeaderSize> EncodeHeader(uint8_t type, uint32_t stream, uint32_t length) {
  return {type,
          static_cast<uint8_t>(stream >> 24),
          static_cast<uint8_t>(stream >> 16),
          static_cast<uint8_t>(stream >> 8),
          static_cast<uint8_t>(stream),
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

awaitable<Error> Writer::WriteFrame(uint8_t type, uint32_t stream, std::span<const uint8_t> payload) {
  // Refused before anything is queued, so the connection stays usable and other writers notice
  // nothing.
  if (payload.size() > kMaxPayload) {
    co_return Error::New(fmt::format("frame payload is too large: {}", payload.size()));
  }
  Slot self;
  self.header = EncodeHeader(type, stream, static_cast<uint32_t>(payload.size()));
  self.payload = payload;
  queued_.push_back(&self);
  if (busy_) {
    // The timer never expires by itself; it serves as a condition variable that Wake signals by
    // cancelling. The flags are tested before each wait, so a signal given earlier is not lost.
    self.wake.emplace(ex_, Clock::time_point::max());
    // Like a mutex grant, the wake-up is waited for even when the caller is
    // cancelled: the slot must outlive the write that may carry it.
    while (!self.done && !self.lead) {
      auto [ec] = co_await self.wake->async_wait(use_nothrow);
      (void)ec;
    }
    // Another leader's batch carried this frame. Otherwise lead is set, and this slot is at the
    // front of the queue.
    if (self.done) co_return std::move(self.result);
  }
  busy_ = true;
  // Lead until our own frame is written; later frames go with the next leader.
  while (!self.done) co_await WriteBatch();
  // busy_ drops only when the queue is empty. On a hand-over it stays true, so a caller arriving
  // before the new leader resumes queues behind it instead of starting a second write.
  if (queued_.empty()) {
    busy_ = false;
  } else {
    queued_.front()->lead = true;
    Wake(*queued_.front());
  }
  co_return std::move(self.result);
}

void Writer::Wake(Slot& s) {
  // A caller that never had to wait has no timer, as with the leader that found the writer idle.
  if (s.wake) s.wake->cancel();
}

awaitable<void> Writer::WriteBatch() {
  batch_.clear();
  bufs_.clear();
  size_t bytes = 0;
  while (!queued_.empty()) {
    Slot* s = queued_.front();
    size_t size = kHeaderSize + s->payload.size();
    // The first frame is taken whatever its size, so a batch always makes progress. A full frame
    // is 65545 bytes: three make 196635, and a fourth would make 262180, above the 262144 limit,
    // so it stays queued.
    if (!batch_.empty() && bytes + size > kBatchBytes) break;
    queued_.pop_front();
    batch_.push_back(s);
    bytes += size;
    // The buffers point into the slot and the caller's payload without copying. Both stay alive
    // because their caller cannot return before done is set below.
    bufs_.push_back(asio::buffer(s->header));
    if (!s->payload.empty()) bufs_.push_back(asio::buffer(s->payload.data(), s->payload.size()));
  }
  // Frames arriving during this suspension go to queued_, not batch_. Only the leader touches
  // batch_ and bufs_, so they can be reused from write to write.
  Error e = co_await out_.Write(std::span<const asio::const_buffer>(bufs_.data(), bufs_.size()));
  for (Slot* s : batch_) {
    // The whole batch shares one outcome: if the write fails, each of its callers gets that error.
    // Frames still queued get the result of their own later write.
    s->result = e;
    s->done = true;
    Wake(*s);
  }
  batch_.clear();
}

awaitable<Result<Frame>> ReadFrame(base::BufferedReader& in) {
  std::array<uint8_t, kHeaderSize> h;
  if (Error e = co_await in.ReadFull(asio::buffer(h))) co_return e;
  uint32_t length = (uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8];
  // Checked before the resize below, so a peer cannot make this side allocate more than 64 KiB for
  // a frame.
  if (length > kMaxPayload) {
    co_return Error::New(fmt::format("frame payload exceeds limit: {}", length));
  }
  Frame f;
  f.type = h[0];
  f.stream = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
  f.payload.resize(length);
  if (length > 0) {
    if (Error e = co_await in.ReadFull(asio::buffer(f.payload.data(), length))) {
      // The header promised a payload: its absence is never a clean end.
      if (e.kind() == base::ErrorKind::kEOF) e = Error::UnexpectedEOF();
      co_return e;
    }
  }
  co_return std::move(f);
}

namespace {

// Indent -1 gives one line without spaces. The replace handler substitutes invalid UTF-8, where
// the default would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strips nlohmann's "[json.exception...] " tag from a message.
Error JsonError(const std::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    // For example, "[json.exception.parse_error.101] parse error at ..." keeps only the part from
    // "parse error" on.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
  }
  return Error::New("json: " + what);
}

Error TypeError(const char* key, const char* want, const Json& v) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), key, want));
}

// Reads single keys out of one object. Once err is set, later calls do nothing, so the first
// failure is the one reported; fields filled before it keep their new values.
struct Decoder {
  const Json& obj;
  Error err;
  void Text(const char* key, std::string& out) {
    auto it = obj.find(key);
    if (err || it == obj.end() || it->is_null()) return;
    if (!it->is_string()) {
      err = TypeError(key, "string", *it);
      return;
    }
    out = it->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    auto it = obj.find(key);
    if (err || it == obj.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      err = TypeError(key, "bool", *it);
      return;
    }
    out = it->get<bool>();
  }
  void Int(const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (err || it == obj.end() || it->is_null()) return;
    // Integral numbers only, written without fraction or exponent (80.0 and
    // 1e300 are refused), and only those a signed 64-bit integer holds.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      err = TypeError(key, "int", *it);
      return;
    }
    // True for signed and unsigned values alike. The parser stores 1e2, 80.0 and integers too
    // large for 64 bits as floating point, so those fall through to the error.
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
      return;
    }
    err = TypeError(key, "int", *it);
  }
};

template <class Fill>
Error Decode(std::string_view text, const char* type_name, Fill fill) {
  Json j;
  try {
    // Parse failures are thrown by the library and become an Error here, so callers need no
    // exception handling.
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return JsonError(e);
  }
  if (!j.is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", j.type_name(), type_name));
  }
  Decoder d{j, Error()};
  fill(d);
  return d.err;
}

}  // namespace

std::string EncodeJSON(const ClientHello& m) {
  // ordered_json keeps insertion order, so the order of these assignments is the order on the
  // wire.
  Json j;
  j["token"] = m.token;
  j["country"] = m.country;
  if (!m.city.empty()) j["city"] = m.city;
  if (!m.exit_id.empty()) j["exit_id"] = m.exit_id;
  if (!m.session_id.empty()) j["session_id"] = m.session_id;
  if (m.multiplex) j["multiplex"] = true;
  return Dump(j);
}

std::string EncodeJSON(const AgentHello& m) {
  Json j;
  j["token"] = m.token;
  if (m.flow_control) j["flow_control"] = true;
  return Dump(j);
}

std::string EncodeJSON(const HelloResponse& m) {
  Json j;
  // Written even when false, unlike flow_control, so the answer always states its outcome.
  j["ok"] = m.ok;
  if (!m.message.empty()) j["message"] = m.message;
  if (m.flow_control) j["flow_control"] = true;
  return Dump(j);
}

std::string EncodeJSON(const OpenRequest& m) {
  Json j;
  j["host"] = m.host;
  j["port"] = m.port;
  if (!m.affinity.empty()) j["affinity"] = m.affinity;
  return Dump(j);
}

// The fill callback writes only the keys that are present and not null. Decoding into a message
// that was used before therefore leaves its old values in the other fields.
Error DecodeJSON(std::string_view text, ClientHello& m) {
  return Decode(text, "ClientHello", [&](Decoder& d) {
    d.Text("token", m.token);
    d.Text("country", m.country);
    d.Text("city", m.city);
    d.Text("exit_id", m.exit_id);
    d.Text("session_id", m.session_id);
    d.Bool("multiplex", m.multiplex);
  });
}

Error DecodeJSON(std::string_view text, AgentHello& m) {
  return Decode(text, "AgentHello", [&](Decoder& d) {
    d.Text("token", m.token);
    d.Bool("flow_control", m.flow_control);
  });
}

Error DecodeJSON(std::string_view text, HelloResponse& m) {
  return Decode(text, "HelloResponse", [&](Decoder& d) {
    d.Bool("ok", m.ok);
    d.Text("message", m.message);
    d.Bool("flow_control", m.flow_control);
  });
}

Error DecodeJSON(std::string_view text, OpenRequest& m) {
  return Decode(text, "OpenRequest", [&](Decoder& d) {
    d.Text("host", m.host);
    // Only the 64-bit range is enforced: 70000 and -1 decode without error.
    d.Int("port", m.port);
    d.Text("affinity", m.affinity);
  });
}

awaitable<Error> WriteLineText(base::Conn& out, std::string encoded) {
  // One byte is kept for the line feed, so 8191 bytes of JSON pass and make a line of exactly
  // 8192.
  if (encoded.size() > kMaxJSONLine - 1) co_return Error::New("JSON message is too large");
  encoded.push_back('\n');
  // encoded was taken by value, so it lives in this coroutine's frame until the write has
  // finished.
  co_return co_await out.WriteAll(asio::buffer(encoded));
}

awaitable<Result<std::string_view>> ReadLineText(base::BufferedReader& in) {
  auto line = co_await in.ReadLine();
  if (!line.ok()) co_return line.error();
  if (line->size() > kMaxJSONLine) co_return Error::New("JSON message is too large");
  // The result is a view, not a copy; ReadJSONLine decodes it before it reads from in again.
  co_return *line;
}

}  // namespace korvel::protocol
