#pragma once
// The filter of the access page: the traffic document's conditions (status,
// path prefix, client, time range; the same parameters, parsed and matched
// by the same code) and a user-agent one, a case-insensitive substring.
#include <cstddef>
#include <string>

#include "internal/collectors/logs/traffic.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

struct AccessLine;

// The longest user-agent text a filter takes.
inline constexpr std::size_t kAccessAgentParamBytes = 512;

struct AccessFilter {
  TrafficFilter traffic;
  std::string userAgent;  // lower-cased; empty = any
  bool any() const { return traffic.any() || !userAgent.empty(); }
  bool matches(const TrafficEvent& e) const;
};

// The raw query values, each already trimmed (empty = not given).
struct AccessFilterParams {
  std::string status, path, client, from, to, userAgent;
  bool given() const {
    return !status.empty() || !path.empty() || !client.empty() || !from.empty() || !to.empty() || !userAgent.empty();
  }
};

struct AccessFilterResult {
  AccessFilter filter;
  std::string badParam;  // empty: valid
  std::string error;
};
AccessFilterResult parseAccessFilter(const AccessFilterParams& p);

// A filter applied to the records of a window: each record is reduced to
// its traffic event (one reused scratch event) and matched.
class AccessRecordFilter {
 public:
  explicit AccessRecordFilter(const AccessFilter& f) : f_(f) {}
  // A line of a text format, already matched by the format.
  bool line(const AccessLine& fields);
  // A decoded JSON record; what is not an object never matches.
  bool object(const json::Value& v);
  // The event the last line or object was reduced to.
  const TrafficEvent& event() const { return scratch_; }

 private:
  const AccessFilter& f_;
  TrafficEvent scratch_;
};

}  // namespace gatewarden::logs
