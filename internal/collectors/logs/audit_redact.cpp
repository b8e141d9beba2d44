#include "internal/collectors/logs/audit_redact.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/collectors/logs/audit_text.hpp"

namespace gatewarden::logs {

namespace {

bool secretHeader(std::string_view name) {
  for (std::string_view s : {"cookie", "authorization", "proxy-authorization", "set-cookie"}) {
    if (EqualFoldASCII(name, s)) return true;
  }
  return false;
}

// The members of o whose key passes keep (collected first: the object's
// members can only be changed by key).
template <class Keep>
void redactMembers(json::Object& o, Keep keep) {
  std::vector<std::string> hits;
  for (const auto& [k, v] : o) {
    if (!v.is_null() && keep(k)) hits.push_back(k);
  }
  for (const std::string& k : hits) *o.find(k) = json::Value(kRedactedValue);
}

// A request or response object: its "headers" object and "headers.Name" keys.
void redactMessage(json::Value* m) {
  if (m == nullptr || !m->is_object()) return;
  json::Object& o = m->as_object();
  if (json::Value* h = o.find("headers"); h != nullptr && h->is_object()) {
    redactMembers(h->as_object(), secretHeader);
  }
  constexpr std::string_view kFlat = "headers.";
  redactMembers(o, [&](std::string_view k) {
    return k.size() > kFlat.size() && k.compare(0, kFlat.size(), kFlat) == 0 && secretHeader(k.substr(kFlat.size()));
  });
}

void redactTransaction(json::Value* tx) {
  if (tx == nullptr || !tx->is_object()) return;
  json::Object& o = tx->as_object();
  redactMessage(o.find("request"));
  redactMessage(o.find("response"));
}

}  // namespace

void redactSecretHeaders(json::Value& obj) {
  if (!obj.is_object()) return;
  redactTransaction(&obj);
  redactTransaction(obj.as_object().find("transaction"));
}

void attachRaw(WAFAuditEvent& ev, json::Value obj, bool redact) {
  if (redact) redactSecretHeaders(obj);
  ev.Raw = std::move(obj);
}

}  // namespace gatewarden::logs
