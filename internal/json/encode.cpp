#include "internal/json/encode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/json/scalar_text.hpp"
#include "internal/json/utf8.hpp"

namespace gatewarden::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for ASCII bytes that need an escape (control characters, quote,
// backslash and the three HTML-sensitive characters), 2 for non-ASCII.
constexpr std::array<unsigned char, 256> makeClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = makeClass();

}  // namespace

using detail::formatFloat;
using detail::validNumber;

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  Writer w(out);
  w.String(s);
  w.Flush();
  return out;
}

// ---- Writer ----

void Writer::Reserve(std::size_t n) { out_.reserve(out_.size() + static_cast<std::size_t>(cur_ - buf_) + n); }

void Writer::Flush() {
  const std::size_t n = static_cast<std::size_t>(cur_ - buf_);
  cur_ = buf_;
  if (tooLarge_) return;
  if (n > limit_ - written_) return overLimit();
  out_.append(buf_, n);
  written_ += n;
}

// Past the limit: nothing more reaches out_, and the Value being written is
// abandoned at its next element.
void Writer::overLimit() {
  tooLarge_ = true;
  failed_ = true;
}

void Writer::putLong(const char* p, std::size_t n) {
  Flush();
  if (n >= kBuf) {
    if (tooLarge_) return;
    if (n > limit_ - written_) return overLimit();
    out_.append(p, n);
    written_ += n;
    return;
  }
  __builtin_memcpy(cur_, p, n);
  cur_ += n;
}

void Writer::newline() {
  const std::size_t indent = static_cast<std::size_t>(depth_) * 2;
  char* p = cur_;
  if (static_cast<std::size_t>(buf_ + kBuf - p) < indent + 16) return longNewline();
  // Blanks eight at a time; the last store may run past the indentation.
  *p++ = '\n';
  for (std::size_t k = 0; k < indent; k += 8) __builtin_memcpy(p + k, "        ", 8);
  cur_ = p + indent;
}

void Writer::longNewline() {
  std::size_t indent = static_cast<std::size_t>(depth_) * 2;
  put('\n');
  while (indent > 0) {
    const std::size_t step = std::min<std::size_t>(indent, 256);
    ensure(step);
    std::memset(cur_, ' ', step);
    cur_ += step;
    indent -= step;
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) put(',');
  first_ = false;
  newline();
}

// s as a JSON string: quotes, escapes of control characters, quote,
// backslash and < > &, U+2028/U+2029 escaped, bad UTF-8 as \ufffd.
void Writer::quoted(std::string_view s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && kClass[static_cast<unsigned char>(data[i])] == 0) ++i;
  if (i == n && n + 2 <= static_cast<std::size_t>(buf_ + kBuf - cur_)) {
    // Nothing to escape (the usual case): one copy.
    char* p = cur_;
    *p = '"';
    __builtin_memcpy(p + 1, data, n);
    p[n + 1] = '"';
    cur_ = p + n + 2;
    return;
  }
  put('"');
  put(data, i);  // the clean start already scanned
  for (;;) {
    // A run of bytes written as they are.
    const std::size_t start = i;
    while (i < n && kClass[static_cast<unsigned char>(data[i])] == 0) ++i;
    put(data + start, i - start);
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (kClass[c] == 2) {
      const std::size_t l = detail::utf8SeqLen(s, i);
      if (l == 3 && c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
        put(static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      } else if (l == 0) {
        put("\\ufffd", 6);
        ++i;
      } else {
        put(data + i, l);
        i += l;
      }
      continue;
    }
    switch (c) {
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      case '\n': put("\\n", 2); break;
      case '\r': put("\\r", 2); break;
      case '\t': put("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(esc, 6);
      }
    }
    ++i;
  }
  put('"');
}

void Writer::Null() {
  beforeValue();
  put("null", 4);
}

void Writer::Bool(bool b) {
  beforeValue();
  if (b) put("true", 4);
  else put("false", 5);
}

void Writer::Int(int64_t i) {
  beforeValue();
  ensure(24);
  cur_ = std::to_chars(cur_, cur_ + 24, i).ptr;
}

void Writer::Uint(uint64_t u) {
  beforeValue();
  ensure(24);
  cur_ = std::to_chars(cur_, cur_ + 24, u).ptr;
}

__attribute__((always_inline)) inline void Writer::number(double d) {
  if (!std::isfinite(d)) {
    failed_ = true;
    put("null", 4);
    return;
  }
  ensure(64);
  cur_ = formatFloat(cur_, d);
}

