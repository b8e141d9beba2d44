#pragma once
// The bounded tail window of a log file: file status, one positioned read of
// the last bytes, and the JSON objects found in that text.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/json/record.hpp"
#include "internal/json/value.hpp"
#include "internal/model/model.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::logs {

// Window floors: a configured MaxReadBytes below these (zero and negative
// included) reads this much.
inline constexpr int64_t kAccessWindowFloor = 1048576;  // 1 MiB
inline constexpr int64_t kAuditWindowFloor = 4194304;   // 4 MiB

// Error sources of the two logs.
inline constexpr const char* kAccessErrorSource = "logs.nginx";
inline constexpr const char* kAuditErrorSource = "logs.waf";

// The longest line read as one object (longer lines end line mode).
inline constexpr std::size_t kMaxLineBytes = 16777216;  // 16 MiB

// What every log document says about its file. Taken before the file is
// read, so sizeBytes is the size at that moment.
struct FileStatus {
  std::string path;
  bool exists = false;
  int64_t sizeBytes = 0;
  bool enabled = false;
  std::string tier;
  std::vector<model::ErrorItem> errors;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("path", &FileStatus::path), json::field("exists", &FileStatus::exists),
                      json::field("sizeBytes", &FileStatus::sizeBytes), json::field("enabled", &FileStatus::enabled),
                      json::field("tier", &FileStatus::tier),
                      json::field("errors", &FileStatus::errors, json::OmitEmpty)};
  }
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The status of one log's file with an empty error list; never fails.
FileStatus fileStatus(const config::LogAnalyticsConfig& cfg);

// When the request's context ended while a read log's window was processed
// (its deadline passed or its client left), says so in file.errors: the
// document then holds what was done by that time, without some events or
// their GeoIP data.
void noteCut(const util::Context& ctx, FileStatus& file, const char* errSource);

// The window size for a configured MaxReadBytes: the larger of it and floor.
int64_t windowBytes(int64_t maxReadBytes, int64_t floor);

// The raw text of the window: the last maxBytes bytes of the file (and
// whatever was appended while reading), with the first, partial line dropped
// when the window starts after the file's beginning. Only regular files are
// read: anything else (a FIFO, a device, a directory put in the file's
// place) is an error, never a blocking or endless read. err holds the
// operating system's message, which names the path.
struct TailText {
  std::string text;
  util::Error err;
};
TailText readTail(const std::string& path, int64_t maxBytes);

// The JSON objects of the window, oldest first, or the error of the read.
struct TailObjects {
  std::vector<json::Value> objects;
  util::Error err;
  // Native audit transactions only: the damaged or cut ones met in the
  // text read (a transaction cut only by where a backward read stopped
  // short of the window's start is not one of them).
  std::size_t skippedTransactions = 0;
};
TailObjects readJSONObjectsTail(const std::string& path, int64_t maxBytes);

// The last n objects of the window (oldest first): the same objects as
// newestObjects on the window's text, found by reading the file backwards
// from its end in growing chunks until n objects are found or the window's
// start is reached, so the newest page of a large window costs only its own
// lines.
TailObjects readNewestObjects(const std::string& path, int64_t maxBytes, std::size_t n);

// The newest n transactions of a native audit log's window as their JSON
// audit objects (oldest first): the same as newestNativeTransactions on the
// window's text, read backwards from the file's end in growing chunks until
// n complete transactions are found or the window's start is reached.
TailObjects readNewestNativeTransactions(const std::string& path, int64_t maxBytes, std::size_t n);

// The JSON objects of a text in order of appearance (line mode; brace mode
// only when line mode found none). Never fails: what does not parse is
// skipped. Numbers are decoded as doubles.
std::vector<json::Value> extractObjects(std::string_view text);

// The text of each object extractObjects would return, in order: each is
// parsed to be sure of it, but no object is kept, so counting and paging a
// window holds only its text. parseSpan turns one span into its object
// again (an empty object should the span not parse).
std::vector<std::string_view> objectSpans(std::string_view text);
json::Value parseSpan(std::string_view span);

// The last n objects that extractObjects would return (oldest first), found
// by parsing lines from the end of the text until n are found.
std::vector<json::Value> newestObjects(std::string_view text, std::size_t n);

// The same objects handed to fn one at a time, in order, so a caller that
// turns each into something smaller never holds them all. Returns how many
// were handed on.
std::size_t forEachObject(std::string_view text, const std::function<void(json::Value&&)>& fn);

// Logs of text lines (nginx's own access log formats). A decoder turns one
// line (without its line feed or a final carriage return; never blank) into
// its object, or says it does not match. Blank lines are neither events nor
// unmatched.
using LineDecoder = std::function<bool(std::string_view line, json::Value& out)>;

// The lines of a text that match (their spans, in order) and how many did
// not.
struct LineSpans {
  std::vector<std::string_view> spans;
  std::size_t unmatched = 0;
};
LineSpans lineSpans(std::string_view text, const std::function<bool(std::string_view)>& matches);

// The objects of the last n matching lines (oldest first) and the number of
// lines that did not match among those looked at (from the newest back to
// the oldest of the n, or the whole text when fewer match).
struct DecodedLines {
  std::vector<json::Value> objects;
  std::size_t unmatched = 0;
  util::Error err;
};
DecodedLines newestLines(std::string_view text, std::size_t n, const LineDecoder& decode);

// newestLines on a file's window, read backwards from its end in growing
// chunks as readNewestObjects does.
DecodedLines readNewestLines(const std::string& path, int64_t maxBytes, std::size_t n, const LineDecoder& decode);

// The guarded read that page readers run first: the file's status, then,
// when the log is enabled and its file exists, the objects of its window
// (at least floor bytes). A failed read adds one error item (errSource, the
// system's message) to file.errors and leaves objects empty (nullopt).
struct GuardedRead {
  FileStatus file;
  std::optional<std::vector<json::Value>> objects;  // nullopt: the log was not read
  std::size_t skippedTransactions = 0;              // as in TailObjects
};
GuardedRead guardedRead(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource);

// The guarded read keeping only the newest n objects of the window (oldest
// first), read with readNewestObjects.
GuardedRead guardedReadNewest(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                              std::size_t n);

// The guarded read of the newest n lines of a text log (readNewestLines).
struct GuardedLines {
  FileStatus file;
  std::optional<DecodedLines> lines;  // nullopt: the log was not read
};
GuardedLines guardedReadNewestLines(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                                    std::size_t n, const LineDecoder& decode);

// The guarded read of a native audit log keeping only its newest n
// transactions, read with readNewestNativeTransactions.
GuardedRead guardedReadNewestNative(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource,
                                    std::size_t n);

// The guarded read stopping before extraction: the window's text instead of
// its objects (for readers that walk the objects with forEachObject).
struct GuardedText {
  FileStatus file;
  std::optional<std::string> text;  // nullopt: the log was not read
};
GuardedText guardedReadText(const config::LogAnalyticsConfig& cfg, int64_t floor, const char* errSource);

}  // namespace gatewarden::logs
