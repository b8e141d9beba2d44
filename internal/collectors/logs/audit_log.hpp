#pragma once
// Reading the audit log's tail window as filtered events, paged from the
// newest end: the reader under the audit pages, incident cards, summary and
// timeline (Collector::readWAFPage and readWAF).
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_filter.hpp"
#include "internal/collectors/logs/page.hpp"

namespace gatewarden::logs {

// One page of audit events, newest first, with its paging block (the audit
// note). An empty page has no list at all (written as null).
struct EventPage {
  std::optional<std::vector<WAFAuditEvent>> events;
  PageInfo page;
};

// The page of n events at offset o (both normalised) counted from the
// newest of events (oldest first).
EventPage selectNewestEventPage(std::vector<WAFAuditEvent> events, int64_t n, int64_t offset);

// The same page when only the newest events of a longer list are at hand:
// tail holds the last tail.size() of total events (oldest first), at least
// the last offset + n of them.
EventPage selectNewestEventPage(std::vector<WAFAuditEvent> tail, std::size_t total, int64_t n, int64_t offset);

}  // namespace gatewarden::logs
