#include "internal/json/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "internal/json/utf8.hpp"

namespace gatewarden::json {

namespace detail {
double textToDouble(std::string_view t);  // value.cpp
}

namespace {

namespace bj = boost::json;

// Builds a Value tree from the parser's events on two flat stacks.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(NumberMode mode) : mode_(mode) { vals_.reserve(64); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }

  bool on_array_end(std::size_t n, bj::error_code&) {
    Array a;
    a.reserve(n);
    auto first = vals_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != vals_.end(); ++it) a.push_back(std::move(*it));
    vals_.erase(first, vals_.end());
    vals_.emplace_back(std::move(a));
    return true;
  }

  bool on_object_end(std::size_t n, bj::error_code&) {
    std::vector<Object::Member> members;
    members.reserve(n);
    auto vfirst = vals_.end() - static_cast<std::ptrdiff_t>(n);
    auto kfirst = keys_.end() - static_cast<std::ptrdiff_t>(n);
    for (std::size_t i = 0; i < n; ++i) members.emplace_back(std::move(kfirst[i]), std::move(vfirst[i]));
    vals_.erase(vfirst, vals_.end());
    keys_.erase(kfirst, keys_.end());
    vals_.emplace_back(Object::FromUnsorted(std::move(members)));
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    vals_.emplace_back(take(str_, s));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys_.push_back(take(str_, s));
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
      vals_.push_back(Value::Number(i == 0 && neg ? -0.0 : static_cast<double>(i)));
    } else {
      pushLiteral(s);
    }
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code&) {
    if (mode_ == NumberMode::Float64) {
      num_.clear();
      vals_.push_back(Value::Number(static_cast<double>(u)));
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
      vals_.push_back(Value::NumberText(std::string(text)));
    } else {
      vals_.push_back(Value::Number(d));
    }
    num_.clear();
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    vals_.emplace_back(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    vals_.emplace_back();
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
  void pushLiteral(bj::string_view s) {
    if (num_.empty()) {
      vals_.push_back(Value::NumberText(std::string(s.data(), s.size())));
    } else {
      num_.append(s.data(), s.size());
      vals_.push_back(Value::NumberText(std::move(num_)));
      num_.clear();
    }
  }

  // The whole string (parts gathered in buf, then the last piece), with
  // invalid UTF-8 replaced.
  static std::string take(std::string& buf, bj::string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!buf.empty()) {
      buf.append(last.data(), last.size());
      whole = buf;
    }
    std::string out = detail::validUTF8(whole) ? std::string(whole) : detail::sanitizeUTF8(whole);
    buf.clear();
    return out;
  }

  NumberMode mode_;
  std::vector<Value> vals_;
  std::vector<std::string> keys_;
  std::string str_;
  std::string num_;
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
  opt.allow_invalid_utf8 = true;

  std::string patched;
  std::string_view input = text;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bj::basic_parser<Builder> p(opt, mode);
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
