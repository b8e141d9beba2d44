#include "internal/collectors/logs/audit_event.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "internal/collectors/geoip/enrich.hpp"
#include "internal/util/convert.hpp"
#include "internal/util/ip.hpp"

namespace gatewarden::logs {

namespace {

const json::Object& emptyObject() {
  static const json::Object empty;
  return empty;
}

// v's object, or {} when v is absent or no object.
const json::Object& objectOr(const json::Value* v) {
  return (v != nullptr && v->is_object()) ? v->as_object() : emptyObject();
}

int64_t intOf(const json::Value* v) { return v != nullptr ? util::AnyToInt64(*v) : 0; }

// Where an audit object keeps its fields: the "transaction" object when it
// has any key, else the top level; its request and response objects.
struct Parts {
  const json::Object* tx;
  const json::Value* request;  // nullptr when absent or no object
  const json::Object* response;
};

Parts partsOf(const json::Value& obj) {
  const json::Object* tx = &obj.as_object();
  if (const json::Value* t = tx->find("transaction"); t != nullptr && t->is_object() && !t->as_object().empty()) {
    tx = &t->as_object();
  }
  const json::Value* request = tx->find("request");
  if (request != nullptr && !request->is_object()) request = nullptr;
  return Parts{tx, request, &objectOr(tx->find("response"))};
}

// ---- The client behind a proxy: the forwarding headers ----

bool isTrimmed(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

std::string_view trimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && isTrimmed(s.front(), set)) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back(), set)) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kSpaceQuote = " \t\n\v\f\r\"";
constexpr std::string_view kSpaceQuoteBrackets = " \t\n\v\f\r\"[]";

