// The native audit log reader. ModSecurity writes each transaction of a
// Serial log in one piece; the reader trusts only its boundary lines and
// never lets a damaged transaction take its neighbours with it.
//
// The fields of a message line ("ModSecurity: Warning. <match> [file "..."]
// [line "..."] ... [ref "..."]") are read from the line's end backwards: the
// match text before them repeats request data verbatim (quotes, brackets and
// all), while ModSecurity escapes the quotes and control bytes of the values
// it writes in brackets as \xHH (2.x writes \"), so the last field is always
// ModSecurity's own.
#include "internal/collectors/logs/audit_native.hpp"

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/collectors/logs/scan.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/json/utf8.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Text as the JSON reader would hold it: every invalid UTF-8 byte replaced
// by U+FFFD, so that both logs give byte-identical events.
std::string utf8(std::string_view s) {
  return json::detail::validUTF8(s) ? std::string(s) : json::detail::sanitizeUTF8(s);
}
json::Value text(std::string_view s) { return json::Value(utf8(s)); }

// A line without its line feed and one ending carriage return.
std::string_view chompCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Boundary {
  std::string_view id;
  char letter = 0;
};

// The longest transaction id taken for one.
constexpr std::size_t kMaxIdBytes = 128;

// "---<id>---X--" (ModSecurity 3) or "--<id>-X--" (2.x), X a capital letter.
bool parseBoundary(std::string_view line, Boundary& b) {
  line = chompCR(line);
  if (line.size() < 6 || line[0] != '-' || line[1] != '-') return false;
  if (line.substr(line.size() - 2) != "--") return false;
  const char letter = line[line.size() - 3];
  if (letter < 'A' || letter > 'Z') return false;
  std::string_view mid = line.substr(0, line.size() - 3);  // "---<id>---" or "--<id>-"
  std::string_view id;
  if (mid.size() > 6 && mid.substr(0, 3) == "---" && mid.substr(mid.size() - 3) == "---") {
    id = mid.substr(3, mid.size() - 6);
  } else if (mid.size() > 3 && mid.substr(mid.size() - 1) == "-" && mid[2] != '-') {
    id = mid.substr(2, mid.size() - 3);
  } else {
    return false;
  }
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    if (!isAlnum(c)) return false;
  }
  b.id = id;
  b.letter = letter;
  return true;
}

// Calls fn(line, lineStart, lineEnd) for each line of text (lineEnd excludes
// the line feed); stops when fn returns false.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - text.data()) : text.size();
    if (!fn(text.substr(pos, end - pos), pos, end)) return;
    pos = end + 1;
  }
}

// ---- section A ----

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "16/Dec/2026:23:39:14 +0000" as the JSON log's time stamp, the C
// library's ctime form, in UTC: "Wed Dec 16 23:39:14 2026". Text of any
// other shape is kept as it is.
std::string auditTimeStamp(std::string_view t) {
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' || t[17] != ':' ||
      t[20] != ' ' || (t[21] != '+' && t[21] != '-') || !digits(t, 0, 2, day) || !digits(t, 7, 4, year) ||
      !digits(t, 12, 2, hh) || !digits(t, 15, 2, mm) || !digits(t, 18, 2, ss) || !digits(t, 22, 2, zh) ||
      !digits(t, 24, 2, zm)) {
    return std::string(t);
  }
  unsigned month = 0;
  while (month < 12 && t.substr(3, 3) != kMonths[month]) ++month;
  if (month == 12 || hh > 23 || mm > 59 || ss > 60 || zh > 23 || zm > 59) return std::string(t);
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month + 1}, std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::string(t);
  const int offset = (zh * 60 + zm) * 60 * (t[21] == '-' ? -1 : 1);
  const sys_seconds at = sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss} - seconds{offset};
  const sys_days d = floor<days>(at);
  const year_month_day u{d};
  const hh_mm_ss<seconds> tod{at - d};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2u %02d:%02d:%02d %d", kWeekdays[weekday{d}.c_encoding()],
                kMonths[static_cast<unsigned>(u.month()) - 1], static_cast<unsigned>(u.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(u.year()));
  return buf;
}

