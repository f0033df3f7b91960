// Turning a child process's output, read in chunks, into text and lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvel::app {

// Decodes UTF-8 that arrives in chunks: a sequence cut by a chunk boundary
// waits for its rest; invalid bytes become replacement characters.
class Utf8Decoder {
 public:
  // last: no more bytes follow; a sequence still cut off is invalid.
  std::string Decode(std::string_view bytes, bool last);

 private:
  std::string pending_;
};

// Splits decoded output into lines ("\r\n" ends one line, not two); a last
// line without an end is passed on at the end of the output.
void SplitLines(std::string& partial, std::string_view text, bool end,
                const std::function<void(const std::string&)>& onLine);

}  // namespace korvel::app
