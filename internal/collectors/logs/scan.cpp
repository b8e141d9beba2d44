/*
 * Finds where one-object-per-line reading must stop, and splits chunked text into brace-balanced
 * objects. BraceScanner keeps its string, escape, depth and holding state across feed calls, so
 * chunks must come in order; an object inside one chunk is handed on as a view, one spanning
 * chunks is assembled in held_.
 */
#include "internal/collectors/logs/scan.hpp"

#include <cstring>

#include "internal/collectors/logs/tail.hpp"

namespace gatewarden::logs {

// Lines are found with memchr, the last one possibly without a line feed; with the 16 MiB limit, a
// text whose second line starts at byte 100 and runs 17 MiB gives 100.
std::size_t lineModeEnd(std::string_view text) {
  if (text.size() < kMaxLineBytes) return text.size();  // no line can be that long
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t stop = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    if (stop - pos >= kMaxLineBytes) return pos;
    pos = stop + 1;
  }
  return text.size();
}

void BraceScanner::feed(std::string_view chunk, const std::function<void(std::string_view)>& fn) {
  // start: where the held object opens in this chunk (npos: in an earlier one)
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (inString_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') inString_ = false;
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{') {
      if (depth_ == 0) {
        holding_ = true;
        dropping_ = false;
        held_.clear();
        start = i;
      }
      ++depth_;
    } else if (c == '}') {
      // Tested before depth_ drops, so depth_ 1 marks the held object's close; a dropped object
      // closes without calling fn.
      if (depth_ == 1 && holding_) {
        if (!dropping_) {
          if (start != std::string_view::npos) {
            if (i - start + 1 < kMaxRecordBytes) fn(chunk.substr(start, i - start + 1));
          } else if (held_.size() + i + 1 < kMaxRecordBytes) {
            held_.append(chunk.substr(0, i + 1));
            fn(held_);
          }
        }
        holding_ = false;
        start = std::string_view::npos;
        if (held_.capacity() > 65536) std::string().swap(held_);
        else held_.clear();
      }
      if (depth_ >= 1) --depth_;
    }
  }
  if (holding_ && !dropping_) {
    const std::string_view rest = start == std::string_view::npos ? chunk : chunk.substr(start);
    // When the object's bytes so far reach kMaxRecordBytes, held_ is freed and the object is
    // dropped until it closes.
    if (held_.size() + rest.size() >= kMaxRecordBytes) {
      dropping_ = true;
      std::string().swap(held_);
    } else {
      held_.append(rest);
    }
  }
}

}  // namespace gatewarden::logs