// The next blank-separated word of s from pos.
std::string_view nextWord(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  const std::size_t b = pos;
  while (pos < s.size() && s[pos] != ' ') ++pos;
  return s.substr(b, pos - b);
}

json::Value portValue(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.size() > 5) return text(s);
  for (char c : s) {
    if (c < '0' || c > '9') return text(s);
    v = v * 10 + (c - '0');
  }
  return json::Value::Number(static_cast<double>(v));
}

// "[time] id client-ip client-port host-ip host-port"
void readSectionA(std::string_view line, json::Object& tx) {
  std::size_t pos = 0;
  if (!line.empty() && line[0] == '[') {
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return;
    tx.set("time_stamp", text(auditTimeStamp(line.substr(1, close - 1))));
    pos = close + 1;
  }
  static constexpr std::array<const char*, 5> kKeys = {"unique_id", "client_ip", "client_port", "host_ip",
                                                       "host_port"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    std::string_view w = nextWord(line, pos);
    if (w.empty()) break;
    if (i == 2 || i == 4) tx.set(kKeys[i], portValue(w));
    else tx.set(kKeys[i], text(w));
  }
}

// ---- sections B and F ----

// "Name: value" added to headers; false when the line is no header.
using Members = std::vector<json::Object::Member>;
bool readHeader(std::string_view line, Members& headers) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  headers.emplace_back(utf8(line.substr(0, colon)), text(util::TrimSpace(line.substr(colon + 1))));
  return true;
}

// The header object: a name sent on several lines keeps every value, joined
// with ", " in the order sent, as the JSON audit log's reader does.
json::Object headerObject(Members headers) {
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Members joined;
  joined.reserve(headers.size());
  for (auto& m : headers) {
    if (!joined.empty() && joined.back().first == m.first && joined.back().second.is_string() &&
        m.second.is_string()) {
      joined.back().second.as_string() += ", ";
      joined.back().second.as_string() += m.second.as_string();
      continue;
    }
    joined.push_back(std::move(m));
  }
  return json::Object::FromUnsorted(std::move(joined));
}

// "HTTP/1.1" as the JSON log's number 1.1; other text stays text.
json::Value httpVersion(std::string_view proto) {
  if (proto.substr(0, 5) != "HTTP/") return text(proto);
  std::string_view v = proto.substr(5);
  if (v.empty() || v.size() > 8) return text(proto);
  for (char c : v) {
    if ((c < '0' || c > '9') && c != '.') return text(proto);
  }
  return json::Value::Number(std::strtod(std::string(v).c_str(), nullptr));
}

// "METHOD URI PROTOCOL" (the URI may hold blanks).
void readRequestLine(std::string_view line, json::Object& request) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    request.set("method", text(line));
    return;
  }
  request.set("method", text(line.substr(0, sp)));
  std::string_view rest = line.substr(sp + 1);
  const std::size_t last = rest.rfind(' ');
  if (last != std::string_view::npos && rest.substr(last + 1, 5) == "HTTP/") {
    request.set("http_version", httpVersion(rest.substr(last + 1)));
    rest = rest.substr(0, last);
  }
  request.set("uri", text(rest));
}

// "HTTP/1.1 403" or "HTTP/1.1 403 Forbidden"
void readStatusLine(std::string_view line, json::Object& response) {
  std::size_t pos = 0;
  std::string_view proto = nextWord(line, pos);
  std::string_view code = nextWord(line, pos);
  if (proto.substr(0, 5) != "HTTP/") code = proto;  // a bare status
  int v = 0;
  if (code.size() == 3 && digits(code, 0, 3, v)) response.set("http_code", json::Value::Number(v));
}

// ---- section H ----

