/*
 * Converts access-log records into TrafficEvent values, decides whether an event passes a
 * TrafficFilter, and validates request parameters into a TrafficQuery. Records arrive either as
 * decoded JSON objects (trafficEventFrom) or as matched text-format lines (trafficEventFromLine).
 * The line path mirrors the object path: "-" and empty fields count as absent, and $request is
 * split for a fallback method and URI. Both fill a caller-owned event that is reused across
 * records, and both go through timeOf. timeOf caches the reading of the last time text inside the
 * event, so lines sharing a second are parsed once. parseTrafficQuery stops at the first bad
 * parameter and names it; otherwise it returns the filter, top and echo.
 */
#include "internal/collectors/logs/traffic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/collectors/logs/access.hpp"
#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/ip.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

// A text value of the object, "" for an absent or "-" one.
void textOf(const json::Object& o, std::string_view key, std::string& out) {
  // Non-string values are rendered by util::AnyToText. The "-" check runs after rendering, so it
  // applies to either kind.
  const json::Value* v = o.find(key);
  if (v && v->is_string()) out.assign(v->as_string());
  else out = util::AnyToText(v);
  if (out == "-") out.clear();
}

// The first present of keys as text (util::FirstText without a copy when absent).
void firstText(const json::Object& o, std::initializer_list<std::string_view> keys, std::string& out) {
  // Unlike textOf, a "-" is kept here, which is why callers check for it themselves.
  const json::Value* v = util::FirstPresent(o, keys);
  if (v && v->is_string()) out.assign(v->as_string());
  else out = util::AnyToText(v);
}

// A time in seconds: a number, or text that holds one; "-" and "" none.
std::optional<double> secondsOf(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) {
    const double d = v->as_double();
    if (std::isfinite(d) && d >= 0) return d;
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view t = util::TrimSpace(v->as_string());
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// The sum of an upstream time list ("0.010, 0.020 : 0.005"); entries that
// are no number ("-") are skipped; none at all gives nothing.
std::optional<double> upstreamSum(std::string_view t) {
  double sum = 0;
  bool any = false;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == ',' || t[i] == ':')) ++i;
    std::size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != ',' && t[j] != ':') ++j;
    if (j > i) {
      double d = 0;
      auto [p, ec] = std::from_chars(t.data() + i, t.data() + j, d);
      if (ec == std::errc() && p == t.data() + j && std::isfinite(d) && d >= 0) {
        sum += d;
        any = true;
      }
    }
    i = j;
  }
  if (!any) return std::nullopt;
  return sum;
}
// A JSON number is a single time and follows secondsOf's rules. Text goes through the list parser.
std::optional<double> upstreamSum(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number()) return secondsOf(v);
  if (!v->is_string()) return std::nullopt;
  return upstreamSum(std::string_view(v->as_string()));
}

// Whole seconds plus the fraction: nsec 250000000 adds 0.25.
double epochOf(const EventTime& t) {
  return static_cast<double>(t.sec.time_since_epoch().count()) + static_cast<double>(t.nsec) / 1e9;
}

// Exactly three characters. "4xx" or "4XX" sets bit 4 (bit c for class c, as TrafficFilter reads
// it). Otherwise three digits from 100 to 599 are appended as an exact status. "0xx", "6xx", "099"
// and "4x5" are rejected.
bool parseClasses(std::string_view item, unsigned& classes, std::vector<int64_t>& statuses) {
  if (item.size() != 3) return false;
  if ((item[1] == 'x' || item[1] == 'X') && (item[2] == 'x' || item[2] == 'X') && item[0] >= '1' && item[0] <= '5') {
    classes |= 1u << (item[0] - '0');
    return true;
  }
  int64_t code = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return false;
    code = code * 10 + (c - '0');
  }
  if (code < 100 || code > 599) return false;
  statuses.push_back(code);
  return true;
}


}  // namespace

// ---- events ----

namespace {

// The event's time: the text the log wrote, else $msec (msec is only
// looked at when the text gives none).
void timeOf(TrafficEvent& e, const std::string* text, const std::function<const json::Value*()>& msec) {
  e.timed = false;
  e.epoch = 0;
  if (text) {
    if (*text != e.lastTimeText || e.lastTimeText.empty()) {
      const EventTime et = parseEventTime(*text);
      e.lastTimeText = *text;
      e.lastTimeEpoch.reset();
      if (!et.IsZero()) e.lastTimeEpoch = epochOf(et);
    }
    if (e.lastTimeEpoch) {
      e.timed = true;
      e.epoch = *e.lastTimeEpoch;
      return;
    }
  }
  // Up to the end of year 9999, as the time texts.
  constexpr double kLastEpoch = 253402300800.0;
  // Zero or negative msec leaves the event untimed.
  if (std::optional<double> ms = secondsOf(msec()); ms && *ms > 0 && *ms < kLastEpoch) {
    e.timed = true;
    e.epoch = *ms;
  }
}

}  // namespace

