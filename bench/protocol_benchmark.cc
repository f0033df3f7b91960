// Frame and hello codec throughput over an in-memory stream, so the codec
// itself is measured without TLS or the kernel.
#include <benchmark/benchmark.h>

#include <cstring>

#include "internal/protocol/protocol.h"

namespace {

using namespace korvel;

// A byte queue: writes append, reads consume. Never blocks.
class MemoryConn final : public base::Conn {
 public:
  explicit MemoryConn(Executor ex) : ex_(ex) {}
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (pos_ == data_.size()) co_return base::Error::EOFError();
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  awaitable<base::Error> Write(std::span<const asio::const_buffer> bufs) override {
    for (auto b : bufs) data_.insert(data_.end(), static_cast<const uint8_t*>(b.data()),
                                     static_cast<const uint8_t*>(b.data()) + b.size());
    co_return base::Error();
  }
  awaitable<base::Error> CloseWrite() override { co_return base::Error(); }
  void Close() override {}
  Executor executor() override { return ex_; }

 private:
  Executor ex_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

void BM_FrameWriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  MemoryConn conn(io.get_executor());
  protocol::Writer writer(conn);
  base::BufferedReader reader(conn, protocol::kReaderBufferSize);
  protocol::Bytes payload(size, 0x42);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (auto _ : state) {
      if (co_await writer.WriteFrame(protocol::kData, 1, payload)) state.SkipWithError("write");
      auto f = co_await protocol::ReadFrame(reader);
      if (!f.ok() || f->payload.size() != size) state.SkipWithError("read");
      benchmark::DoNotOptimize(f->payload.data());
    }
  }, asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FrameWriteRead)->Arg(32 * 1024)->Arg(64 * 1024);

void BM_HelloEncodeDecode(benchmark::State& state) {
  protocol::ClientHello hello{"tok_4f9c2d7e8a1b3c5d6e7f8091a2b3c4d5", "DE", "Frankfurt", "", "AbCdEfGhIjKlMnOpQrStUvWxYz012345", true};
  for (auto _ : state) {
    std::string line = protocol::EncodeJSON(hello);
    protocol::ClientHello back;
    if (protocol::DecodeJSON(line, back)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(back.token.data());
  }
}
BENCHMARK(BM_HelloEncodeDecode);

void BM_HelloResponseDecode(benchmark::State& state) {
  const std::string line = R"({"ok":true,"flow_control":true})";
  for (auto _ : state) {
    protocol::HelloResponse r;
    if (protocol::DecodeJSON(line, r)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(r.ok);
  }
}
BENCHMARK(BM_HelloResponseDecode);

}  // namespace

BENCHMARK_MAIN();
