// The lines of one native audit transaction's sections turned into the
// members of its JSON object: the time stamp and addresses of section A, the
// request and status lines and headers of sections B and F, and the rule
// matches of section H.
//
// The fields of a message line ("ModSecurity: Warning. <match> [file "..."]
// [line "..."] ... [ref "..."]") are read from the line's end backwards: the
// match text before them repeats request data verbatim (quotes, brackets and
// all), while ModSecurity escapes the quotes and control bytes of the values
// it writes in brackets as \xHH (2.x writes \"), so the last field is always
// ModSecurity's own.
#include "internal/collectors/logs/audit_native_sections.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "internal/json/utf8.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs::native {

namespace {

// Text as the JSON reader would hold it: every invalid UTF-8 byte replaced
// by U+FFFD, so that both logs give byte-identical events.
std::string utf8(std::string_view s) {
  return json::detail::validUTF8(s) ? std::string(s) : json::detail::sanitizeUTF8(s);
}
json::Value text(std::string_view s) { return json::Value(utf8(s)); }

}  // namespace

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


}  // namespace gatewarden::logs::native
