#pragma once
// The time of a log record, read from its text the way each format writes
// it: what a ranged read bisects on, and what a ranged walk filters by.
#include <memory>
#include <optional>
#include <string_view>

#include "internal/collectors/logs/access_format.hpp"
#include "internal/collectors/logs/log_files.hpp"
#include "internal/json/value.hpp"

namespace gatewarden::logs {

// Access lines of a text format: the line's $time_local, $time_iso8601 or
// $msec as the format reads it.
RecordTimeFn accessLineTime(std::shared_ptr<const AccessLineMatcher> matcher);
// Access lines of the JSON format: the object on the first line.
RecordTimeFn accessJSONTime();
// The JSON audit log: the object on the first line.
RecordTimeFn auditJSONTime();
// The native audit log: a transaction's A boundary line, its time on the
// header line after it.
RecordTimeFn auditNativeTime();

// The time of an audit object (its event's "ts"), in epoch seconds.
std::optional<double> auditObjectTime(const json::Value& obj);

}  // namespace gatewarden::logs
