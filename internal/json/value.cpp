#include "internal/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/json/encode.hpp"

namespace gatewarden::json {

namespace {

const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;
const Value kNull;

bool keyLess(const Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; }

// Reads JSON number text as a double; out-of-range text gives +-inf or +-0.
}  // namespace

namespace detail {
double textToDouble(std::string_view t) {
  double d = 0;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return 0;
  // Decide overflow or underflow from the decimal exponent.
  bool neg = !t.empty() && t[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long long mag = 0;  // position of the leading significant digit
  bool seen = false;
  long long intDigits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0' || seen) {
      seen = true;
      ++intDigits;
    }
  }
  if (seen) {
    mag = intDigits;
  } else if (i < t.size() && t[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < t.size() && t[i] == '0') ++zeros, ++i;
    mag = -zeros;
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  long long ex = 0;
  if (i < t.size()) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ex = std::min<long long>(ex * 10 + (t[i] - '0'), 1LL << 40);
    if (eneg) ex = -ex;
  }
  double r = mag + ex > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -r : r;
}

}  // namespace detail

// ---- Object ----

Object Object::FromUnsorted(std::vector<Member> members) {
  Object o;
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  bool strictly = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].first < members[i].first)) {
      strictly = false;
      break;
    }
  }
  if (!strictly) {
    std::stable_sort(members.begin(), members.end(), less);
    // Keep the last of each run of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  o.members_ = std::move(members);
  return o;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), Value())->second;
}

void Object::set(std::string_view key, Value v) { (*this)[key] = std::move(v); }

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value ----

Value Value::Number(double d) {
  Value v;
  v.v_ = d;
  return v;
}

Value Value::NumberText(std::string literal) {
  Value v;
  v.v_ = Literal{std::move(literal)};
  return v;
}

Value Value::Int(int64_t i) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  return NumberText(std::string(buf, p));
}

bool Value::as_bool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

const std::string& Value::as_string() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

const Array& Value::as_array() const {
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

const Object& Value::as_object() const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kEmptyObject;
}

Array& Value::as_array() {
  if (!is_array()) v_ = Array{};
  return std::get<Array>(v_);
}

Object& Value::as_object() {
  if (!is_object()) v_ = Object{};
  return std::get<Object>(v_);
}

std::string& Value::as_string() {
  if (!is_string()) v_ = std::string{};
  return std::get<std::string>(v_);
}

std::string Value::number_text() const {
  if (const Literal* l = std::get_if<Literal>(&v_)) return l->text;
  if (const double* d = std::get_if<double>(&v_)) return FormatFloat(*d);
  return {};
}

double Value::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const Literal* l = std::get_if<Literal>(&v_)) return detail::textToDouble(l->text);
  return 0;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? o->find(key) : nullptr;
}

const Value& Value::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : kNull;
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.v_.index() < 5) return a.v_ == b.v_;
  return Value::deepEqual(a, b);
}

// ---- copying, comparing and freeing without recursion ----
//
// Each keeps its own stack of pending containers on the heap. A container's
// scalars (and empty containers) are handled in place; only non-empty nested
// containers go on the stack, so flat documents rarely touch it.

Value::Value(const Value& o) {
  if (o.nonEmptyContainer()) copyContainer(o);
  else v_ = o.v_;  // a scalar or an empty container: nothing nested
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);  // o may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

void Value::copyContainer(const Value& src) {
  struct Job {
    const Value* from;
    Value* to;  // null, in a slot that no longer moves
  };
  std::vector<Job> jobs;
  jobs.push_back({&src, this});
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    if (const Array* from = std::get_if<Array>(&job.from->v_)) {
      Array& to = job.to->v_.emplace<Array>();
      to.reserve(from->size());  // elements stay where they are built
      for (const Value& x : *from) {
        if (x.nonEmptyContainer()) jobs.push_back({&x, &to.emplace_back()});
        else to.push_back(x);
      }
    } else {
      const Object& src = std::get<Object>(job.from->v_);
      Object& to = job.to->v_.emplace<Object>();
      to.members_.reserve(src.members_.size());
      for (const auto& [key, x] : src.members_) {
        if (x.nonEmptyContainer()) {
          jobs.push_back({&x, &to.members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                                        std::forward_as_tuple())
                                   .second});
        } else {
          to.members_.emplace_back(key, x);
        }
      }
    }
  }
}

bool Value::deepEqual(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  // x and y are known to be of the same kind; scalars compare at once,
  // non-empty containers wait on the stack.
  auto same = [&](const Value& x, const Value& y) {
    if (x.v_.index() != y.v_.index()) return false;
    if (x.nonEmptyContainer()) {
      pending.emplace_back(&x, &y);
      return true;
    }
    return x.v_ == y.v_;
  };
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (const Array* ax = std::get_if<Array>(&x->v_)) {
      const Array& ay = std::get<Array>(y->v_);
      if (ax->size() != ay.size()) return false;
      for (std::size_t i = 0; i < ax->size(); ++i) {
        if (!same((*ax)[i], ay[i])) return false;
      }
    } else {
      const auto& mx = std::get<Object>(x->v_).members_;
      const auto& my = std::get<Object>(y->v_).members_;
      if (mx.size() != my.size()) return false;
      for (std::size_t i = 0; i < mx.size(); ++i) {
        if (mx[i].first != my[i].first || !same(mx[i].second, my[i].second)) return false;
      }
    }
  }
  return true;
}

namespace {
// How many nested containers deep releaseNested may free through the
// destructors themselves (a few KiB of stack at most); deeper than this, a
// subtree is taken apart with a stack on the heap instead.
constexpr int kFreeLevels = 32;
thread_local int freeing = 0;  // nested releaseNested calls on this thread
}  // namespace

void Value::releaseNested() noexcept {
  if (freeing < kFreeLevels) {
    // The usual, shallow case: free the elements here, so that the nested
    // containers among them come back through this function one level
    // deeper, each element visited once.
    ++freeing;
    if (Array* a = std::get_if<Array>(&v_)) a->clear();
    else std::get<Object>(v_).members_.clear();
    --freeing;
    return;
  }
  // Deep: depth first over the nested containers with a stack of our own.
  // A container whose children hold nothing nested any more is emptied (its
  // elements freed, each one level deep), then its parent's scan goes on.
  struct Frame {
    Value* v;
    std::size_t next;  // index of the next child to look at
  };
  // The next child of v from index i on that is a non-empty container (i
  // moves past it), or nullptr.
  auto nextNested = [](Value& v, std::size_t& i) -> Value* {
    if (Array* a = std::get_if<Array>(&v.v_)) {
      for (const std::size_t n = a->size(); i < n; ++i) {
        if ((*a)[i].nonEmptyContainer()) return &(*a)[i++];
      }
    } else {
      auto& members = std::get<Object>(v.v_).members_;
      for (const std::size_t n = members.size(); i < n; ++i) {
        if (members[i].second.nonEmptyContainer()) return &members[i++].second;
      }
    }
    return nullptr;
  };
  try {
    std::vector<Frame> stack;
    stack.reserve(64);
    stack.push_back({this, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (Value* c = nextNested(*f.v, f.next)) {
        stack.push_back({c, 0});
        continue;
      }
      // Nothing nested below f.v any more: free its elements now (the
      // emptied containers among them free nothing more).
      Value* done = f.v;
      stack.pop_back();
      if (Array* a = std::get_if<Array>(&done->v_)) a->clear();
      else std::get<Object>(done->v_).members_.clear();
    }
  } catch (...) {
    // No memory for the stack: whatever is still attached is freed by the
    // members' destructors instead.
  }
}

}  // namespace gatewarden::json
