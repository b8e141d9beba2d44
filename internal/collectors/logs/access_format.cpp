// An access log line matched against its compiled format: the variables'
// texts cut out of the line, and the object the access event is built from.
#include "internal/collectors/logs/access_format.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

using Shape = AccessLineMatcher::Shape;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether c can continue a value of the shape (Free never stops).
bool inShape(Shape s, char c) {
  switch (s) {
    case Shape::Digits:
      return isDigit(c);
    case Shape::Decimal:
      return isDigit(c) || c == '.';
    case Shape::HostName:
      return isNginxNameByte(c) || c == '.' || c == '-';
    case Shape::Free:
      return true;
  }
  return true;
}

// nginx's default escaping undone: \xHH is the byte HH; anything else stays.
std::string unescape(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      const int hi = util::HexValue(s[i + 2]), lo = util::HexValue(s[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The places where a variable's literal (not empty) occurs in a line, from
// a position on, in order. Knuth-Morris-Pratt over the literal's failure
// table, with memchr leaping to the next possible first byte while nothing
// is matched: every byte of the line is read once, so a search costs the
// line's length plus the literal's, never their product, and finding the
// next place goes on from where the last one ended. With a context, the
// search looks at it every kMatchCheckBytes and gives up once it has ended.
class LiteralSearch {
 public:
  LiteralSearch(std::string_view line, std::size_t from, const AccessLineMatcher::Variable& v,
                const util::Context* ctx)
      : line_(line), lit_(v.literal), border_(v.border), at_(from), ctx_(ctx),
        nextCheck_(from + AccessLineMatcher::kMatchCheckBytes) {}

  // The start of the next place, or npos when there is none (or the search
  // gave up: stopped()).
  std::size_t next() {
    const std::size_t n = line_.size(), m = lit_.size();
    const char* p = line_.data();
    while (at_ < n) {
      if (at_ >= nextCheck_ && !live()) return std::string_view::npos;
      if (q_ == 0) {
        // Nothing matched: leap to the literal's first byte, at most up to
        // the next look at the context.
        const std::size_t span = std::min(n, nextCheck_) - at_;
        const void* hit = std::memchr(p + at_, lit_[0], span);
        if (hit == nullptr) {
          at_ += span;
          continue;
        }
        at_ = static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1;
        q_ = 1;
      } else {
        const char c = p[at_++];
        while (q_ > 0 && lit_[q_] != c) q_ = border_[q_ - 1];
        if (lit_[q_] == c) ++q_;
      }
      if (q_ == m) {
        q_ = border_[m - 1];
        return at_ - m;
      }
    }
    return std::string_view::npos;
  }

  bool stopped() const { return stopped_; }

 private:
  bool live() {
    nextCheck_ = at_ + AccessLineMatcher::kMatchCheckBytes;
    if (ctx_ != nullptr && ctx_->Done()) stopped_ = true;
    return !stopped_;
  }

  std::string_view line_;
  std::string_view lit_;
  const std::vector<uint32_t>& border_;
  std::size_t at_;      // the next byte to read
  std::size_t q_ = 0;   // how much of the literal ends at at_
  const util::Context* ctx_;
  std::size_t nextCheck_;
  bool stopped_ = false;
};

// Where the variable v that starts at pos ends: the first place of its
// literal after pos, or npos. A list variable ("10.0.0.1:80, 10.0.0.2:80",
// "502 : 200") keeps its separators when the literal starts with a blank.
std::size_t findLiteral(std::string_view line, std::size_t pos, const AccessLineMatcher::Variable& v,
                        const util::Context* ctx, bool& stopped) {
  const std::string& lit = v.literal;
  LiteralSearch search(line, pos, v, ctx);
  std::size_t from = pos;  // places starting before this one are passed over
  for (;;) {
    const std::size_t idx = search.next();
    stopped = search.stopped();
    if (idx == std::string_view::npos) return idx;
    if (idx < from) continue;
    if (!v.list || lit[0] != ' ') return idx;
    if (idx > pos && line[idx - 1] == ',') {
      from = idx + 1;
      continue;
    }
    if (lit.compare(0, 2, " :") != 0 && line.compare(idx, 3, " : ") == 0) {
      from = idx + 3;
      continue;
    }
    return idx;
  }
}

bool isNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

}  // namespace

std::string unescapeAccessText(std::string_view raw) { return unescape(raw); }

std::string isoFromTimeLocal(std::string_view t) {
  // dd/Mon/yyyy:HH:MM:SS +hhmm
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' || t[17] != ':' ||
      t[20] != ' ' || (t[21] != '+' && t[21] != '-'))
    return {};
  for (int i : {0, 1, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19, 22, 23, 24, 25})
    if (!isDigit(t[static_cast<std::size_t>(i)])) return {};
  const std::size_t m = kMonths.find(t.substr(3, 3));
  if (m == std::string_view::npos || m % 3 != 0) return {};
  const int month = static_cast<int>(m / 3) + 1;
  std::string out;
  out.reserve(25);
  out.append(t.substr(7, 4));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + month / 10));
  out.push_back(static_cast<char>('0' + month % 10));
  out.push_back('-');
  out.append(t.substr(0, 2));
  out.push_back('T');
  out.append(t.substr(12, 8));
  out.append(t.substr(21, 3));
  out.push_back(':');
  out.append(t.substr(24, 2));
  return out;
}

