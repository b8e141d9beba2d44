#pragma once
// The edge's users' secrets never leave the agent: the raw audit objects it
// serves carry a marker where the log has a cookie or a credential.
#include "internal/collectors/logs/audit_event.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

// What replaces the value of a header that carries a secret in raw.
inline constexpr const char* kRedactedValue = "[redacted]";

// Replaces, in a decoded audit object, the values of the headers that carry
// the edge's users' secrets (Cookie, Authorization, Proxy-Authorization,
// Set-Cookie; names in any letter case) by kRedactedValue: in the "headers"
// object of the request and the response, and in their flat "headers.Name"
// keys, at the top level and in the "transaction" object. Nothing else
// changes; an object without such headers is left as it is.
void redactSecretHeaders(json::Value& obj);

// Gives ev its raw object, redacted first unless redact is false.
void attachRaw(WAFAuditEvent& ev, json::Value obj, bool redact);

}  // namespace gatewarden::logs
