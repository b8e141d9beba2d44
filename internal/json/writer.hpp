#pragma once
// The streaming JSON writer under Encode (encode.hpp), and the text forms of
// its scalars. Include encode.hpp to write values and records.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.hpp"

namespace gatewarden::json {

// The writer's text of a double: the shortest text that reads back to the
// same double, in plain notation for magnitudes in [1e-6, 1e21) and with an
// exponent ("1e-7", "1e+21") outside it. Non-finite values give "NaN",
// "+Inf" or "-Inf", which Encode never writes.
std::string FormatFloat(double d);

// s as a JSON string literal with the writer's escapes, quotes included.
std::string QuoteString(std::string_view s);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// zone: "Z" for offset 0, otherwise "+hh:mm" / "-hh:mm".
std::string FormatTime(std::chrono::system_clock::time_point t, int offsetSeconds = 0);

// An instant together with the UTC offset it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point at{};
  int offsetSeconds = 0;
};

// Streaming, indenting writer under Encode. Usable directly for hand-built
// documents; callers normally use Encode. Output is gathered in a small
// buffer inside the writer and appended to out in blocks: out holds all that
// was written only after Flush (or once the writer is gone).
//
// A json::Value is written with a stack of its own (no recursion per level
// of nesting). With a limit set, the writer stops adding to out once it has
// written more than the limit: it is then failed() and tooLarge(), and out
// holds a cut-off prefix that must not be used.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  ~Writer() {
    try {
      Flush();
    } catch (...) {
      // Out of memory while unwinding: out keeps what it had.
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Reserves room in out for n more bytes (a size hint, never a limit).
  void Reserve(std::size_t n);
  // The most bytes this writer may add to out (no limit by default).
  void Limit(std::size_t maxBytes) { limit_ = maxBytes; }
  // Appends what is still buffered to out.
  void Flush();

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);  // a non-finite value marks the writer failed
  // Written unchanged; "" is written as 0, text that is not a JSON number
  // marks the writer failed.
  void NumberLiteral(std::string_view text);
  void String(std::string_view s);
  void Time(std::chrono::system_clock::time_point t, int offsetSeconds = 0);
  void JSONValue(const Value& v);

  void BeginObject();
  void Key(std::string_view k);  // then exactly one value
  void EndObject();
  void BeginArray();
  void EndArray();
  // The document's trailing newline.
  void EndDocument() { put('\n'); }

  void Fail() { failed_ = true; }
  bool failed() const { return failed_; }
  // The output went over the limit (failed() is then true as well).
  bool tooLarge() const { return tooLarge_; }

 private:
  static constexpr std::size_t kBuf = 16384;  // > the longest single token put at once

  // An array or object of a Value being written: the next element or member
  // and the end (one pair is used, the other stays null).
  struct Frame {
    const Value* elem;
    const Value* elemEnd;
    const Object::Member* mem;
    const Object::Member* memEnd;
    bool first;
  };

  void beforeValue();
  void overLimit();
  bool enter(const Value& v);
  void scalar(const Value& v);
  // d as a JSON number; NaN and the infinities have none: null, and the
  // document is marked failed.
  void number(double d);
  void open(char bracket);
  void close(char bracket);
  void newline();
  void longNewline();
  void quoted(std::string_view s);
  void literal(std::string_view text);
  void tree(const Value& v);
  void putLong(const char* p, std::size_t n);
  // Room for n (<= kBuf) more bytes at cur_.
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + kBuf - cur_) < n) Flush();
  }
  void put(char c) {
    ensure(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(buf_ + kBuf - cur_) >= n) {
      __builtin_memcpy(cur_, p, n);
      cur_ += n;
    } else {
      putLong(p, n);
    }
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

  std::string& out_;
  int depth_ = 0;
  bool first_ = false;     // the open container has no element yet
  bool afterKey_ = false;  // a key was written; its value follows
  bool failed_ = false;
  bool tooLarge_ = false;
  std::size_t limit_ = static_cast<std::size_t>(-1);
  std::size_t written_ = 0;   // bytes appended to out_ so far
  std::vector<Frame> frames_;  // the open containers of the Value being written
  char* cur_ = buf_;  // next free byte of buf_
  char buf_[kBuf];    // not yet appended to out_
};
}  // namespace gatewarden::json