// host:port, [host]:port -> host; anything else (no port, more than one
// colon outside brackets, stray brackets) -> nullopt.
std::optional<std::string_view> splitHostPort(std::string_view hp) {
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0, after = 0;
  if (!hp.empty() && hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', after) != std::string_view::npos) return std::nullopt;
  return host;
}

// The address one element of a forwarding header names, or "" when it names
// none. Quotes, brackets and blanks around it go, then a port. An IPv6
// address with a port ("[2001:db8::1]:4711") loses its port before its
// brackets: stripped of the brackets first, its port could not be told from
// the address.
std::string_view elementAddress(std::string_view element) {
  std::string_view bare = trimSet(element, kSpaceQuoteBrackets);
  if (auto host = splitHostPort(bare)) bare = *host;
  if (util::ValidIP(bare)) return bare;
  std::string_view quoted = trimSet(element, kSpaceQuote);
  if (auto host = splitHostPort(quoted)) {
    std::string_view h = trimSet(*host, kSpaceQuoteBrackets);
    if (util::ValidIP(h)) return h;
  }
  return {};
}

// Calls f on each piece of text between separators sep that stand outside a
// double-quoted string (inside one, a backslash escapes the next character).
// f returns true to stop; the result tells whether it did.
template <class F>
bool eachOutsideQuotes(std::string_view text, char sep, F&& f) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      if (f(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return f(text.substr(start));
}

// A parameter value without its surrounding quotes and escapes.
std::string unquote(std::string_view v) {
  if (v.empty() || v.front() != '"') return std::string(v);
  v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The first public address of a comma-separated list, or "".
std::string firstPublicIn(std::string_view list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view addr = elementAddress(list.substr(start, end - start));
    if (!addr.empty() && util::IsPublicIP(addr)) return std::string(addr);
    start = end + 1;
  }
  return "";
}

// The first public address of a Forwarded value: its elements (one a hop,
// separated by commas) in order, of each its for= parameters (the name in
// any case, the value plain or quoted, an IPv6 address bracketed, a port
// after it). An element without parameters is read as a bare address, and a
// list inside a quoted for= value element by element, as they always were.
std::string forwardedPublicIP(std::string_view value) {
  std::string found;
  eachOutsideQuotes(value, ',', [&](std::string_view element) {
    bool hasParameter = false;
    if (eachOutsideQuotes(element, ';', [&](std::string_view pair) {
          pair = trimSet(pair, kSpace);
          const std::size_t eq = pair.find('=');
          if (eq == std::string_view::npos) return false;
          hasParameter = true;
          if (!util::EqualFoldASCII(trimSet(pair.substr(0, eq), kSpace), "for")) return false;
          found = firstPublicIn(unquote(trimSet(pair.substr(eq + 1), kSpace)));
          return !found.empty();
        })) {
      return true;
    }
    if (hasParameter) return false;
    found = firstPublicIn(element);
    return !found.empty();
  });
  return found;
}

// The client address in its canonical text (every spelling of an address
// is one client); text that is no address as it is.
std::string clientOf(const Parts& p) {
  std::string ip = util::FirstText(*p.tx, {"client_ip", "clientIP", "remote_addr", "remoteAddr"});
  if (p.request != nullptr && util::IsLoopbackOrPrivate(ip)) {
    std::string forwarded = firstForwardedPublicIP(*p.request);
    if (!forwarded.empty()) ip = std::move(forwarded);
  }
  return util::CanonicalIP(ip);
}

constexpr std::array<const char*, 7> kLabels = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG", "UNKNOWN"};
constexpr std::array<const char*, 7> kNames = {"Critical / emergency", "Error", "Warning", "Notice",
                                               "Informational", "Debug", "Unknown"};

// The row of the severity tables: 0..5, else 6.
std::size_t severityRow(std::string_view severity) {
  std::string_view t = util::TrimSpace(severity);
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') return static_cast<std::size_t>(t[0] - '0');
  return 6;
}

bool startsWithLowerASCII(std::string_view s, std::string_view lowerPrefix) {
  return s.size() >= lowerPrefix.size() && EqualFoldASCII(s.substr(0, lowerPrefix.size()), lowerPrefix);
}

}  // namespace

std::string firstForwardedPublicIP(const json::Value& request) {
  const json::Value* headers = request.find("headers");
  if (headers == nullptr || !headers->is_object()) return "";
  static constexpr std::array<std::string_view, 6> kHeaders = {
      "X-Forwarded-For", "x-forwarded-for", "X-Real-IP", "x-real-ip", "Forwarded", "forwarded"};
  for (std::string_view name : kHeaders) {
    const std::string value = util::AnyToText(headers->find(name));
    if (value.empty()) continue;
    std::string found = util::EqualFoldASCII(name, "forwarded") ? forwardedPublicIP(value) : firstPublicIn(value);
    if (!found.empty()) return found;
  }
  return "";
}

std::string severityLabel(std::string_view severity) { return kLabels[severityRow(severity)]; }
std::string severityName(std::string_view severity) { return kNames[severityRow(severity)]; }

std::string primaryCategory(const std::vector<std::string>& tags, std::string_view message, std::string_view ruleID) {
  std::string probe;
  appendLowerASCII(probe, message);
  probe += ' ';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) probe += ' ';
    appendLowerASCII(probe, tags[i]);
  }
  probe += ' ';
  appendLowerASCII(probe, ruleID);

  struct Row {
    std::initializer_list<std::string_view> words;
    const char* category;
  };
  static const Row kRows[] = {
      {{"attack-sqli", "sqli", "sql injection"}, "SQLi"},
      {{"attack-xss", "xss", "cross site"}, "XSS"},
      {{"rfi", "remote file inclusion"}, "RFI"},
      {{"lfi", "local file inclusion"}, "LFI"},
      {{"scanner", "sqlmap", "nikto"}, "scanner"},
      {{"protocol"}, "protocol"},
      {{"anomaly"}, "anomaly"},
  };
  for (const Row& row : kRows) {
    for (std::string_view w : row.words) {
      if (contains(probe, w)) return row.category;
    }
  }
  for (const std::string& tag : tags) {
    if (startsWithLowerASCII(tag, "attack-")) return tag.substr(7);
  }
  return "other";
}

std::string nestedString(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &obj;
  for (std::string_view k : keys) {
    if (!v->is_object()) return "";
    v = v->find(k);
    if (v == nullptr) return "";
  }
  return util::AnyToText(v);
}

namespace {

// The pieces of one message that both the whole event and the filter's
// early look read, from the message object m and its "details" object d.
std::string msgRuleID(const json::Object& d) { return util::FirstText(d, {"ruleId", "rule_id", "id"}); }
std::string msgSeverity(const json::Object& d) { return util::FirstText(d, {"severity", "severityCode"}); }
std::vector<std::string> msgTags(const json::Object& d) {
  std::vector<std::string> out;
  if (const json::Value* tags = d.find("tags"); tags != nullptr && tags->is_array()) {
    out.reserve(tags->as_array().size());
    for (const json::Value& t : tags->as_array()) out.push_back(util::AnyToText(t));
  }
  return out;
}

// Counts message m into the event's rule ids (one per message with an id,
// repeats kept) and distinct categories (in order of first appearance).
void noteMessage(WAFAuditEvent& ev, const WAFMessage& m) {
  if (!m.ruleID.empty()) ev.ruleIDs.push_back(m.ruleID);
  if (!m.category.empty() && std::find(ev.categories.begin(), ev.categories.end(), m.category) == ev.categories.end()) {
    ev.categories.push_back(m.category);
  }
}

int64_t statusOf(const Parts& p) { return intOf(util::FirstPresent(*p.response, {"http_code", "status", "status_code"})); }

const char* actionOf(int64_t status) { return status >= 400 ? kActionBlocked : kActionDetected; }

const json::Array* messagesOf(const Parts& p) {
  const json::Value* messages = p.tx->find("messages");
  return messages != nullptr && messages->is_array() ? &messages->as_array() : nullptr;
}

}  // namespace

