#pragma once
// The read under every ranged document: the log's files chosen for the
// range (the current file, and its rotated ones when the log's `rotated`
// setting is on), opened as one window that the readers walk as they walk
// a tail window, and the coverage the document then reports: the files,
// the bytes and records read from each, the events of the range met, and
// why anything is missing.
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/collectors/logs/log_files.hpp"
#include "internal/collectors/logs/log_range.hpp"
#include "internal/collectors/logs/tail.hpp"
#include "internal/config/config.hpp"
#include "internal/util/context.hpp"

namespace gatewarden::logs {

class RangeRead {
 public:
  // The file's status goes to file (as for a tail window); the window is
  // left empty when the log is off or its file missing, and each file that
  // could not be read is an error item of errSource and a cut.
  RangeRead(const LogRange& range, const config::LogAnalyticsConfig& cfg, const RecordTimeFn& timeOf,
            FileStatus& file, const char* errSource);

  const LogRange& range() const { return range_; }
  std::optional<LogWindow>& window() { return log_.window; }
  bool contains(double t) const { return range_.contains(t); }

  // An event met by the walk that counts (the first): when its time t is
  // in the range, its file's record count and the range's event count grow.
  void count(double t);
  // Later walks (a deep page's second) count nothing.
  void stopCounting() { counting_ = false; }

  // What the document covers: its files, events and cuts (the request's
  // context ended: "deadline"; unreadable or truncated files).
  RangeCoverage coverage(const util::Context& ctx) const;

 private:
  LogRange range_;
  RecordTimeFn timeOf_;  // the walks of log_ use it
  RangedLog log_;
  std::vector<int64_t> perFile_;
  int64_t events_ = 0;
  std::optional<double> first_, last_;
  bool counting_ = true;
};

}  // namespace gatewarden::logs
