#include "internal/collectors/logs/audit_redact.hpp"

#include <utility>

#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

// The characters a parameter name stops at (looking back from its '=').
bool nameBreak(char c) {
  switch (c) {
    case '=': case '&': case ';': case '?': case '#': case '/': case ':': case ',':
    case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`':
    case '(': case ')': case '<': case '>': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The characters a parameter value stops at.
bool valueEnd(char c) {
  switch (c) {
    case '&': case ';': case '#': case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`':
      return true;
    default:
      return false;
  }
}

// A parameter name as sent: %XX decoded, '+' a blank.
std::string decodeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && util::HexValue(s[i + 1]) >= 0 && util::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(util::HexValue(s[i + 1]) * 16 + util::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The text between open and close after the first open in s (close
// optional: the rest of s), or nothing when open is absent.
bool between(std::string_view s, std::string_view open, std::string_view close, std::string_view& out) {
  const std::size_t at = s.find(open);
  if (at == std::string_view::npos) return false;
  std::string_view rest = s.substr(at + open.size());
  out = rest.substr(0, rest.find(close));
  return true;
}

// The longest variable name looked for in a matched text.
constexpr std::size_t kMaxVariable = 512;

// Where ModSecurity 3's match text quotes the matched value.
constexpr std::string_view kMatchValue = "(Value: `";
constexpr std::string_view kMatchValueEnd = "' )";

// ---- the raw object ----

// The members of o whose key passes keep become the marker (collected
// first: the object's members can only be changed by key).
template <class Keep>
void redactMembers(json::Object& o, Keep keep) {
  std::vector<std::string> hits;
  for (const auto& [k, v] : o) {
    if (!v.is_null() && keep(k)) hits.push_back(k);
  }
  for (const std::string& k : hits) *o.find(k) = json::Value(kRedactedValue);
}

// A request or response object: its "headers" object and "headers.Name"
// keys, its body, and for a request the parameters of its target.
void redactHTTPMessage(const Redaction& r, json::Value* m, bool request) {
  if (m == nullptr || !m->is_object()) return;
  json::Object& o = m->as_object();
  auto secret = [&](std::string_view name) { return r.secretHeader(name); };
  if (json::Value* h = o.find("headers"); h != nullptr && h->is_object()) redactMembers(h->as_object(), secret);
  constexpr std::string_view kFlat = "headers.";
  redactMembers(o, [&](std::string_view k) {
    return k.size() > kFlat.size() && k.compare(0, kFlat.size(), kFlat) == 0 && secret(k.substr(kFlat.size()));
  });
  o.erase("body");
  if (!request) return;
  for (std::string_view key : {"uri", "request_uri", "path", "request_line"}) {
    if (json::Value* v = o.find(key); v != nullptr && v->is_string()) r.params(v->as_string());
  }
}

// The data and match texts of each message's details.
void redactMessages(const Redaction& r, json::Value* messages) {
  if (messages == nullptr || !messages->is_array()) return;
  for (json::Value& m : messages->as_array()) {
    if (!m.is_object()) continue;
    json::Value* d = m.as_object().find("details");
    if (d == nullptr || !d->is_object()) continue;
    json::Object& details = d->as_object();
    json::Value* data = details.find("data");
    if (data != nullptr && !data->is_string()) data = nullptr;
    // The event's match text is the first of these present.
    std::vector<json::Value*> matches;
    for (std::string_view key : {"match", "matched_var", "matchedVar"}) {
      if (json::Value* v = details.find(key); v != nullptr && v->is_string()) matches.push_back(v);
    }
    const bool secret = r.secretMatch(data != nullptr ? std::string_view(data->as_string()) : std::string_view(),
                                      matches.empty() ? std::string_view() : std::string_view(matches[0]->as_string()));
    if (data != nullptr) r.matchedData(data->as_string(), secret);
    for (json::Value* v : matches) r.matchText(v->as_string(), secret);
  }
}

void redactPart(const Redaction& r, json::Value* part) {
  if (part == nullptr || !part->is_object()) return;
  json::Object& o = part->as_object();
  redactHTTPMessage(r, o.find("request"), true);
  redactHTTPMessage(r, o.find("response"), false);
  redactMessages(r, o.find("messages"));
}

}  // namespace

Redaction::Redaction(const config::LogAnalyticsConfig& cfg) : on_(cfg.RedactSecrets) {
  headers_.assign(std::begin(kSecretHeaders), std::end(kSecretHeaders));
  headers_.insert(headers_.end(), cfg.RedactHeaders.begin(), cfg.RedactHeaders.end());
  params_.assign(std::begin(kSecretParams), std::end(kSecretParams));
  params_.insert(params_.end(), cfg.RedactParams.begin(), cfg.RedactParams.end());
}

Redaction Redaction::Off() { return Redaction(); }

bool Redaction::secretHeader(std::string_view name) const { return listed(headers_, util::TrimSpace(name)); }

bool Redaction::secretParam(std::string_view raw) const {
  const std::string name = decodeName(raw);
  const std::string_view n = util::TrimSpace(name);
  if (n.empty()) return false;
  if (listed(params_, n)) return true;
  if (const std::size_t dot = n.rfind('.'); dot != std::string_view::npos && listed(params_, n.substr(dot + 1))) {
    return true;
  }
  if (n.back() == ']') {
    const std::size_t open = n.rfind('[');
    if (open != std::string_view::npos && listed(params_, n.substr(open + 1, n.size() - open - 2))) return true;
  }
  return false;
}

bool Redaction::secretVariable(std::string_view variable) const {
  const std::string_view v = util::TrimSpace(variable);
  const std::size_t colon = v.find(':');
  const std::string_view collection = v.substr(0, colon);
  const std::string_view key = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
  if (EqualFoldASCII(collection, "REQUEST_COOKIES")) return true;
  if (EqualFoldASCII(collection, "REQUEST_HEADERS") || EqualFoldASCII(collection, "RESPONSE_HEADERS")) {
    return secretHeader(key);
  }
  if (EqualFoldASCII(collection, "ARGS") || EqualFoldASCII(collection, "ARGS_GET") ||
      EqualFoldASCII(collection, "ARGS_POST")) {
    return secretParam(key);
  }
  // A chained rule names the variable its first link matched.
  if (EqualFoldASCII(collection, "MATCHED_VAR") || EqualFoldASCII(collection, "MATCHED_VARS")) {
    return !key.empty() && secretVariable(key);
  }
  return false;
}

void Redaction::params(std::string& text) const {
  if (!on_) return;
  std::size_t eq = text.find('=');
  if (eq == std::string::npos) return;
  // Each name is read back from its '=' to the previous break (an '=' is
  // one), each value forward only when it is replaced: linear in the text.
  std::string out;
  std::size_t copied = 0;
  while (eq != std::string::npos) {
    std::size_t begin = eq;
    while (begin > copied && !nameBreak(text[begin - 1])) --begin;
    std::size_t next = eq + 1;
    if (begin < eq && secretParam(std::string_view(text).substr(begin, eq - begin))) {
      std::size_t end = eq + 1;
      while (end < text.size() && !valueEnd(text[end])) ++end;
      if (end > eq + 1) {
        out.append(text, copied, eq + 1 - copied);
        out += kRedactedValue;
        copied = end;
        next = end;
      }
    }
    eq = next < text.size() ? text.find('=', next) : std::string::npos;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

bool Redaction::secretMatch(std::string_view data, std::string_view match) const {
  if (!on_) return false;
  std::string_view var;
  // ModSecurity 3: Matched "Operator `Rx' with parameter `…' against variable `VAR' (Value: `…' )".
  if (between(match, "against variable `", "'", var) && secretVariable(var)) return true;
  // The Core Rule Set's data: "Matched Data: … found within VAR: value".
  // The matched text before it is the request's own: every occurrence
  // counts, so none can hide the variable.
  constexpr std::string_view kWithin = "found within ";
  for (std::size_t at = data.find(kWithin); at != std::string_view::npos; at = data.find(kWithin, at + 1)) {
    // A variable's name is short: look no further for its end.
    std::string_view rest = data.substr(at + kWithin.size(), kMaxVariable);
    if (secretVariable(rest.substr(0, rest.find(": ")))) return true;
  }
  // ModSecurity 2: Pattern match "…" at VAR.
  if (const std::size_t at = match.rfind(" at "); at != std::string_view::npos) {
    var = match.substr(at + 4);
    if (!var.empty() && var.back() == '.') var.remove_suffix(1);
    if (secretVariable(var)) return true;
  }
  return false;
}

void Redaction::matchedData(std::string& data, bool secret) const {
  if (!on_) return;
  if (secret && !data.empty()) {
    data = kRedactedValue;
    return;
  }
  params(data);
}

void Redaction::matchText(std::string& match, bool secret) const {
  if (!on_) return;
  if (secret) {
    if (const std::size_t at = match.find(kMatchValue); at != std::string::npos) {
      const std::size_t from = at + kMatchValue.size();
      std::size_t to = match.rfind(kMatchValueEnd);
      if (to == std::string::npos || to < from) to = match.size();
      match.replace(from, to - from, kRedactedValue);
    }
  }
  params(match);
}

void Redaction::fields(WAFAuditEvent& ev) const {
  if (!on_) return;
  params(ev.uri);
  for (WAFMessage& m : ev.messages) {
    const bool secret = secretMatch(m.data, m.match);
    matchedData(m.data, secret);
    matchText(m.match, secret);
  }
}

void Redaction::object(json::Value& obj) const {
  if (!on_ || !obj.is_object()) return;
  redactPart(*this, &obj);
  redactPart(*this, obj.as_object().find("transaction"));
}

void attachRaw(WAFAuditEvent& ev, json::Value obj, const Redaction& r) {
  r.object(obj);
  ev.raw = std::move(obj);
}

WAFAuditEvent servedEvent(json::Value obj, const Redaction& r) {
  WAFAuditEvent ev = wafEventFields(obj);
  r.fields(ev);
  attachRaw(ev, std::move(obj), r);
  return ev;
}

}  // namespace gatewarden::logs
