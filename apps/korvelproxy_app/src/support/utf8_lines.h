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

// Splits decoded output into lines. "\r\n" ends one line, not two, also when
// a read ends between the two; a last line without an end is passed on at
// the end of the output. A line longer than kMaxLine is dropped whole: a
// child that never ends its line cannot grow the app's memory, and no piece
// of a cut line can pass as a line of its own.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  using OnLine = std::function<void(const std::string&)>;
  // end: the output is over.
  void Add(std::string_view text, bool end, const OnLine& onLine);

 private:
  std::string partial_;   // the line so far; it holds no line end
  bool afterCr_ = false;  // the last line ended with '\r' at the end of a piece
  bool overLong_ = false;  // dropping the rest of a line past kMaxLine
};

}  // namespace korvel::app
