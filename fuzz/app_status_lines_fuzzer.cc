// The tunnel programs' standard error as the app reads it: bytes in reads
// of any size, decoded, split into lines, each line offered to every
// status parser. A line is status only when it is the log's prefix and
// then exactly the message its formatter writes; the parsers must say so
// for every line they accept, and never take a line with a break inside.
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/status/status_lines.h"
#include "src/support/utf8_lines.h"

using namespace korvel;

namespace {

// Names the broken rule's line before the trap.
#define Check(ok)                                       \
  do {                                                  \
    if (!(ok)) {                                        \
      std::fprintf(stderr, "check at line %d\n", __LINE__); \
      __builtin_trap();                                 \
    }                                                   \
  } while (0)

// The line without its end, as the parsers see the message.
std::string_view Body(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

void OneLine(std::string_view line) {
  const std::string_view body = Body(line);
  const bool anyBreak = body.find_first_of("\r\n") != std::string_view::npos;
  const bool prefixed = body.size() >= status::internal::kLogPrefixSize &&
                        status::internal::IsLogPrefix(body.substr(0, status::internal::kLogPrefixSize));
  const std::string_view message = prefixed ? body.substr(status::internal::kLogPrefixSize) : std::string_view();

  if (status::IsAgentReady(line)) Check(prefixed && !anyBreak && message == status::kAgentReady);
  if (auto u = status::ParseClientUsage(line)) {
    Check(prefixed && !anyBreak && message == status::FormatClientUsage(*u));
  }
  if (auto u = status::ParseSharingUsage(line)) {
    Check(prefixed && !anyBreak && message == status::FormatSharingUsage(*u));
  }
  if (auto refusal = status::ParseRelayRefusal(line)) {
    Check(prefixed && !anyBreak && !refusal->empty());
    const std::string start = std::string(status::kRelayEndedMarker) + std::string(status::kRelayRefusedCause) + *refusal +
                              std::string(status::kRetryingIn);
    Check(message.starts_with(start));
    Check(status::IsSharingEnded(line));
  }
  if (status::IsSharingEnded(line)) Check(prefixed && !anyBreak);
  if (status::IsAgentReady(line)) Check(!status::IsSharingEnded(line));
  if (auto bind = status::ParseBindFailure(line)) {
    Check(!bind->address.empty() && !bind->reason.empty() && bind->address.find(' ') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of each read, so line ends, CR LF pairs
  // and UTF-8 sequences fall across reads.
  const size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  app::Utf8Decoder decoder;
  app::LineSplitter lines;
  auto onLine = [](const std::string& line) {
    // The splitter has taken the line ends away.
    Check(line.find_first_of("\r\n") == std::string::npos);
    OneLine(line);
  };
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    lines.Add(decoder.Decode(bytes.substr(at, chunk), false), false, onLine);
  }
  lines.Add(decoder.Decode({}, true), true, onLine);
  // The raw input as one line too: a reader that did not split at all.
  OneLine(bytes);
  return 0;
}
