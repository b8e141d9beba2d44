#include "internal/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace gatewarden::json
