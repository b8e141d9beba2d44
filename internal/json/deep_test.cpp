// Documents nested as deep as the reader accepts, handled on threads with a
// small stack: copying, comparing, writing, freeing and reading a Value must
// not recurse once per level of nesting.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/json/any.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace gatewarden::json {
namespace {

// Smaller than anything a worker thread is given, and far below what one
// stack frame per level of a 10,000-deep document needs.
constexpr std::size_t kSmallStack = 256 * 1024;
const std::size_t kDepth = kMaxDepth - 1;

// Runs f on a new thread with a stack of the given size and waits for it.
void onSmallStack(const std::function<void()>& f, std::size_t stackBytes = kSmallStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// [[[ ... [1] ... ]]] built by moves only (nothing here recurses).
Value deepArray(std::size_t depth) {
  Value v = Value::Int(1);
  for (std::size_t i = 0; i < depth; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  return v;
}

// {"a": {"a": ... {"a": "x"} ... }}, with a sibling scalar at each level.
Value deepObject(std::size_t depth) {
  Value v("x");
  for (std::size_t i = 0; i < depth; ++i) {
    Object o;
    o.set("a", std::move(v));
    o.set("n", Value::Int(static_cast<int64_t>(i)));
    v = Value(std::move(o));
  }
  return v;
}

// Walks down the first element / member "a" and counts the levels.
std::size_t levels(const Value& root) {
  std::size_t n = 0;
  const Value* v = &root;
  for (;;) {
    if (v->is_array() && !v->as_array().empty()) v = &v->as_array()[0];
    else if (const Value* a = v->find("a")) v = a;
    else return n;
    ++n;
  }
}

// Each case runs in a child process: an overflow there is a failed
// expectation here, not the end of the test program.
#define EXPECT_RUNS_ON_A_SMALL_STACK(...)           \
  EXPECT_EXIT(                                      \
      {                                             \
        onSmallStack([&] { __VA_ARGS__; });         \
        std::exit(0);                               \
      },                                            \
      ::testing::ExitedWithCode(0), "")

TEST(DeepValue, FreedOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    { Value a = deepArray(kDepth); }
    { Value o = deepObject(kDepth); }
    // Freed as a member of a container and by assignment over it.
    Array outer;
    outer.push_back(deepArray(kDepth));
    outer.push_back(deepObject(kDepth));
    Value holder(std::move(outer));
    holder = Value();
  });
}

TEST(DeepValue, CopiedOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    const Value a = deepArray(kDepth);
    const Value o = deepObject(kDepth);
    Value ca(a);
    Value co = o;
    if (levels(ca) != kDepth || levels(co) != kDepth) std::exit(2);
    // The copies are independent of their originals.
    if (&ca.as_array()[0] == &a.as_array()[0]) std::exit(3);
    Value assigned;
    assigned = o;
    if (levels(assigned) != kDepth) std::exit(4);
    Object wrap;
    wrap.set("deep", o);  // copied into a member
    Object copyOfWrap = wrap;
    if (levels(copyOfWrap.find("deep") ? *copyOfWrap.find("deep") : Value()) != kDepth) std::exit(5);
  });
}

TEST(DeepValue, ComparedOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    const Value a = deepArray(kDepth);
    const Value b = deepArray(kDepth);
    const Value o = deepObject(kDepth);
    const Value p = deepObject(kDepth);
    if (!(a == b) || !(o == p) || a == o) std::exit(2);
    // A difference at the very bottom is found.
    Value q = deepObject(kDepth);
    Value* v = &q;
    while (Value* next = const_cast<Value*>(v->find("a"))) v = next;
    *v = Value("y");
    if (q == o) std::exit(3);
    if (!(Object(o.as_object()) == p.as_object())) std::exit(4);
  });
}

TEST(DeepValue, WrittenOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    const Value a = deepArray(kDepth);
    std::optional<std::string> out = Encode(a);
    if (!out) std::exit(2);
    // The innermost line is indented two blanks per level.
    const std::size_t one = out->find('1');
    if (one == std::string::npos || one < 2 * kDepth + 1 || (*out)[one - 2 * kDepth - 1] != '\n' ||
        out->find_first_not_of(' ', one - 2 * kDepth) != one)
      std::exit(3);
    // Objects, inside a free-form document (a quarter as deep: the text of a
    // deep document grows with the square of its depth).
    std::map<std::string, Any> doc{{"deep", deepObject(kDepth / 4)}};
    if (!Encode(doc)) std::exit(4);
  });
}

TEST(DeepValue, ReadOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    std::string arrays = std::string(kMaxDepth, '[') + "1" + std::string(kMaxDepth, ']');
    ParseResult r = Parse(arrays, NumberMode::Literal);
    if (r.err || levels(r.value) != kMaxDepth) std::exit(2);
    std::string objects;
    for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
    objects += "null" + std::string(kMaxDepth, '}');
    ParseResult o = Parse(objects, NumberMode::Float64);
    if (o.err || levels(o.value) != kMaxDepth) std::exit(3);
    // One level more is still refused with the reader's own error.
    ParseResult too = Parse("[" + arrays + "]", NumberMode::Literal);
    if (!too.err || *too.err != "exceeded max depth") std::exit(4);
    // A deep document that breaks off is freed on the way out.
    ParseResult cut = Parse(arrays.substr(0, arrays.size() - 1), NumberMode::Literal);
    if (!cut.err) std::exit(5);
  });
}

// The round trip the telemetry routes make: read, write, compare.
TEST(DeepValue, RoundTripOnASmallStack) {
  EXPECT_RUNS_ON_A_SMALL_STACK({
    std::string doc = "{\"http\":";
    for (std::size_t i = 0; i < kDepth - 1; ++i) doc += "{\"a\":";
    doc += "1" + std::string(kDepth, '}');
    ParseResult r = Parse(doc, NumberMode::Literal);
    if (r.err) std::exit(2);
    std::optional<std::string> out = Encode(r.value);
    if (!out) std::exit(3);
    ParseResult back = Parse(*out, NumberMode::Literal);
    if (back.err || !(back.value == r.value)) std::exit(4);
  });
}

}  // namespace
}  // namespace gatewarden::json