bool isFieldName(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// A bracketed value as written: \xHH, \" and \\ decoded.
std::string unescape(std::string_view v) {
  if (v.find('\\') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[i + 1];
      if (n == 'x' && i + 3 < v.size() && util::HexValue(v[i + 2]) >= 0 && util::HexValue(v[i + 3]) >= 0) {
        out += static_cast<char>(util::HexValue(v[i + 2]) * 16 + util::HexValue(v[i + 3]));
        i += 3;
        continue;
      }
      if (n == '"' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

struct Field {
  std::string_view name, value;
};

// The bracketed fields at the end of a message line, last first; start is
// set to where the first of them (with its leading blank) begins.
std::vector<Field> trailingFields(std::string_view s, std::size_t& start) {
  std::vector<Field> out;
  std::size_t e = s.size();
  while (e >= 4 && s[e - 1] == ']' && s[e - 2] == '"') {
    const std::size_t close = e - 2;  // the closing quote
    std::size_t pos = close;
    bool found = false;
    // The opening quote: the nearest one before close that follows "[name ".
    while (pos > 0) {
      const std::size_t q = s.rfind('"', pos - 1);
      if (q == std::string_view::npos || q < 3) break;
      pos = q;
      if (s[q - 1] != ' ') continue;
      // "[name " right before the quote: the bracket at most a name's length
      // back (never a search through the whole line).
      std::size_t open = q - 1;
      const std::size_t lo = q > 18 ? q - 18 : 0;
      while (open > lo && s[open - 1] != '[') --open;
      if (open == lo) continue;
      --open;
      std::string_view name = s.substr(open + 1, q - 1 - (open + 1));
      if (!isFieldName(name)) continue;
      if (open > 0 && s[open - 1] != ' ') continue;
      out.push_back(Field{name, s.substr(q + 1, close - q - 1)});
      e = open > 0 ? open - 1 : 0;
      found = true;
      break;
    }
    if (!found || out.back().name == "file") break;
  }
  start = e;
  return out;
}

// The text of a message line after its "ModSecurity: " or "Message: "
// prefix and its verdict ("Warning. ", "Access denied with code 403
// (phase 2). "): what the JSON log calls the match.
std::string_view stripVerdict(std::string_view s) {
  if (s.substr(0, 9) == "Warning. ") return s.substr(9);
  if (s.substr(0, 7) == "Access ") {
    const std::size_t p = s.find("(phase ");
    if (p != std::string_view::npos) {
      const std::size_t end = s.find("). ", p);
      if (end != std::string_view::npos && end - p <= 9) return s.substr(end + 3);
    }
  }
  return s;
}

// The keys of a message's details, in the byte order the object keeps, and
// the bracketed field each is read from.
enum Detail : std::size_t {
  kAccuracy, kData, kFile, kLineNumber, kMatch, kMaturity, kReference, kRev, kRuleId, kSeverity, kTags, kVer, kDetails
};
constexpr std::array<std::string_view, kDetails> kDetailKeys = {
    "accuracy", "data", "file", "lineNumber", "match", "maturity", "reference", "rev", "ruleId", "severity", "tags", "ver"};

// The detail a bracketed field fills, or kDetails for none (tag and msg are
// handled apart).
Detail detailOf(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "id" ? kRuleId : kDetails;
    case 3:
      return name == "rev" ? kRev : name == "ver" ? kVer : name == "ref" ? kReference : kDetails;
    case 4:
      return name == "file" ? kFile : name == "line" ? kLineNumber : name == "data" ? kData : kDetails;
    case 8:
      return name == "severity" ? kSeverity : name == "maturity" ? kMaturity : name == "accuracy" ? kAccuracy
                                                                                                : kDetails;
    default:
      return kDetails;
  }
}

json::Value readMessage(std::string_view line) {
  std::size_t start = 0;
  std::vector<Field> fields = trailingFields(line, start);
  std::vector<json::Object::Member> details;
  details.reserve(kDetails);
  for (std::string_view k : kDetailKeys) details.emplace_back(std::string(k), json::Value(std::string()));
  json::Array tags;
  std::string message;
  // Fields in line order; a repeated single field keeps its first value
  // (ModSecurity's own fields come in a fixed order, one of each but tags).
  std::array<bool, kDetails> seen{};
  bool msgSeen = false;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->name == "tag") {
      tags.emplace_back(utf8(unescape(it->value)));
      continue;
    }
    if (it->name == "msg") {
      if (!msgSeen) message = utf8(unescape(it->value));
      msgSeen = true;
      continue;
    }
    const Detail d = detailOf(it->name);
    if (d != kDetails && !seen[d]) {
      seen[d] = true;
      details[d].second = json::Value(utf8(unescape(it->value)));
    }
  }
  details[kMatch].second = json::Value(utf8(util::TrimSpace(stripVerdict(line.substr(0, start)))));
  details[kTags].second = json::Value(std::move(tags));
  std::vector<json::Object::Member> m;
  m.reserve(2);
  m.emplace_back("details", json::Value(json::Object::FromUnsorted(std::move(details))));
  m.emplace_back("message", json::Value(std::move(message)));
  return json::Value(json::Object::FromUnsorted(std::move(m)));
}

// A line of section H that holds one rule match, without its prefix.
bool messageText(std::string_view line, std::string_view& text) {
  for (std::string_view prefix : {std::string_view("ModSecurity: "), std::string_view("Message: ")}) {
    if (line.substr(0, prefix.size()) == prefix) {
      text = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace

AuditFormat auditFormat(std::string_view setting) {
  const std::string v = util::ToLowerASCII(util::TrimSpace(setting));
  if (v.empty() || v == "json") return AuditFormat::JSON;
  if (v == "native") return AuditFormat::Native;
  if (v == "auto") return AuditFormat::Auto;
  return AuditFormat::Unknown;
}

bool isNativeBoundary(std::string_view line) {
  Boundary b;
  return parseBoundary(line, b);
}

bool hasNativeBoundary(std::string_view text) {
  bool found = false;
  forEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    found = line.size() < 6 + kMaxIdBytes + 8 && isNativeBoundary(line);
    return !found;
  });
  return found;
}

std::size_t countNativeEndLines(std::string_view text) {
  std::size_t n = 0;
  forEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    Boundary bd;
    if (line.size() >= 6 && line.size() <= 6 + kMaxIdBytes + 8 && line[0] == '-' && parseBoundary(line, bd) &&
        bd.letter == 'Z') {
      ++n;
    }
    return true;
  });
  return n;
}

