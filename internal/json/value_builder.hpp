#pragma once
// The handler under the parser: builds a Value tree from Boost.JSON's parse
// events, repairing bad UTF-8 and bounding the document as it goes. Only
// parse.cpp includes it.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <iterator>
#include <tuple>
#include <vector>

#include "internal/json/access.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/utf8.hpp"

namespace gatewarden::json::detail {

double textToDouble(std::string_view t);  // value.cpp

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
  // whole text is known to be valid UTF-8. stop: asked every kCheckEvery
  // values, may be null.
  Builder(NumberMode mode, bool checkText, const ParseOptions& options)
      : mode_(mode),
        checkText_(checkText),
        joinRepeated_(options.joinRepeatedStrings),
        stop_(options.stop ? &options.stop : nullptr) {
    vals_.reserve(64);
    mems_.reserve(64);
    if (stop_ == nullptr) untilCheck_ = std::size_t(-1);
  }

  // Set when the stop function ended the reading: its text.
  const std::optional<std::string>& stopped() const { return stopped_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    inObject_.push_back(0);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    // 2 marks a header object (the value of a "headers" member), the only
    // place where repeated keys are joined.
    bool headers = joinRepeated_ && !inObject_.empty() && inObject_.back() != 0 &&
                   headersKey(mems_.back().first);
    inObject_.push_back(headers ? 2 : 1);
    return true;
  }

  bool on_array_end(std::size_t n, bj::error_code& ec) {
    if (!tick(ec)) return false;
    inObject_.pop_back();
    Array a;
    if (n == vals_.size() && n >= kStealAt) {
      // The elements are all the stack holds (the outermost array, or one
      // inside objects only): the stack becomes the array as it is, which
      // spares a second copy of a large array (its spare capacity, below
      // half, goes with it).
      a = std::move(vals_);
      vals_ = std::vector<Value>();
    } else {
      auto first = vals_.end() - static_cast<std::ptrdiff_t>(n);
      a.assign(std::make_move_iterator(first), std::make_move_iterator(vals_.end()));
      vals_.erase(first, vals_.end());
    }
    detail::Access::setArray(slot(), std::move(a));
    return true;
  }

  // Members go into key order as the object closes: each member is moved
  // exactly once, in sorted order (an index sort when the document's own
  // order differs); a repeated key keeps its last value, or with
  // joinRepeatedStrings, when all its values are strings, their join.
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    if (!tick(ec)) return false;
    const bool join = inObject_.back() == 2;
    inObject_.pop_back();
    std::vector<Object::Member> members;
    auto first = mems_.end() - static_cast<std::ptrdiff_t>(n);
    std::size_t i = 1;
    while (i < n && keyLess(first[i - 1].first, first[i].first)) ++i;
    if (i >= n && n == mems_.size() && n >= kStealAt) {
      // Large, already in order and all the stack holds (no enclosing object
      // is waiting for this value): the stack becomes the member list.
      members = std::move(mems_);
      mems_ = std::vector<Object::Member>();
      detail::Access::setObject(slot(), detail::Access::adoptSorted(std::move(members)));
      return true;
    }
    members.reserve(n);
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
        if (j + 1 < n && keyEqual(first[order_[j + 1]].first, first[x].first)) {
          if (join) j = joinRun(first, j, n);
          else continue;  // a later one wins
        }
        members.push_back(std::move(first[order_[j]]));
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
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!tick(ec)) return false;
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
  bool on_int64(int64_t i, bj::string_view s, bj::error_code& ec) {
    if (!tick(ec)) return false;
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
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code& ec) {
    if (!tick(ec)) return false;
    if (mode_ == NumberMode::Float64) {
      num_.clear();
      slot() = Value::Number(static_cast<double>(u));
    } else {
      pushLiteral(s);
    }
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    if (!tick(ec)) return false;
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
    auto [p, rc] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)p;
    if (rc == std::errc::result_out_of_range) d = detail::textToDouble(text);
    if (std::isinf(d)) {
      // Beyond any double: keep the number as written rather than lose it.
      detail::Access::setLiteral(slot(), text);
    } else {
      slot() = Value::Number(d);
    }
    num_.clear();
    return true;
  }

  bool on_bool(bool b, bj::error_code& ec) {
    if (!tick(ec)) return false;
    slot() = Value(b);
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!tick(ec)) return false;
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
  static constexpr std::size_t kCheckEvery = 4096;
  // From this many elements or members on, a container that is all of its
  // stack takes the stack's storage instead of a copy.
  static constexpr std::size_t kStealAt = 4096;

  // The run of members with one key that starts at order_[j] (sorted,
  // document order within the run): when every value is a string, the last
  // member's value becomes all of them joined with ", " in document order.
  // The index of the run's last member.
  std::size_t joinRun(std::vector<Object::Member>::iterator first, std::size_t j, std::size_t n) {
    std::size_t last = j;
    bool strings = first[order_[j]].second.is_string();
    std::size_t total = 0;
    while (last + 1 < n && keyEqual(first[order_[last + 1]].first, first[order_[j]].first)) {
      ++last;
      strings = strings && first[order_[last]].second.is_string();
    }
    if (!strings) return last;
    for (std::size_t k = j; k <= last; ++k) total += first[order_[k]].second.as_string().size() + 2;
    std::string joined;
    joined.reserve(total);
    for (std::size_t k = j; k <= last; ++k) {
      if (k > j) joined += ", ";
      joined += first[order_[k]].second.as_string();
    }
    first[order_[last]].second.as_string() = std::move(joined);
    return last;
  }

  // "headers" in any letter case.
  static bool headersKey(std::string_view k) {
    static constexpr std::string_view kHeaders = "headers";
    if (k.size() != kHeaders.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i)
      if ((k[i] | 0x20) != kHeaders[i]) return false;
    return true;
  }

  // Counts one value; every kCheckEvery values asks the stop function.
  bool tick(bj::error_code& ec) {
    if (--untilCheck_ != 0) return true;
    untilCheck_ = kCheckEvery;
    std::string why = (*stop_)();
    if (why.empty()) return true;
    stopped_ = std::move(why);
    ec = bj::error::exception;  // any error: stopped_ tells it apart
    return false;
  }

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
  bool joinRepeated_;
  const std::function<std::string()>* stop_;
  std::size_t untilCheck_ = kCheckEvery;
  std::optional<std::string> stopped_;
  std::vector<Value> vals_;           // elements of the open arrays, then the document
  std::vector<Object::Member> mems_;  // members of the open objects
  std::vector<unsigned char> inObject_;  // per open container: 1 for an object, 2 for a header object
  std::string str_;
  std::string num_;
  std::vector<uint32_t> order_;  // scratch for sorting one object's keys
};

}  // namespace gatewarden::json::detail
