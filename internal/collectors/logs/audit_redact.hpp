#pragma once
// The edge's users' secrets never leave the agent: every audit event it
// serves (pages, recent events, incident cards, summaries and their top
// lists, the overview) carries a marker where the log has a credential, a
// cookie or a secret parameter, and no request or response body. The log
// file itself is never changed.
//
// One rule, applied where an event is built, to its fields and to its raw
// object alike:
//  - header values by name (request and response headers);
//  - query and form parameter values by name, wherever a request target or
//    a rule's matched text holds "name=value" (the name stays:
//    access_token=[redacted]);
//  - a rule message's matched data, and the value its match text quotes,
//    when the variable the rule matched is one of those (REQUEST_COOKIES:…,
//    REQUEST_HEADERS:Authorization, ARGS:password);
//  - request and response bodies dropped from the raw object.
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/config/config.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

// What replaces a secret value.
inline constexpr const char* kRedactedValue = "[redacted]";

// Headers whose values are always secret (names in any letter case).
inline constexpr const char* kSecretHeaders[] = {"Cookie",        "Cookie2",   "Set-Cookie",  "Set-Cookie2",
                                                 "Authorization", "Proxy-Authorization", "X-Api-Key",
                                                 "X-Auth-Token"};
// Parameters whose values are always secret (names in any letter case).
inline constexpr const char* kSecretParams[] = {"access_token", "refresh_token", "id_token", "token",
                                                "api_key",      "apikey",        "password", "passwd",
                                                "pwd",          "secret",        "client_secret"};

class Redaction {
 public:
  // The audit log's settings: redactSecrets switches the rule on or off;
  // redactHeaders and redactParams name more headers and parameters beside
  // the built-in ones.
  explicit Redaction(const config::LogAnalyticsConfig& cfg);
  // A rule that changes nothing.
  static Redaction Off();

  bool on() const { return on_; }

  // Whether the value of a header, or of a parameter, of this name is
  // secret. Names compare in any letter case; a parameter name is read
  // percent-decoded, and a structured one also by its last part
  // (json.user.password, user[password]).
  bool secretHeader(std::string_view name) const;
  bool secretParam(std::string_view name) const;
  // Whether what a rule matched in this variable is secret: any cookie
  // (REQUEST_COOKIES, REQUEST_COOKIES:sid), a secret header
  // (REQUEST_HEADERS:Authorization, RESPONSE_HEADERS:Set-Cookie), a secret
  // argument (ARGS:password, ARGS_GET:token, ARGS_POST:json.password).
  bool secretVariable(std::string_view variable) const;

  // Replaces the value of every secret name=value parameter in text.
  void params(std::string& text) const;
  // Whether a message's data and match text name a secret variable ("found
  // within VAR: ", "against variable `VAR'", "... at VAR.").
  bool secretMatch(std::string_view data, std::string_view match) const;
  // A message's data and match text: with secret (see secretMatch), the
  // data becomes the marker and so does the value the match quotes
  // ("(Value: `…' )"); then secret parameters in both.
  void matchedData(std::string& data, bool secret) const;
  void matchText(std::string& match, bool secret) const;

  // The event's own fields: its URI and each message's data and match.
  void fields(WAFAuditEvent& ev) const;
  // A decoded audit object, in the JSON log's layout or a flat one: in the
  // request and response objects (at the top level and in "transaction")
  // the secret headers (in a "headers" object or as "headers.Name" keys),
  // the parameters of the request target (uri, request_uri, path,
  // request_line) and the body; in the messages, data and match text.
  // Everything else stays as it is.
  void object(json::Value& obj) const;

 private:
  Redaction() = default;
  bool on_ = false;
  std::vector<std::string> headers_;
  std::vector<std::string> params_;
};

// Gives ev its raw object, redacted first.
void attachRaw(WAFAuditEvent& ev, json::Value obj, const Redaction& r);

// The event of a decoded object as the agent serves it, without GeoIP data:
// its fields and its raw object redacted.
WAFAuditEvent servedEvent(json::Value obj, const Redaction& r);

}  // namespace gatewarden::logs