void trafficEventFrom(const json::Object& o, TrafficEvent& e) {
  // Keys are tried in this order. A non-string time value counts as no text, leaving only msec.
  const json::Value* t = util::FirstPresent(o, {"ts", "time", "timestamp"});
  timeOf(e, t && t->is_string() ? &t->as_string() : nullptr, [&] { return o.find("msec"); });
  firstText(o, {"method", "request_method"}, e.method);
  firstText(o, {"request_uri", "requestURI"}, e.path);
  // Needed because firstText keeps a "-".
  if (e.path.empty() || e.path == "-") textOf(o, "uri", e.path);
  // The query is cut: "/a?b=1" counts as "/a".
  if (std::size_t q = e.path.find('?'); q != std::string::npos) e.path.resize(q);
  e.client = accessClientAddr(o);
  textOf(o, "user_agent", e.userAgent);
  textOf(o, "referer", e.referer);
  textOf(o, "host", e.host);
  textOf(o, "upstream_cache_status", e.cacheStatus);
  e.status = 0;
  // A missing status stays 0, which statusClassIndex puts in no class.
  if (const json::Value* v = o.find("status")) e.status = util::AnyToInt64(*v);
  e.bytes = 0;
  // bytes_sent is read only when body_bytes_sent is absent, not when it is present but zero.
  // Negative values are clamped to 0.
  if (const json::Value* v = o.find("body_bytes_sent")) e.bytes = util::AnyToInt64(*v);
  else if (const json::Value* b = o.find("bytes_sent")) e.bytes = util::AnyToInt64(*b);
  if (e.bytes < 0) e.bytes = 0;
  e.requestTime = secondsOf(o.find("request_time"));
  e.upstreamTime = upstreamSum(o.find("upstream_response_time"));
}

void trafficEventFromLine(const AccessLine& line, TrafficEvent& e) {
  using F = AccessField;
  // What the matcher's object would hold: "-" and empty fields are absent,
  // escapes decoded, numbers as numbers.
  auto present = [](std::string_view raw) { return !raw.empty() && raw != "-"; };
  auto text = [&](std::string_view raw, std::string& out) {
    if (!present(raw)) out.clear();
    else if (raw.find('\\') == std::string_view::npos) out.assign(raw);
    else out = unescapeAccessText(raw);
  };
  // A raw field that parses fully as a number becomes a JSON number, so "404" is read like the
  // object path's 404. Anything else becomes unescaped text.
  auto value = [&](std::string_view raw) {
    double d = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (ec == std::errc() && p == raw.data() + raw.size()) return json::Value::Number(d);
    return json::Value(unescapeAccessText(raw));
  };
  // $request split into method and URI.
  std::string request, reqMethod, reqURI;
  // "GET /a?b HTTP/1.1" gives method "GET" and URI "/a?b", later cut to "/a". Without a space
  // there is no split. If the last word does not start with "HTTP/", the rest stays whole: "GET /x
  // y" gives "/x y".
  if (std::string_view r = line[F::Request]; present(r)) {
    request = unescapeAccessText(r);
    if (const std::size_t sp = request.find(' '); sp != std::string::npos) {
      std::string_view rest = std::string_view(request).substr(sp + 1);
      const std::size_t last = rest.rfind(' ');
      if (last != std::string_view::npos && rest.compare(last + 1, 5, "HTTP/") == 0) rest = rest.substr(0, last);
      reqMethod = request.substr(0, sp);
      reqURI = rest;
    }
  }
  std::string timeText;
  bool hasTime = false;
  // $time_iso8601 wins over $time_local. If the local time cannot be converted, its raw text is
  // still handed to timeOf, which then rejects it or parses it itself.
  if (std::string_view t = line[F::TimeISO8601]; present(t)) {
    text(t, timeText);
    hasTime = true;
  } else if (std::string_view tl = line[F::TimeLocal]; present(tl)) {
    timeText = isoFromTimeLocal(tl);
    if (timeText.empty()) text(tl, timeText);
    hasTime = true;
  }
  json::Value msec;
  // The decoded msec lives in a local of this function, so the returned pointer stays valid while
  // timeOf reads it.
  timeOf(e, hasTime ? &timeText : nullptr, [&]() -> const json::Value* {
    if (!present(line[F::Msec])) return nullptr;
    msec = value(line[F::Msec]);
    return &msec;
  });
  // The explicit method and URI fields win. The parts split from $request are only fallbacks.
  if (present(line[F::Method])) text(line[F::Method], e.method);
  else e.method = reqMethod;
  if (present(line[F::RequestURI])) text(line[F::RequestURI], e.path);
  else e.path = reqURI;
  if (e.path.empty() || e.path == "-") text(line[F::URI], e.path);
  if (std::size_t q = e.path.find('?'); q != std::string::npos) e.path.resize(q);
  // $remote_addr is preferred over $realip_remote_addr. The canonical form lets a client filter
  // match any spelling.
  text(present(line[F::RemoteAddr]) ? line[F::RemoteAddr] : line[F::RealIPRemoteAddr], e.client);
  e.client = util::CanonicalIP(e.client);
  // text already clears a raw "-". This also clears a field that becomes "-" only after
  // unescaping.
  auto dashless = [&](std::string_view raw, std::string& out) {
    text(raw, out);
    if (out == "-") out.clear();
  };
  dashless(line[F::UserAgent], e.userAgent);
  dashless(line[F::Referer], e.referer);
  dashless(line[F::Host], e.host);
  dashless(line[F::UpstreamCacheStatus], e.cacheStatus);
  e.status = present(line[F::Status]) ? util::AnyToInt64(value(line[F::Status])) : 0;
  e.bytes = 0;
  if (present(line[F::BodyBytesSent])) e.bytes = util::AnyToInt64(value(line[F::BodyBytesSent]));
  else if (present(line[F::BytesSent])) e.bytes = util::AnyToInt64(value(line[F::BytesSent]));
  if (e.bytes < 0) e.bytes = 0;
  e.requestTime.reset();
  // Goes through value and secondsOf so the time follows the same rules as in an object.
  if (present(line[F::RequestTime])) {
    const json::Value v = value(line[F::RequestTime]);
    e.requestTime = secondsOf(&v);
  }
  e.upstreamTime.reset();
  if (std::string_view u = line[F::UpstreamResponseTime]; present(u)) {
    std::string t;
    text(u, t);
    e.upstreamTime = upstreamSum(std::string_view(t));
  }
}