bool AccessLineMatcher::match(std::string_view line, AccessLine& out, const util::Context* ctx) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < prefix_.size() || line.compare(0, prefix_.size(), prefix_) != 0) return false;
  out = AccessLine{};
  std::size_t pos = prefix_.size();
  const std::size_t nvars = vars_.size();
  for (std::size_t i = 0; i < nvars; ++i) {
    const Variable& v = vars_[i];
    std::string_view value;
    if (!v.literal.empty()) {
      bool stopped = false;
      const std::size_t end = findLiteral(line, pos, v, ctx, stopped);
      if (end == std::string_view::npos || stopped) return false;
      value = line.substr(pos, end - pos);
      pos = end + v.literal.size();
    } else if (i + 1 == nvars) {
      value = line.substr(pos);
      pos = line.size();
    } else {
      // Another variable follows at once: this one ends where its shape
      // does ("-" standing for an empty value).
      std::size_t end = pos;
      if (end < line.size() && line[end] == '-') {
        ++end;
      } else {
        while (end < line.size() && inShape(v.shape, line[end])) ++end;
      }
      value = line.substr(pos, end - pos);
      pos = end;
    }
    if (v.field != AccessField::Ignored) out[v.field] = value;
  }
  return pos == line.size();
}

json::Value AccessLineMatcher::toObject(const AccessLine& line) const {
  using F = AccessField;
  auto present = [](std::string_view raw) { return !raw.empty() && raw != "-"; };
  // The parts of $request; a variable of their own wins over them.
  std::string request, reqMethod, reqURI, reqProto;
  if (std::string_view r = line[F::Request]; present(r)) {
    request = unescape(r);
    const std::size_t sp = request.find(' ');
    if (sp != std::string::npos) {
      std::string_view rest = std::string_view(request).substr(sp + 1);
      std::string_view uri = rest, proto;
      const std::size_t last = rest.rfind(' ');
      if (last != std::string_view::npos && rest.compare(last + 1, 5, "HTTP/") == 0) {
        uri = rest.substr(0, last);
        proto = rest.substr(last + 1);
      }
      reqMethod = request.substr(0, sp);
      reqURI = uri;
      reqProto = proto;
    }
  }
  // Members are added in ascending key order, so the object needs no sort.
  std::vector<json::Object::Member> m;
  m.reserve(24);
  auto text = [&](const char* key, std::string_view raw) {
    if (present(raw)) m.emplace_back(key, json::Value(unescape(raw)));
  };
  auto number = [&](const char* key, std::string_view raw) {
    if (!present(raw)) return;
    double d = 0;
    if (isNumber(raw, d)) m.emplace_back(key, json::Value::Number(d));
    else m.emplace_back(key, json::Value(unescape(raw)));
  };
  auto either = [&](const char* key, std::string_view own, std::string& fromRequest) {
    if (present(own)) m.emplace_back(key, json::Value(unescape(own)));
    else if (!fromRequest.empty()) m.emplace_back(key, json::Value(std::move(fromRequest)));
  };
  number("body_bytes_sent", line[F::BodyBytesSent]);
  number("bytes_sent", line[F::BytesSent]);
  text("host", line[F::Host]);
  either("method", line[F::Method], reqMethod);
  number("msec", line[F::Msec]);
  either("protocol", line[F::Protocol], reqProto);
  text("realip_remote_addr", line[F::RealIPRemoteAddr]);
  text("referer", line[F::Referer]);
  text("remote_addr", line[F::RemoteAddr]);
  if (!request.empty()) m.emplace_back("request", json::Value(std::move(request)));
  text("request_id", line[F::RequestID]);
  number("request_length", line[F::RequestLength]);
  number("request_time", line[F::RequestTime]);
  either("request_uri", line[F::RequestURI], reqURI);
  text("scheme", line[F::Scheme]);
  text("server_name", line[F::ServerName]);
  number("status", line[F::Status]);
  // $time_iso8601 as written, else $time_local in the same form.
  if (std::string_view t = line[F::TimeISO8601]; present(t)) {
    m.emplace_back("time", json::Value(unescape(t)));
  } else if (std::string_view tl = line[F::TimeLocal]; present(tl)) {
    std::string iso = isoFromTimeLocal(tl);
    m.emplace_back("time", json::Value(iso.empty() ? unescape(tl) : std::move(iso)));
  }
  text("upstream_addr", line[F::UpstreamAddr]);
  text("upstream_cache_status", line[F::UpstreamCacheStatus]);
  text("upstream_response_time", line[F::UpstreamResponseTime]);
  text("upstream_status", line[F::UpstreamStatus]);
  text("uri", line[F::URI]);
  text("user_agent", line[F::UserAgent]);
  return json::Value(json::Object::FromUnsorted(std::move(m)));
}

bool AccessLineMatcher::decode(std::string_view line, json::Value& out, const util::Context* ctx) const {
  AccessLine l;
  if (!match(line, l, ctx)) return false;
  out = toObject(l);
  return true;
}

}  // namespace gatewarden::logs
