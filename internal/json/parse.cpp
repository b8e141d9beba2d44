#include "internal/json/parse.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include "internal/json/access.hpp"
#include "internal/json/utf8.hpp"

namespace gatewarden::json {

namespace detail {
double textToDouble(std::string_view t);  // value.cpp
}

namespace {

namespace bj = boost::json;

// a < b in byte order, inline: keys are short and mostly differ early, where
// a call to memcmp costs more than the comparison itself.
inline bool keyLess(const std::string& a, const std::string& b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a.data());
  const auto* y = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  return a.size() < b.size();
}

inline bool keyEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Builds a Value tree from the parser's events. Values of open arrays wait
// on one stack, members of open objects on another; each value is built in
// the slot where it stays until its container closes.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // checkText: repair invalid UTF-8 in strings and keys; false when the
  // parser has already refused any.
  Builder(NumberMode mode, bool checkText) : mode_(mode), checkText_(checkText) {
    vals_.reserve(64);
    mems_.reserve(64);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    inObject_.push_back(0);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    inObject_.push_back(1);
    return true;
  }

  bool on_array_end(std::size_t n, bj::error_code&) {
    inObject_.pop_back();
    auto first = vals_.end() - static_cast<std::ptrdiff_t>(n);
    Array a(std::make_move_iterator(first), std::make_move_iterator(vals_.end()));
    vals_.erase(first, vals_.end());
    detail::Access::setArray(slot(), std::move(a));
    return true;
  }

