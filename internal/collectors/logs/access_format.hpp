#pragma once
// The access log in nginx's own text formats: a log_format string (or the
// name "combined") compiled once into a matcher that reads one line into the
// object the JSON access reader would have decoded from the same request.
//
// Matching is linear in the line and never backtracks: the literal text
// between two variables is found from where the first variable starts, and
// the variable ends there (nginx writes '"' and '\' as \x22 and \x5C, so a
// quoted value never holds its closing quote). The search reads each byte of
// the line at most once for any literal, however long or self-similar (a
// log_format with a 20,000-byte literal on a line of megabytes costs the same
// as a short one). Two variables with nothing between them are told apart
// only when the first has a fixed shape (digits, a number, an address, a
// host name); any other such pair is a compile error.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::logs {

// The nginx format named "combined".
inline constexpr std::string_view kCombinedLogFormat =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
    "\"$http_user_agent\"";

// The event fields an access line can fill, one per nginx variable (or, for
// $request, the three parts it is split into).
enum class AccessField : uint8_t {
  Ignored,
  RemoteAddr,
  RealIPRemoteAddr,
  TimeLocal,
  TimeISO8601,
  Msec,
  Request,
  Method,
  RequestURI,
  URI,
  Protocol,
  Scheme,
  Status,
  BodyBytesSent,
  BytesSent,
  RequestLength,
  RequestTime,
  Referer,
  UserAgent,
  Host,
  ServerName,
  RequestID,
  UpstreamAddr,
  UpstreamStatus,
  UpstreamResponseTime,
  UpstreamCacheStatus,
  Count_,
};
inline constexpr std::size_t kAccessFieldCount = static_cast<std::size_t>(AccessField::Count_);

// The text of each field in one matched line, as written (escapes and "-"
// still in place); empty views for fields the format does not carry.
struct AccessLine {
  std::array<std::string_view, kAccessFieldCount> raw{};
  std::string_view& operator[](AccessField f) { return raw[static_cast<std::size_t>(f)]; }
  std::string_view operator[](AccessField f) const { return raw[static_cast<std::size_t>(f)]; }
};

// A byte of an nginx variable name (letters, digits, underscore).
inline bool isNginxNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class AccessLineMatcher {
 public:
  // How a variable's text ends when another variable follows it directly.
  enum class Shape : uint8_t { Free, Digits, Decimal, HostName };

  struct Variable {
    std::string name;
    AccessField field = AccessField::Ignored;
    Shape shape = Shape::Free;
    bool list = false;       // upstream lists: "a, b" and "a : b" stay one value
    std::string literal;     // the text after the variable (may be empty)
    // The literal's failure table: for each prefix, the length of its
    // longest proper prefix that is also its suffix (the search resumes
    // there after a mismatch instead of reading bytes again).
    std::vector<uint32_t> border;
  };

  // True when line (one line, without its line feed; a final carriage
  // return is ignored) is written in this format; out then holds the
  // views of the fields. Never throws; any byte may occur. With ctx, a long
  // line is given up (false) once ctx has ended: the search looks at it
  // every kMatchCheckBytes of the line.
  bool match(std::string_view line, AccessLine& out, const util::Context* ctx = nullptr) const;

  // The fields of a matched line as the JSON access reader's object: "-"
  // leaves a field out, \xHH escapes are decoded, $request is split into
  // method, request_uri and protocol, $time_local becomes an ISO 8601 time
  // like $time_iso8601's, numbers become numbers.
  json::Value toObject(const AccessLine& line) const;

  // match then toObject.
  bool decode(std::string_view line, json::Value& out, const util::Context* ctx = nullptr) const;

  // How much of a line the search reads between two looks at the context.
  static constexpr std::size_t kMatchCheckBytes = 1u << 20;

  const std::string& prefix() const { return prefix_; }
  const std::vector<Variable>& variables() const { return vars_; }

 private:
  friend struct AccessFormatCompiler;
  std::string prefix_;          // literal text before the first variable
  std::vector<Variable> vars_;  // in order
};

// A compiled access format setting: json (the JSON reader), or a matcher.
struct AccessFormat {
  bool json = true;
  std::shared_ptr<const AccessLineMatcher> matcher;  // set when !json
  util::Error err;                                   // the setting is unusable
};

// Compiles the logs.accessLogAnalytics.format setting: "json", "combined",
// or a log_format string, bare or quoted the way nginx.conf quotes it (one
// or more '...' or "..." pieces, joined). Errors: an empty format, an
// unbalanced quote, a format with no variable the agent reads, two variables
// that cannot be told apart; "auto" (resolved by the log reader) is an
// error here too.
AccessFormat compileAccessFormat(std::string_view setting);

// A log_format's text (quotes already removed and its pieces joined) and
// its escape= parameter ("" or "default"; others are refused).
AccessFormat compileLogFormat(std::string_view format, std::string_view escape);

// The setting "auto" (any case): the format is that of the access_log
// directive naming the log's path in the output of nginx -T.
bool isAutoFormat(std::string_view setting);

// The format nginx's configuration text (nginx -T) gives the access log at
// path: its access_log directive's format name (combined when it names
// none) and that log_format's definition. A log_format with escape=json
// that writes one object per line is read as json. Errors name what is
// missing.
AccessFormat formatFromNginxConfig(std::string_view config, std::string_view path);

// formatFromNginxConfig on the output of nginx -T (from the search path,
// run under the agent's child-process cap; the run is bounded by
// kAutoFormatRunLimit from its start, the wait for a slot by ctx alone),
// kept for kAutoFormatTTL per path, as the configuration of one log path
// rarely changes and a page of the log must not cost a child process. A
// failed run is an error of the format; one cut short because ctx ended is
// not kept.
inline constexpr std::chrono::seconds kAutoFormatTTL{60};
inline constexpr std::chrono::seconds kAutoFormatRunLimit{2};
AccessFormat autoAccessFormat(const util::Context& ctx, const std::string& path);

// compileAccessFormat with the last answer kept: the agent compiles its one
// setting once, however many requests read the log.
AccessFormat cachedAccessFormat(const std::string& setting);

// A field's text as written by nginx with its \xHH escapes decoded.
std::string unescapeAccessText(std::string_view raw);

// "10/Oct/2000:13:55:36 -0700" -> "2000-10-10T13:55:36-07:00"; empty when
// the text is not an nginx local time.
std::string isoFromTimeLocal(std::string_view t);

}  // namespace gatewarden::logs