void NativeTxFramer::release() {
  view_ = {};
  buffered_ = false;
  if (buf_.capacity() > 65536) std::string().swap(buf_);
  else buf_.clear();
}

void NativeTxFramer::append(std::string_view raw, bool inChunk) {
  if (damaged_) return;
  const std::size_t held = buffered_ ? buf_.size() : view_.size();
  if (held + 1 + raw.size() >= kMaxRecordBytes) {
    damaged_ = true;
    release();
    return;
  }
  if (!buffered_ && inChunk && view_.data() + view_.size() + 1 == raw.data()) {
    view_ = std::string_view(view_.data(), view_.size() + 1 + raw.size());
    return;
  }
  if (!buffered_) {
    buf_.assign(view_);
    buffered_ = true;
  }
  buf_ += '\n';
  buf_.append(raw);
}

void NativeTxFramer::line(std::string_view raw, bool tooLong, bool inChunk,
                          const std::function<void(std::string_view)>& fn) {
  if (tooLong) {
    if (inTx_) {
      damaged_ = true;
      release();
    }
    return;
  }
  Boundary bd;
  if (raw.size() > 6 + kMaxIdBytes + 8 || !parseBoundary(raw, bd)) {
    if (inTx_) append(raw, inChunk);
    return;
  }
  if (!seenBoundary_) cutAtStart_ = bd.letter != 'A';
  seenBoundary_ = true;
  if (bd.letter == 'A') {
    if (inTx_) ++skipped_;  // no Z before the next transaction
    if (orphan_) ++skipped_;
    orphan_ = false;
    inTx_ = true;
    damaged_ = false;
    txId_.assign(bd.id);
    release();
    if (inChunk) {
      view_ = raw;
    } else {
      buf_.assign(raw);
      buffered_ = true;
    }
    return;
  }
  if (!inTx_ || bd.id != txId_) {
    // A section of a transaction whose A this text does not hold (cut by
    // the window's start) or that broke into another one.
    if (inTx_) ++skipped_;
    inTx_ = false;
    orphan_ = true;
    release();
    return;
  }
  append(raw, inChunk);
  if (bd.letter == 'Z') {
    if (damaged_) ++skipped_;
    else fn(buffered_ ? std::string_view(buf_) : view_);
    inTx_ = false;
    release();
  }
}

