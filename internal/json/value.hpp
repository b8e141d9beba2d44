#pragma once
// json::Value: one decoded JSON document (null, bool, number, string, array,
// object) with value semantics (copies are deep, moves are cheap).
//
//   json::Value doc = json::Parse(body, json::NumberMode::Literal).value;
//   const json::Value& conns = doc.get("connections");       // null if absent
//   if (const json::Value* v = doc.find("nginx")) { ... }     // nullptr if absent
//   std::string text = doc.get("requests").number_text();    // "123456789012345678901"
//
//   json::Object o;                 // keys always in ascending byte order
//   o.set("b", json::Value::Int(2));
//   o["a"] = json::Value("x");      // inserts null first when absent
//   for (const auto& [key, value] : o) { ... }   // members: .first key, .second value
//   json::Value v(std::move(o));
//
// Numbers are either *literal* (their exact decimal text, as read or given by
// NumberText/Int) or doubles (Number). The writer writes literal text back
// unchanged and doubles by the shortest round-trip rule.
//
// Depth: copying, comparing, writing and destroying a value never recurse
// once per level of nesting (they keep their own stack on the heap), so a
// document as deep as the reader accepts (kMaxDepth) is safe on a worker
// thread with a small stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace gatewarden::json {

class Value;
class Writer;

namespace detail {
struct Access;  // the reader's and writer's way in (parse.cpp, encode.cpp)
}

using Array = std::vector<Value>;

// A string-keyed object whose keys are unique and kept in ascending byte
// order (a sorted vector: binary-search lookups, ordered iteration).
// Iteration yields Member = std::pair<std::string, Value> (.first key,
// .second value), read-only; change values through find() or operator[].
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Builds an object from members in any order; a repeated key keeps the
  // value given last.
  static Object FromUnsorted(std::vector<Member> members);

  const Value* find(std::string_view key) const;  // nullptr when absent
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value& operator[](std::string_view key);  // inserts null when absent
  void set(std::string_view key, Value v);  // inserts or replaces
  bool erase(std::string_view key);         // true if it was there

  // Defined below Value: the members' type is complete only there.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Access;
  friend class Value;
  std::vector<Member> members_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Numbers only through the named constructors below (an int would
  // otherwise silently become a bool).
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T) = delete;

  // Deep copies and frees without recursion (see the note on depth above);
  // moves are shallow.
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept = default;
  __attribute__((always_inline)) ~Value() {
    if (nonEmptyContainer()) releaseNested();
  }

  static Value Number(double d);                // a double
  static Value NumberText(std::string literal); // exact decimal text, kept as given
  static Value Int(int64_t i);                  // literal text of the integer

  Kind kind() const { return static_cast<Kind>(kindIndex()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2 || v_.index() == 3; }
  bool is_string() const { return v_.index() == 4; }
  bool is_array() const { return v_.index() == 5; }
  bool is_object() const { return v_.index() == 6; }

  // Lenient accessors: the wrong kind gives false / "" / an empty array or
  // object (const), never an exception.
  bool as_bool() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;
  // Mutable access: a value of another kind first becomes an empty
  // array / object (handy when building documents).
  Array& as_array();
  Object& as_object();
  std::string& as_string();

  // The number's literal text, or for a double the writer's text of it;
  // "" when not a number.
  std::string number_text() const;
  // The number as a double (literal text read by the usual rounding; out of
  // range gives +-inf); 0 when not a number.
  double as_double() const;
  bool number_is_literal() const { return v_.index() == 3; }

  // Object member lookup; nullptr / a static null unless an object holding key.
  const Value* find(std::string_view key) const;
  const Value& get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Writer;
  friend struct detail::Access;
  struct Literal {
    std::string text;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  int kindIndex() const {
    static constexpr int map[] = {0, 1, 2, 2, 3, 4, 5};
    return map[v_.index()];
  }
  // An array or object with at least one element (defined below Object).
  bool nonEmptyContainer() const;
  // Before a non-empty array or object is destroyed: empties every
  // container nested in it, deepest first, so that the destructors that
  // follow each have a single level to free.
  void releaseNested() noexcept;
  // This (null) becomes a deep copy of the container src.
  void copyContainer(const Value& src);
  static bool deepEqual(const Value& a, const Value& b);
  // null, bool, double, literal number, string, array, object
  std::variant<std::monostate, bool, double, Literal, std::string, Array, Object> v_;
};

// Object's members use Object::Member (a pair holding a Value), so they can
// only be instantiated here, where Value is complete: standard C++ does not
// allow std::pair<std::string, Value> to be used while Value is incomplete
// (g++ happens to defer it; clang instantiates it at once).
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

inline bool Value::nonEmptyContainer() const {
  if (v_.index() < 5) return false;
  if (const Array* a = std::get_if<Array>(&v_)) return !a->empty();
  return !std::get<Object>(v_).members_.empty();
}

}  // namespace gatewarden::json
