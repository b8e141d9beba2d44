#pragma once
// The Prometheus text exposition (format 0.0.4) of one snapshot: built anew
// for every scrape, no registry and no counter state. No I/O.
#include <string>
#include <string_view>
#include <vector>

#include "internal/snapshot/record.hpp"

namespace gatewarden::metrics {

inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct RenderOptions {
  // Every family gets its # HELP and # TYPE lines right before its first
  // sample, and each configured collector's run is written at the end
  // (gatewarden_collector_duration_seconds, gatewarden_collector_success).
  // Off: only gatewarden_agent_up is described and no run is written, the
  // exposition scrapers have known from the start.
  bool extended = false;
};

// The whole exposition text of s (its records, alerts and overall status;
// with options.extended also its collector runs); every line ends with a
// line feed.
std::string Render(const std::string& version, const std::string& commit, const std::string& stream,
                   const snapshot::Snapshot& s, const RenderOptions& options = {});

// s double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xhh
// for other control bytes, DEL and each byte that is not valid UTF-8, \uhhhh
// or \Uhhhhhhhh for other non-printable characters; printable characters
// (non-ASCII letters too) as they are.
std::string quote(std::string_view s);

}  // namespace gatewarden::metrics