  // Members go into key order as the object closes: each member is moved
  // exactly once, in sorted order (an index sort when the document's own
  // order differs); a repeated key keeps its last value.
  bool on_object_end(std::size_t n, bj::error_code&) {
    inObject_.pop_back();
    std::vector<Object::Member> members;
    members.reserve(n);
    auto first = mems_.end() - static_cast<std::ptrdiff_t>(n);
    std::size_t i = 1;
    while (i < n && keyLess(first[i - 1].first, first[i].first)) ++i;
    if (i >= n) {
      members.insert(members.end(), std::make_move_iterator(first), std::make_move_iterator(mems_.end()));
    } else {
      order_.resize(n);
      for (std::size_t j = 0; j < n; ++j) order_[j] = static_cast<uint32_t>(j);
      auto less = [&](uint32_t a, uint32_t b) { return keyLess(first[a].first, first[b].first); };
      if (n <= 48) {
        // Insertion sort, stable: equal keys stay in document order.
        for (std::size_t j = 1; j < n; ++j) {
          const uint32_t x = order_[j];
          std::size_t k = j;
          for (; k > 0 && less(x, order_[k - 1]); --k) order_[k] = order_[k - 1];
          order_[k] = x;
        }
      } else {
        std::stable_sort(order_.begin(), order_.end(), less);
      }
      for (std::size_t j = 0; j < n; ++j) {
        const uint32_t x = order_[j];
        if (j + 1 < n && keyEqual(first[order_[j + 1]].first, first[x].first)) continue;  // a later one wins
        members.push_back(std::move(first[x]));
      }
    }
    mems_.erase(first, mems_.end());
    detail::Access::setObject(slot(), detail::Access::adoptSorted(std::move(members)));
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view whole = gather(s);
    if (!checkText_ || detail::validUTF8(whole)) detail::Access::setString(slot(), whole);
    else detail::Access::setString(slot(), detail::sanitizeUTF8(whole));
    str_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view whole = gather(s);
    if (!checkText_ || detail::validUTF8(whole)) mems_.emplace_back(std::piecewise_construct, std::forward_as_tuple(whole), std::tuple<>());
    else mems_.emplace_back(detail::sanitizeUTF8(whole), Value());
    str_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    num_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
    if (mode_ == NumberMode::Float64) {
      // "-0" reads as negative zero.
      const bool neg = num_.empty() ? (s.size() > 0 && s[0] == '-') : num_[0] == '-';
      num_.clear();
      slot() = Value::Number(i == 0 && neg ? -0.0 : static_cast<double>(i));
    } else {
      pushLiteral(s);
    }
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code&) {
    if (mode_ == NumberMode::Float64) {
      num_.clear();
      slot() = Value::Number(static_cast<double>(u));
    } else {
      pushLiteral(s);
    }
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    if (mode_ == NumberMode::Literal) {
      pushLiteral(s);
      return true;
    }
    std::string_view text(s.data(), s.size());
    if (!num_.empty()) {
      num_.append(s.data(), s.size());
      text = num_;
    }
    // Read the text ourselves: correctly rounded whatever the parser did.
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)p;
    if (ec == std::errc::result_out_of_range) d = detail::textToDouble(text);
    if (std::isinf(d)) {
      // Beyond any double: keep the number as written rather than lose it.
      detail::Access::setLiteral(slot(), text);
    } else {
      slot() = Value::Number(d);
    }
    num_.clear();
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    slot() = Value(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    slot();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value release() {
    Value v = vals_.empty() ? Value() : std::move(vals_.back());
    vals_.clear();
    return v;
  }

 private:
  // Where the next value goes: the value of the member whose key came last
  // inside an object, else a new place on the value stack (array elements
  // and the document itself). A new slot holds null.
  Value& slot() {
    if (!inObject_.empty() && inObject_.back() != 0) return mems_.back().second;
    return vals_.emplace_back();
  }

  void pushLiteral(bj::string_view s) {
    if (num_.empty()) {
      detail::Access::setLiteral(slot(), std::string_view(s.data(), s.size()));
    } else {
      num_.append(s.data(), s.size());
      detail::Access::setLiteral(slot(), num_);
      num_.clear();
    }
  }

  // The whole string or key: the parts gathered in str_ and the last piece,
  // or the piece alone when the text came in one go.
  std::string_view gather(bj::string_view last) {
    if (str_.empty()) return std::string_view(last.data(), last.size());
    str_.append(last.data(), last.size());
    return str_;
  }

  NumberMode mode_;
  bool checkText_;
  std::vector<Value> vals_;           // elements of the open arrays, then the document
  std::vector<Object::Member> mems_;  // members of the open objects
  std::vector<unsigned char> inObject_;  // per open container: 1 for an object
  std::string str_;
  std::string num_;
  std::vector<uint32_t> order_;  // scratch for sorting one object's keys
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    if (!isHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text with every \u escape of an unpaired UTF-16 surrogate replaced by
// \ufffd (same length, so offsets stay put).
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const std::size_t n = out.size();
  while (i + 1 < n) {
    if (out[i] != '\\') {
      ++i;
      continue;
    }
    if (out[i + 1] != 'u' || i + 6 > n) {
      i += 2;
      continue;
    }
    int u = hex4(out.data() + i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 6;
      continue;
    }
    if (u <= 0xDBFF && i + 12 <= n && out[i + 6] == '\\' && out[i + 7] == 'u') {
      int lo = hex4(out.data() + i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    out.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

std::string describeChar(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7f) std::snprintf(buf, sizeof buf, "'%c'", c);
  else std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

ParseResult Parse(std::string_view text, NumberMode mode) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;

  // The usual case first: text that is valid UTF-8 throughout, which the
  // parser checks as it goes, so strings are not looked at twice. Anything
  // it refuses takes the repairing way below, from the start.
  opt.allow_invalid_utf8 = false;
  {
    bj::basic_parser<Builder> p(opt, mode, false);
    bj::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    if (!ec) return ParseResult{p.handler().release(), std::nullopt};
  }

  opt.allow_invalid_utf8 = true;

  std::string patched;
  std::string_view input = text;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bj::basic_parser<Builder> p(opt, mode, true);
    bj::error_code ec;
    std::size_t used = p.write_some(false, input.data(), input.size(), ec);
    if (!ec) return ParseResult{p.handler().release(), std::nullopt};

    // Escaped UTF-16 surrogates without their partner make Boost fail; they
    // become U+FFFD instead, as Go reads them. Only failed texts pay for this.
    if (attempt == 0) {
      patched = replaceLoneSurrogates(text);
      if (patched != text) {
        input = patched;
        continue;
      }
    }
    ParseResult r;
    if (ec == bj::error::incomplete || used >= input.size()) {
      r.err = "unexpected end of JSON input";
    } else if (ec == bj::error::too_deep) {
      r.err = "exceeded max depth";
    } else {
      r.err = "invalid character " + describeChar(static_cast<unsigned char>(input[used])) + " at offset " +
              std::to_string(used) + " (" + ec.message() + ")";
    }
    return r;
  }
  return ParseResult{Value(), std::string("invalid JSON input")};
}

}  // namespace gatewarden::json