void NativeTxFramer::endChunk() {
  if (inTx_ && !damaged_ && !buffered_) {
    buf_.assign(view_);
    buffered_ = true;
    view_ = {};
  }
}

void NativeTxFramer::finish() {
  if (inTx_) ++skipped_;
  if (orphan_) ++skipped_;
  inTx_ = orphan_ = false;
  release();
}

NativeSpans nativeTransactionSpans(std::string_view text) {
  NativeSpans out;
  NativeTxFramer f;
  auto take = [&](std::string_view span) { out.spans.push_back(span); };
  LineSplitter lines;
  auto each = [&](std::string_view raw, bool tooLong, bool inChunk) {
    f.line(raw, tooLong, inChunk, take);
    return true;
  };
  lines.feed(text, each, true);
  f.finish();
  out.skipped = f.skipped();
  out.cutAtStart = f.cutAtStart();
  return out;
}

json::Value nativeTransactionObject(std::string_view span) {
  json::Object tx, request, response;
  Members reqHeaders, respHeaders;
  json::Array messages;
  char section = 0;
  bool first = true;  // the section's first line not yet read
  forEachLine(span, [&](std::string_view raw, std::size_t, std::size_t) {
    if (raw.size() >= kMaxLineBytes) return true;
    std::string_view line = chompCR(raw);
    Boundary bd;
    if (line.size() <= 6 + kMaxIdBytes + 8 && parseBoundary(line, bd)) {
      section = bd.letter;
      first = true;
      return true;
    }
    switch (section) {
      case 'A':
        if (first && !line.empty()) {
          readSectionA(line, tx);
          first = false;
        }
        break;
      case 'B':
        if (first) {
          if (!line.empty()) readRequestLine(line, request);
          first = line.empty();
        } else if (!line.empty()) {
          readHeader(line, reqHeaders);
        }
        break;
      case 'F':
        if (first) {
          if (!line.empty()) readStatusLine(line, response);
          first = line.empty();
        } else if (!line.empty()) {
          readHeader(line, respHeaders);
        }
        break;
      case 'H': {
        std::string_view msg;
        if (messageText(line, msg)) messages.push_back(readMessage(msg));
        break;
      }
      default:
        break;
    }
    return true;
  });
  request.set("headers", json::Value(headerObject(std::move(reqHeaders))));
  response.set("headers", json::Value(headerObject(std::move(respHeaders))));
  tx.set("request", json::Value(std::move(request)));
  tx.set("response", json::Value(std::move(response)));
  tx.set("messages", json::Value(std::move(messages)));
  json::Object obj;
  obj.set("transaction", json::Value(std::move(tx)));
  return json::Value(std::move(obj));
}

std::size_t forEachNativeTransaction(std::string_view text, const std::function<void(json::Value&&)>& fn) {
  const NativeSpans s = nativeTransactionSpans(text);
  for (std::string_view span : s.spans) fn(nativeTransactionObject(span));
  return s.skipped;
}

std::vector<json::Value> newestNativeTransactions(std::string_view text, std::size_t n, NativeSpans* skipped) {
  const NativeSpans s = nativeTransactionSpans(text);
  if (skipped) {
    skipped->skipped = s.skipped;
    skipped->cutAtStart = s.cutAtStart;
  }
  std::vector<json::Value> out;
  const std::size_t from = s.spans.size() > n ? s.spans.size() - n : 0;
  out.reserve(s.spans.size() - from);
  for (std::size_t i = from; i < s.spans.size(); ++i) out.push_back(nativeTransactionObject(s.spans[i]));
  return out;
}

}  // namespace gatewarden::logs
