#pragma once
// The time range a log document may be asked for, and what a ranged
// document says it covers. A range is given as `from`/`to` (RFC 3339 or
// Unix seconds), as `last` (a duration ending at the agent's clock) or, on
// the audit routes, as `since=switch` (from the last change of the engine
// mode). Without any of them a document reads its tail window as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/json/record.hpp"

namespace gatewarden::logs {

// The answer to since=switch when the agent knows of no change of mode.
inline constexpr const char* kNoModeSwitch =
    "no change of the engine mode is on record (the agent keeps its journal only with server.stateDir)";

// The longest `last` a request may ask for.
inline constexpr double kMaxRangeSeconds = 366.0 * 86400;

struct LogRange {
  double from = 0;  // epoch seconds, inclusive
  double to = 0;    // epoch seconds, inclusive
  bool sinceSwitch = false;
  double seconds() const { return to > from ? to - from : 0; }
  bool contains(double t) const { return t >= from && t <= to; }
};

// The raw query values, each already trimmed (empty = not given).
struct LogRangeParams {
  std::string from, to, last, since;
  bool given() const { return !from.empty() || !to.empty() || !last.empty() || !since.empty(); }
};

struct LogRangeResult {
  std::optional<LogRange> range;  // nullopt: no range asked (or an error)
  std::string badParam;           // empty: valid
  std::string error;
};

// Turns the parameters into a range: `last` ends at now; `from` alone ends
// at now; `to` alone starts at the epoch; `since=switch` starts at
// lastSwitch (nullopt: no change is on record, a 400 naming `since`).
// `last` and `since` exclude `from` and each other. A reversed range names
// `to`.
LogRangeResult parseLogRange(const LogRangeParams& p, double now, std::optional<double> lastSwitch = std::nullopt);

// A time parameter: RFC 3339 or Unix seconds (not negative); nullopt when
// it is neither.
std::optional<double> parseTimeParam(std::string_view t);

// A duration: a whole number and one unit of s, m, h, d (90s, 5m, 24h, 7d);
// nullopt when malformed, zero or longer than kMaxRangeSeconds.
std::optional<double> parseDurationParam(std::string_view t);

// ---- What a ranged document says ----

// The range asked for, as RFC 3339 UTC texts.
struct RangeEcho {
  std::string from, to;
  bool sinceSwitch = false;
  static constexpr auto jsonFields() {
    using R = RangeEcho;
    return std::tuple{json::field("from", &R::from), json::field("to", &R::to),
                      json::field("sinceSwitch", &R::sinceSwitch, json::OmitEmpty)};
  }
  friend bool operator==(const RangeEcho&, const RangeEcho&) = default;
};
RangeEcho echoRange(const LogRange& r);

// One file a ranged read took text from, in read order (oldest first).
struct CoverageFile {
  std::string path;
  bool compressed = false;
  int64_t bytesRead = 0;  // uncompressed bytes handed on
  int64_t records = 0;    // records met in them (in the range or in its slack)
  static constexpr auto jsonFields() {
    using F = CoverageFile;
    return std::tuple{json::field("path", &F::path), json::field("compressed", &F::compressed),
                      json::field("bytesRead", &F::bytesRead), json::field("records", &F::records)};
  }
  friend bool operator==(const CoverageFile&, const CoverageFile&) = default;
};

// Why a ranged document holds less than its range: "deadline" (the
// request's time ran out), "unreadable" (a file could not be read),
// "truncated" (a file was cut in place while it was read), "limit" (more
// files than are read at once).
struct RangeCut {
  std::string reason;
  std::string message;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("reason", &RangeCut::reason), json::field("message", &RangeCut::message)};
  }
  friend bool operator==(const RangeCut&, const RangeCut&) = default;
};

// What was read for a range: from/to the part of the range the files read
// hold (from is later than asked when the oldest file read starts later;
// to is where a cut walk stopped), the events of the range the document
// counted, the slack read before and after the range for late lines, the
// files and the cuts.
struct RangeCoverage {
  std::string from, to;
  int64_t events = 0;
  double slackSeconds = 0;
  std::vector<CoverageFile> files;
  std::vector<RangeCut> cuts;
  static constexpr auto jsonFields() {
    using C = RangeCoverage;
    return std::tuple{json::field("from", &C::from),         json::field("to", &C::to),
                      json::field("events", &C::events),     json::field("slackSeconds", &C::slackSeconds),
                      json::field("files", &C::files),       json::field("cuts", &C::cuts)};
  }
  friend bool operator==(const RangeCoverage&, const RangeCoverage&) = default;
};

}  // namespace gatewarden::logs
