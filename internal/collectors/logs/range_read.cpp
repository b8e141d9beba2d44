// The ranged read: the files of a range as one window, and its coverage.
#include "internal/collectors/logs/range_read.hpp"

#include <algorithm>

#include "internal/collectors/logs/traffic.hpp"

namespace gatewarden::logs {

namespace {

// The reason of a file error text of a ranged read.
const char* cutReason(const std::string& message) {
  if (message.find("truncated") != std::string::npos) return "truncated";
  if (message.find("more files") != std::string::npos) return "limit";
  return "unreadable";
}

}  // namespace

RangeRead::RangeRead(const LogRange& range, const config::LogAnalyticsConfig& cfg, const RecordTimeFn& timeOf,
                     FileStatus& file, const char* errSource)
    : range_(range), timeOf_(timeOf) {
  file = fileStatus(cfg);
  if (!cfg.Enabled) return;
  // A missing current file still leaves the rotated ones of the range.
  if (!file.exists && !cfg.Rotated) return;
  log_ = openRangedLog(cfg.Path, cfg.Rotated, TimeBounds{range.from, range.to}, timeOf_);
  for (const std::string& e : log_.errors) file.errors.push_back(model::ErrorItem{errSource, e});
  perFile_.assign(log_.files().size(), 0);
}

void RangeRead::count(double t) {
  if (!counting_ || !range_.contains(t)) return;
  ++events_;
  const std::size_t at = log_.currentFile();
  if (at < perFile_.size()) ++perFile_[at];
  if (!first_ || t < *first_) first_ = t;
  if (!last_ || t > *last_) last_ = t;
}

RangeCoverage RangeRead::coverage(const util::Context& ctx) const {
  RangeCoverage c;
  c.slackSeconds = kLateLineSlackSeconds;
  c.events = events_;
  double from = range_.from, to = range_.to;
  const std::vector<RangeFile>& files = log_.files();
  // The oldest file read starts after the range does: the log holds
  // nothing older (rotated away, or the range begins before the log).
  if (!files.empty() && files.front().firstTime && *files.front().firstTime > from) {
    from = std::min(*files.front().firstTime, to);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    c.files.push_back(CoverageFile{files[i].path, files[i].compressed, files[i].bytesRead,
                                   i < perFile_.size() ? perFile_[i] : 0});
  }
  for (const std::string& e : log_.errors) c.cuts.push_back(RangeCut{cutReason(e), e});
  for (const std::string& e : log_.readErrors()) c.cuts.push_back(RangeCut{cutReason(e), e});
  if (ctx.Done()) {
    // A cut walk covers the range up to the newest event it reached.
    if (last_) to = std::max(from, std::min(to, *last_));
    c.cuts.push_back(RangeCut{"deadline", "cut short: " + ctx.Err()});
  }
  c.from = trafficTime(from);
  c.to = trafficTime(to);
  return c;
}

}  // namespace gatewarden::logs
