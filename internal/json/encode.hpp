#pragma once
// The one JSON writer.
//
//   std::optional<std::string> body = json::Encode(record);   // nullopt: non-finite number
//
// Output: two-blank indentation, one trailing newline, empty arrays and
// objects as [] and {}, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, map keys in ascending byte
// order, records (record.hpp) in declared field order, doubles as the shortest
// text that reads back (1e-7, 0.000001, 1e+21, 3, -0), literal numbers as
// given, times as RFC 3339 UTC ("2024-05-01T10:00:00.5Z").
//
// Encodable types: json::Value, json::Any, bool, every integer type, float,
// double, std::string, std::string_view, const char*, std::vector<T>,
// std::optional<T> (nullopt -> null), std::map<std::string, T> and
// std::unordered_map<std::string, T> (keys sorted), system_clock::time_point,
// json::ZonedTime, and records declaring jsonFields().
//
// json::Any holds any of these behind one copyable type, so
// std::map<std::string, json::Any> is a free-form document:
//
//   std::map<std::string, json::Any> doc{{"schema", "quorix.gatewarden.x.v1"},
//                                        {"count", int64_t{3}},
//                                        {"errors", std::vector<model::ErrorItem>{}}};
#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/json/record.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::json {

// The writer's text of a double (ECMAScript shortest round-trip form, as
// Go's encoding/json writes it). Non-finite values give "NaN"/"+Inf"/"-Inf",
// which Encode never writes.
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

template <class T>
void encodeValue(Writer& w, const T& v);
template <class T>
bool isEmptyValue(const T& v);

// A type-erased, copyable, encodable value (shared and immutable inside).
// Default-constructed Any is null.
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(const char* s) : Any(std::string(s)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any> &&
             !std::is_convertible_v<T, const char*> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
  Any(T&& v) : p_(std::make_shared<Holder<Stored<T>>>(std::forward<T>(v))) {}

  bool is_null() const { return p_ == nullptr; }
  void encode(Writer& w) const {
    if (p_) p_->encode(w);
    else w.Null();
  }
  // Go's omitempty on an interface: only nil (null) is empty.
  bool isEmpty() const { return p_ == nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void encode(Writer& w) const = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& u) : v(std::forward<U>(u)) {}
    void encode(Writer& w) const override { encodeValue(w, v); }
    T v;
  };
  // A view is copied into an owned string.
  template <class T>
  using Stored = std::conditional_t<std::is_same_v<std::remove_cvref_t<T>, std::string_view>, std::string,
                                    std::remove_cvref_t<T>>;
  std::shared_ptr<const Base> p_;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsStringHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsStringHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
void encodeFields(Writer& w, const T& rec);

// The value of field f in rec: the member, or what the member function
// returns.
template <class T, class F>
decltype(auto) fieldValue(const T& rec, const F& f) {
  if constexpr (std::is_member_function_pointer_v<decltype(f.ptr)>) {
    return (rec.*(f.ptr))();
  } else {
    return (rec.*(f.ptr));
  }
}

template <class T, class F>
void encodeField(Writer& w, const T& rec, const F& f) {
  const auto& m = fieldValue(rec, f);
  using M = typename F::Member;
  if constexpr (F::kInline) {
    static_assert(Record<M>, "json::embed needs a record member");
    encodeFields(w, m);
  } else {
    if (f.omitEmpty && isEmptyValue(m)) return;
    w.Key(f.key);
    encodeValue(w, m);
  }
}

template <class T>
void encodeFields(Writer& w, const T& rec) {
  static constexpr auto fields = T::jsonFields();
  std::apply([&](const auto&... f) { (encodeField(w, rec, f), ...); }, fields);
}

}  // namespace detail

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    w.JSONValue(v);
  } else if constexpr (std::is_same_v<T, Any>) {
    v.encode(w);
  } else if constexpr (std::is_same_v<T, Array>) {
    w.BeginArray();
    for (const auto& x : v) {
      if (w.failed()) return;  // the result is thrown away: stop early
      w.JSONValue(x);
    }
    w.EndArray();
  } else if constexpr (std::is_same_v<T, Object>) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      if (w.failed()) return;
      w.Key(k);
      w.JSONValue(x);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v) w.String(v);
    else w.Null();
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, ZonedTime>) {
    w.Time(v.at, v.offsetSeconds);
  } else if constexpr (detail::IsTimePoint<T>::value) {
    w.Time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) encodeValue(w, *v);
    else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) {
      if (w.failed()) return;
      encodeValue(w, x);
    }
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      if (w.failed()) return;
      w.Key(k);
      encodeValue(w, x);
    }
    w.EndObject();
  } else if constexpr (detail::IsStringHashMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (auto* kv : items) {
      if (w.failed()) return;
      w.Key(kv->first);
      encodeValue(w, kv->second);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    detail::encodeFields(w, v);
    w.EndObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type is not JSON-encodable");
  }
}

// Go's omitempty rule.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.isEmpty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {  // strings, vectors, maps, Object
    return v.empty();
  } else {
    return false;  // records, times
  }
}

enum class EncodeError {
  None,
  Invalid,   // a non-finite double, or literal number text that is not a JSON number
  TooLarge,  // the document is longer than the limit
};

struct EncodeResult {
  std::string text;  // the whole document; empty on error
  EncodeError err = EncodeError::None;
};

// Encodes v as a whole document (with the trailing newline), giving up as
// soon as the text would exceed maxBytes (the newline included).
template <class T>
EncodeResult EncodeLimited(const T& v, std::size_t maxBytes) {
  // The output is reserved once at the size of the last document of this
  // type (plus an eighth), so large documents are not grown step by step.
  static std::atomic<std::size_t> lastSize{0};
  EncodeResult r;
  {
    Writer w(r.text);
    w.Limit(maxBytes);
    const std::size_t last = lastSize.load(std::memory_order_relaxed);
    w.Reserve(std::min(last + last / 8, maxBytes));
    encodeValue(w, v);
    if (!w.failed()) {
      w.EndDocument();
      w.Flush();
    }
    if (w.failed()) r.err = w.tooLarge() ? EncodeError::TooLarge : EncodeError::Invalid;
  }
  if (r.err != EncodeError::None) {
    r.text = std::string();  // frees the cut-off text too
    return r;
  }
  lastSize.store(r.text.size(), std::memory_order_relaxed);
  return r;
}

// Encodes v as a whole document (with the trailing newline), without a size
// limit. nullopt when a non-finite double, or a literal number text that is
// not a JSON number, occurs anywhere in it.
template <class T>
std::optional<std::string> Encode(const T& v) {
  EncodeResult r = EncodeLimited(v, static_cast<std::size_t>(-1));
  if (r.err != EncodeError::None) return std::nullopt;
  return std::move(r.text);
}

}  // namespace gatewarden::json