WAFMessage wafMsg(const json::Value& element) {
  const json::Object& m = element.as_object();
  const json::Object& d = objectOr(m.find("details"));
  WAFMessage msg;
  msg.message = util::AnyToText(m.find("message"));
  msg.ruleID = msgRuleID(d);
  msg.severity = msgSeverity(d);
  msg.tags = msgTags(d);
  msg.data = util::AnyToText(d.find("data"));
  msg.file = util::AnyToText(d.find("file"));
  msg.line = intOf(d.find("lineNumber"));
  msg.match = util::FirstText(d, {"match", "matched_var", "matchedVar"});
  msg.ver = util::AnyToText(d.find("ver"));
  msg.maturity = util::AnyToText(d.find("maturity"));
  msg.accuracy = util::AnyToText(d.find("accuracy"));
  msg.rev = util::AnyToText(d.find("rev"));
  msg.severityLabel = severityLabel(msg.severity);
  msg.severityName = severityName(msg.severity);
  msg.category = primaryCategory(msg.tags, msg.message, msg.ruleID);
  return msg;
}

std::string wafClientIP(const json::Value& obj) { return clientOf(partsOf(obj)); }

std::string wafEventTimestamp(const json::Value& obj) {
  return util::FirstText(*partsOf(obj).tx, {"time_stamp", "timestamp", "time", "ts"});
}

WAFAuditEvent wafEventFields(const json::Value& obj) {
  const Parts p = partsOf(obj);
  const json::Object& request = p.request != nullptr ? p.request->as_object() : emptyObject();
  WAFAuditEvent ev;
  ev.timestamp = wafEventTimestamp(obj);
  ev.transactionID = util::FirstText(*p.tx, {"unique_id", "transaction_id", "id", "transactionId"});
  ev.clientIP = clientOf(p);
  ev.host = util::FirstText(request, {"headers.Host", "host"});
  if (ev.host.empty() && p.request != nullptr) ev.host = nestedString(*p.request, {"headers", "Host"});
  ev.method = util::FirstText(request, {"method", "request_method"});
  ev.uri = util::FirstText(request, {"uri", "request_uri", "path"});
  ev.status = statusOf(p);
  ev.action = actionOf(ev.status);
  ev.engineMode = util::FirstText(*p.tx, {"engine_mode", "engineMode"});
  if (const json::Array* messages = messagesOf(p)) {
    ev.messages.reserve(messages->size());
    for (const json::Value& element : *messages) {
      WAFMessage m = wafMsg(element);
      noteMessage(ev, m);
      ev.messages.push_back(std::move(m));
    }
  }
  ev.ruleCount = static_cast<int64_t>(ev.messages.size());
  return ev;
}

WAFAuditEvent wafEventKeys(const json::Value& obj, const WAFKeys& need) {
  const Parts p = partsOf(obj);
  WAFAuditEvent ev;
  if (need.client) ev.clientIP = clientOf(p);
  if (need.status) {
    ev.status = statusOf(p);
    ev.action = actionOf(ev.status);
  }
  if (!need.messages) return ev;
  if (const json::Array* messages = messagesOf(p)) {
    ev.messages.reserve(messages->size());
    for (const json::Value& element : *messages) {
      const json::Object& m = element.as_object();
      const json::Object& d = objectOr(m.find("details"));
      WAFMessage msg;
      msg.ruleID = msgRuleID(d);
      msg.severity = msgSeverity(d);
      msg.severityLabel = severityLabel(msg.severity);
      msg.severityName = severityName(msg.severity);
      if (need.categories) msg.category = primaryCategory(msgTags(d), util::AnyToText(m.find("message")), msg.ruleID);
      noteMessage(ev, msg);
      ev.messages.push_back(std::move(msg));
    }
  }
  ev.ruleCount = static_cast<int64_t>(ev.messages.size());
  return ev;
}

WAFAuditEvent wafEvent(const util::Context& ctx, json::Value obj, geoip::GeoCache& cache, const config::GeoIPConfig& geo) {
  WAFAuditEvent ev = wafEventFields(obj);
  ev.geo = geoip::lookup(ctx, ev.clientIP, cache, geo);
  ev.raw = std::move(obj);
  return ev;
}

}  // namespace gatewarden::logs