void Writer::Double(double d) {
  beforeValue();
  number(d);
}

void Writer::NumberLiteral(std::string_view text) {
  beforeValue();
  literal(text);
}

void Writer::literal(std::string_view text) {
  if (text.empty()) {
    put('0');  // an unset number text is written as the number 0
    return;
  }
  if (!validNumber(text)) {
    // Never write text that is not a JSON number as one.
    failed_ = true;
    put("null", 4);
    return;
  }
  put(text);
}

void Writer::String(std::string_view s) {
  beforeValue();
  quoted(s);
}

void Writer::Time(std::chrono::system_clock::time_point t, int offsetSeconds) {
  beforeValue();
  put('"');
  put(FormatTime(t, offsetSeconds));
  put('"');
}

void Writer::open(char bracket) {
  beforeValue();
  put(bracket);
  ++depth_;
  first_ = true;
}

// An empty container stays on one line: {} and [].
void Writer::close(char bracket) {
  --depth_;
  if (first_) {
    first_ = false;
  } else {
    newline();
  }
  put(bracket);
}

void Writer::BeginObject() { open('{'); }

void Writer::Key(std::string_view k) {
  beforeValue();
  quoted(k);
  put(": ", 2);
  afterKey_ = true;
}

void Writer::EndObject() { close('}'); }

void Writer::BeginArray() { open('['); }

void Writer::EndArray() { close(']'); }

void Writer::JSONValue(const Value& v) {
  beforeValue();
  tree(v);
}

// A scalar value, placed where the writer stands.
__attribute__((always_inline)) inline void Writer::scalar(const Value& v) {
  switch (v.v_.index()) {
    case 0:
      put("null", 4);
      return;
    case 1:
      if (std::get<1>(v.v_)) put("true", 4);
      else put("false", 5);
      return;
    case 2:
      number(std::get<2>(v.v_));
      return;
    case 3:
      literal(std::get<3>(v.v_).text);
      return;
    case 4:
      quoted(std::get<4>(v.v_));
      return;
  }
}

// Writes v where the writer stands if it is a scalar or an empty container
// and returns false; otherwise opens it (bracket, one level deeper, a frame
// on the stack) and returns true.
__attribute__((always_inline)) inline bool Writer::enter(const Value& v) {
  const std::size_t k = v.v_.index();
  if (k < 5) {
    scalar(v);
    return false;
  }
  if (k == 5) {
    const Array& a = std::get<5>(v.v_);
    if (a.empty()) {
      put("[]", 2);
      return false;
    }
    put('[');
    ++depth_;
    frames_.push_back(Frame{a.data(), a.data() + a.size(), nullptr, nullptr, true});
    return true;
  }
  const Object& o = std::get<6>(v.v_);
  if (o.empty()) {
    put("{}", 2);
    return false;
  }
  put('{');
  ++depth_;
  const Object::Member* m = &*o.begin();
  frames_.push_back(Frame{nullptr, nullptr, m, m + o.size(), true});
  return true;
}

// v and everything inside it, placed where the writer stands; the
// container state of the enclosing level is left as beforeValue set it.
// Nested containers wait on frames_, not on the call stack.
void Writer::tree(const Value& v) {
  const std::size_t base = frames_.size();
  if (!enter(v)) return;
  Frame* f = &frames_.back();
  // Closes the innermost container; true when it was v itself.
  auto leave = [&](char bracket) {
    --depth_;
    newline();
    put(bracket);
    frames_.pop_back();
    if (frames_.size() == base) return true;
    f = &frames_.back();
    return false;
  };
  for (;;) {
    if (failed_) {
      // The text is thrown away (over the limit, or a number that cannot be
      // written): stop here.
      frames_.resize(base);
      return;
    }
    const Value* x;
    if (f->elem != nullptr) {
      if (f->elem == f->elemEnd) {
        if (leave(']')) return;
        continue;
      }
      x = f->elem++;
      if (!f->first) put(',');
      f->first = false;
      newline();
    } else {
      if (f->mem == f->memEnd) {
        if (leave('}')) return;
        continue;
      }
      const Object::Member& m = *f->mem++;
      if (!f->first) put(',');
      f->first = false;
      newline();
      quoted(m.first);
      put(": ", 2);
      x = &m.second;
    }
    if (enter(*x)) f = &frames_.back();
  }
}

}  // namespace gatewarden::json