// 404 gives 3 and 599 gives 4. 99 and 600 give -1.
int statusClassIndex(int64_t status) {
  if (status < 100 || status > 599) return -1;
  return static_cast<int>(status / 100) - 1;
}

// The class bit is the index plus one: 404 has index 3 and so tests bit 4. A status passes by
// class or by exact code. The path test is a plain byte prefix, so "/api" also takes "/apix". Once
// either time bound is set, untimed events are rejected, and both bounds are inclusive.
bool TrafficFilter::matches(const TrafficEvent& e) const {
  if (classes || !statuses.empty()) {
    const int cls = statusClassIndex(e.status);
    const bool byClass = cls >= 0 && (classes & (1u << (cls + 1)));
    const bool byCode = std::find(statuses.begin(), statuses.end(), e.status) != statuses.end();
    if (!byClass && !byCode) return false;
  }
  if (!pathPrefix.empty() && e.path.compare(0, pathPrefix.size(), pathPrefix) != 0) return false;
  if (!client.empty() && e.client != client) return false;
  if (from || to) {
    if (!e.timed) return false;
    if (from && e.epoch < *from) return false;
    if (to && e.epoch > *to) return false;
  }
  return true;
}

TrafficQueryResult parseTrafficQuery(const TrafficParams& p) {
  TrafficQueryResult r;
  // Returns a copy of the partly filled result, so a caller must check badParam before using the
  // query.
  auto bad = [&](const char* param, std::string msg) {
    r.badParam = param;
    r.error = std::move(msg);
    return r;
  };
  TrafficQuery& q = r.query;
  constexpr std::size_t kMaxParamBytes = 2048;
  if (!p.status.empty()) {
    std::size_t items = 0;
    // "4xx, 404" sets class bit 4 and adds status 404. An empty item between commas fails the
    // three-character test, and a 17th item is rejected.
    for (std::string_view rest = p.status; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      std::string_view item = util::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (++items > 16 || !parseClasses(item, q.filter.classes, q.filter.statuses))
        return bad("status", "status must be up to 16 comma-separated classes (4xx) or codes (404)");
    }
  }
  if (p.path.size() > kMaxParamBytes) return bad("path", "path is longer than 2048 bytes");
  q.filter.pathPrefix = p.path;
  if (p.client.size() > 256) return bad("client", "client is longer than 256 bytes");
  // Any spelling of an address takes its events (which carry its canonical text).
  q.filter.client = util::CanonicalIP(p.client);
  if (!p.from.empty()) {
    q.filter.from = parseTimeParam(p.from);
    if (!q.filter.from) return bad("from", "from must be an RFC 3339 time or Unix seconds");
  }
  if (!p.to.empty()) {
    q.filter.to = parseTimeParam(p.to);
    if (!q.filter.to) return bad("to", "to must be an RFC 3339 time or Unix seconds");
  }
  // Equal bounds are allowed; only a reversed range is refused.
  if (q.filter.from && q.filter.to && *q.filter.to < *q.filter.from) return bad("to", "to is before from");
  // "250" is clamped to 100. A positive number too large for int64 also gives 100. "0", "-5",
  // "1.5", "+5" and a negative overflow are rejected.
  if (!p.top.empty()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(p.top.data(), p.top.data() + p.top.size(), n);
    const bool whole = ec == std::errc() && ptr == p.top.data() + p.top.size();
    if (ec == std::errc::result_out_of_range && !p.top.empty() && p.top[0] != '-') n = kTrafficTopMax;
    else if (!whole || n < 1) return bad("top", "top must be a whole number from 1 to 100");
    q.top = std::min(n, kTrafficTopMax);
  }
  // The echo holds the raw status, path and times, but the canonical client and the clamped top.
  q.echo = TrafficFilterEcho{p.status, p.path, q.filter.client, p.from, p.to, q.top};
  return r;
}

}  // namespace gatewarden::logs
