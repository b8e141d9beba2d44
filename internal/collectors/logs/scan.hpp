#pragma once
// Byte-level scanning of the tail window: line limits, the one-object-per-
// line test, and the brace scanner for objects spread over several lines.
// Braces and quotes inside JSON strings (escaped quotes included) never
// count; every byte that matters is ASCII, so UTF-8 text (valid or not)
// scans the same byte by byte as character by character.
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace gatewarden::logs {

// The longest line read as one object (longer lines end line mode).
inline constexpr std::size_t kMaxLineBytes = 16777216;  // 16 MiB

// Where line mode stops: the start of the first line of kMaxLineBytes or
// more (line feed not counted), else the end of text.
std::size_t lineModeEnd(std::string_view text);

// The per-line helpers below run once for every line a window scan meets,
// so they are defined here, where the scan loops can inline them.

// The position of the brace closing the object that opens at text[0] ('{'),
// or npos when it never closes.
inline std::size_t objectEnd(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '"') {
      // Skip the string: to the next quote not escaped by a backslash.
      ++i;
      while (i < n) {
        const char d = p[i];
        if (d == '\\') {
          i += 2;
          continue;
        }
        if (d == '"') break;
        ++i;
      }
      if (i >= n) return std::string_view::npos;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0 && --depth == 0) return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The white space trimmed around an object line.
inline bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A line (without its line feed) reduced to the text to parse: one ending
// carriage return dropped, white space trimmed. Empty when what is left does
// not begin with '{' or does not end exactly where that brace's object
// closes (an unclosed object, or text after it).
inline std::string_view objectLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t b = 0, e = line.size();
  while (b < e && isSpaceASCII(line[b])) ++b;
  while (e > b && isSpaceASCII(line[e - 1])) --e;
  line = line.substr(b, e - b);
  if (line.empty() || line.front() != '{' || line.back() != '}') return {};
  if (objectEnd(line) != line.size() - 1) return {};
  return line;
}

// A line (without its line feed) with one ending carriage return dropped;
// empty when it holds only white space.
inline std::string_view textLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return line;
  return {};
}

// The longest multi-line record (an object of brace mode, a native audit
// transaction) held whole; a longer one is passed over without being held.
inline constexpr std::size_t kMaxRecordBytes = 33554432;  // 32 MiB

// Splits text handed in consecutive chunks into lines (without their line
// feeds). A line inside one chunk is handed on as a view of that chunk
// (inChunk true); a line cut by a chunk boundary is assembled in a carry
// buffer first. A line of kMaxLineBytes or more is handed on as too long
// (empty text) and never held whole. Views are valid only during the call.
class LineSplitter {
 public:
  // fn(std::string_view line, bool tooLong, bool inChunk) -> bool; false
  // stops the split (feed and finish then return false). With last set the
  // chunk ends the text: what follows its last line feed is a line too (when
  // not empty), and finish has nothing left to do.
  template <class F>
  bool feed(std::string_view chunk, F&& fn, bool last = false);
  // The text after the last line feed, as a line when not empty.
  template <class F>
  bool finish(F&& fn);

 private:
  std::string carry_;
  bool long_ = false;
};

// The brace scanner over text handed in consecutive chunks: calls fn with
// the text of each brace-balanced object that opens at depth 0 and closes
// back to it, in order (a view of the chunk when it lies in one, else
// assembled). A closing brace at depth 0 is ignored. An object of
// kMaxRecordBytes or more is passed over.
class BraceScanner {
 public:
  void feed(std::string_view chunk, const std::function<void(std::string_view)>& fn);

 private:
  bool inString_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
  bool holding_ = false;   // an object has opened and not closed
  bool dropping_ = false;  // ... and is too long to hold
  std::string held_;       // its bytes from earlier chunks
};

template <class F>
bool LineSplitter::feed(std::string_view chunk, F&& fn, bool last) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (!nl && last) nl = chunk.data() + chunk.size();
    if (!nl) {
      if (!long_) {
        if (carry_.size() + (chunk.size() - pos) >= kMaxLineBytes) {
          long_ = true;
          std::string().swap(carry_);
        } else {
          carry_.append(chunk.substr(pos));
        }
      }
      return true;
    }
    const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
    bool go;
    if (long_ || !carry_.empty()) {
      if (!long_) carry_.append(chunk.substr(pos, stop - pos));
      const bool tooLong = long_ || carry_.size() >= kMaxLineBytes;
      go = tooLong ? fn(std::string_view(), true, false) : fn(std::string_view(carry_), false, false);
      long_ = false;
      if (carry_.capacity() > 65536) std::string().swap(carry_);
      else carry_.clear();
    } else if (stop - pos >= kMaxLineBytes) {
      go = fn(std::string_view(), true, true);
    } else {
      go = fn(chunk.substr(pos, stop - pos), false, true);
    }
    if (!go) return false;
    pos = stop + 1;
  }
  return last ? finish(fn) : true;
}

template <class F>
bool LineSplitter::finish(F&& fn) {
  bool go = true;
  if (long_) go = fn(std::string_view(), true, false);
  else if (!carry_.empty()) go = fn(std::string_view(carry_), false, false);
  long_ = false;
  carry_.clear();
  return go;
}

}  // namespace gatewarden::logs
