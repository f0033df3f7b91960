#include "src/support/utf8_lines.h"

#include <glib.h>

namespace korvel::app {

std::string Utf8Decoder::Decode(std::string_view bytes, bool last) {
  pending_.append(bytes);
  size_t cut = pending_.size();
  if (!last) {
    // Keep back an incomplete sequence at the end (at most 3 bytes).
    for (size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
      auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // continuation byte
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) cut = pending_.size() - back;
      break;
    }
  }
  g_autofree char* valid = g_utf8_make_valid(pending_.data(), static_cast<gssize>(cut));
  pending_.erase(0, cut);
  return valid;
}

void LineSplitter::Add(std::string_view text, bool end, const OnLine& onLine) {
  if (afterCr_ && !text.empty()) {
    afterCr_ = false;
    if (text.front() == '\n') text.remove_prefix(1);
  }
  // The line so far holds no line end: only the new text is searched, so a
  // long line read in small pieces costs no more than its length.
  size_t from = partial_.size();
  partial_ += text;
  size_t start = 0;
  while (true) {
    size_t stop = partial_.find_first_of("\r\n", from);
    if (stop == std::string::npos) break;
    if (overLong_) {
      overLong_ = false;  // the end of the dropped line
    } else if (stop - start <= kMaxLine) {
      onLine(partial_.substr(start, stop - start));
    }
    const bool cr = partial_[stop] == '\r';
    if (cr && stop + 1 == partial_.size()) afterCr_ = true;
    start = stop + (cr && stop + 1 < partial_.size() && partial_[stop + 1] == '\n' ? 2 : 1);
    from = start;
  }
  partial_.erase(0, start);
  if (partial_.size() > kMaxLine) {
    overLong_ = true;
    partial_.clear();
  }
  if (end) {
    if (!partial_.empty() && !overLong_) onLine(partial_);
    partial_.clear();
    overLong_ = false;
  }
}

}  // namespace korvel::app
