// Record times for ranged reads: each probe reads the first line of its
// text (and, for a native transaction, the header line after its boundary)
// with the same code the readers use for the whole record.
#include "internal/collectors/logs/record_time.hpp"

#include "internal/collectors/logs/audit_event.hpp"
#include "internal/collectors/logs/audit_native.hpp"
#include "internal/collectors/logs/audit_native_sections.hpp"
#include "internal/collectors/logs/audit_time.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/collectors/logs/traffic.hpp"

namespace gatewarden::logs {

namespace {

// The first line of text without its line feed or a final carriage return.
std::string_view firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<double> objectLineTime(std::string_view text, std::optional<double> (*timeOf)(const json::Value&)) {
  const std::string_view line = firstLine(text);
  if (line.empty() || line.front() != '{') return std::nullopt;
  json::Value obj;
  if (!parseObject(line, obj)) return std::nullopt;
  return timeOf(obj);
}

std::optional<double> accessObjectTime(const json::Value& obj) {
  if (!obj.is_object()) return std::nullopt;
  TrafficEvent e;
  trafficEventFrom(obj.as_object(), e);
  if (!e.timed) return std::nullopt;
  return e.epoch;
}

}  // namespace

RecordTimeFn accessLineTime(std::shared_ptr<const AccessLineMatcher> matcher) {
  return [m = std::move(matcher)](std::string_view text) -> std::optional<double> {
    AccessLine fields;
    if (!m || !m->match(firstLine(text), fields)) return std::nullopt;
    TrafficEvent e;
    trafficEventFromLine(fields, e);
    if (!e.timed) return std::nullopt;
    return e.epoch;
  };
}

RecordTimeFn accessJSONTime() {
  return [](std::string_view text) { return objectLineTime(text, accessObjectTime); };
}

RecordTimeFn auditJSONTime() {
  return [](std::string_view text) { return objectLineTime(text, auditObjectTime); };
}

RecordTimeFn auditNativeTime() {
  return [](std::string_view text) -> std::optional<double> {
    const std::string_view boundary = firstLine(text);
    // "--abcd1234-A--" or "---abcd1234---A--": the section letter sits
    // before the closing dashes.
    if (!isNativeBoundary(boundary)) return std::nullopt;
    const std::size_t end = boundary.find_last_not_of('-');
    if (end == std::string_view::npos || boundary[end] != 'A') return std::nullopt;
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view header = firstLine(text.substr(nl + 1));
    if (header.size() < 2 || header.front() != '[') return std::nullopt;
    const std::size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseTimeParam(native::auditTimeStamp(header.substr(1, close - 1)));
  };
}

std::optional<double> auditObjectTime(const json::Value& obj) {
  const std::string ts = wafEventTimestamp(obj);
  if (ts.empty()) return std::nullopt;
  return parseTimeParam(ts);
}

}  // namespace gatewarden::logs
