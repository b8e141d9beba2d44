/*
 * Parses the access page's filter parameters and matches events against them. parseAccessFilter
 * hands the traffic parameters to parseTrafficQuery, then checks and lower-cases the user-agent
 * text. AccessRecordFilter reduces each line or JSON object to its one scratch event and asks
 * AccessFilter::matches, which tries the traffic conditions first and the agent substring last.
 */
#include "internal/collectors/logs/access_filter.hpp"

#include <algorithm>
#include <string_view>

#include "internal/collectors/logs/access_format.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::logs {

namespace {

// Whether hay contains needle (already lower-cased), ASCII letters in any case.
bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  // Only the hay byte is lowered, because parseAccessFilter already lower-cased the needle.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return util::ToLowerASCII(a) == b; });
  return it != hay.end();
}

}  // namespace

bool AccessFilter::matches(const TrafficEvent& e) const {
  if (!traffic.matches(e)) return false;
  return userAgent.empty() || containsFold(e.userAgent, userAgent);
}

AccessFilterResult parseAccessFilter(const AccessFilterParams& p) {
  AccessFilterResult r;
  // The traffic parameters are the traffic document's own: the same parser
  // gives the same errors.
  TrafficParams tp;
  tp.status = p.status;
  tp.path = p.path;
  tp.client = p.client;
  tp.from = p.from;
  tp.to = p.to;
  TrafficQueryResult q = parseTrafficQuery(tp);
  if (!q.badParam.empty()) {
    r.badParam = std::move(q.badParam);
    r.error = std::move(q.error);
    return r;
  }
  // The limit is inclusive: 512 bytes pass, and 513 report userAgent.
  if (p.userAgent.size() > kAccessAgentParamBytes) {
    r.badParam = "userAgent";
    r.error = "userAgent is longer than 512 bytes";
    return r;
  }
  r.filter.traffic = std::move(q.query.filter);
  r.filter.userAgent = util::ToLowerASCII(p.userAgent);
  return r;
}

bool AccessRecordFilter::line(const AccessLine& fields) {
  // scratch_ is overwritten on each call, so event() shows only the last record.
  trafficEventFromLine(fields, scratch_);
  return f_.matches(scratch_);
}

bool AccessRecordFilter::object(const json::Value& v) {
  if (!v.is_object()) return false;
  trafficEventFrom(v.as_object(), scratch_);
  return f_.matches(scratch_);
}

}  // namespace gatewarden::logs
