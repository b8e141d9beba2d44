#pragma once
// The files of a time range: a log's current file and, when asked, its
// rotated predecessors (NAME.1, NAME.2.gz, NAME-YYYYMMDD[HH][.gz]), put in
// the order they were written, those that cannot hold the range left
// unread, each uncompressed one read from where the range may start to
// where it must have ended (both found by bisecting on record times), and
// gzip ones decompressed as a stream. What comes out is a LogWindow that
// every reader walks as it walks one file's tail.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/logs/tail.hpp"

namespace gatewarden::logs {

// How late a line may be written after the lines around it (nginx writes a
// line when its request ends): seeks start this much before the range.
inline constexpr double kLateLineSlackSeconds = 120;

// The text a record time is read from: a record's first line and what
// follows it.
inline constexpr std::size_t kProbeBytes = 65536;  // 64 KiB

// The time (epoch seconds) of the record that starts at the beginning of
// text, or nullopt when no timed record starts there. text starts at a line
// start and holds up to kProbeBytes (64 KiB) or the rest of the file: the
// first line and what follows it (a native audit transaction's time is on
// the line after its "--xxxxxxxx-A--" boundary line; the record then starts
// at the boundary line).
using RecordTimeFn = std::function<std::optional<double>(std::string_view text)>;

struct TimeBounds {
  double from = 0, to = 0;  // epoch seconds, inclusive
};

// One file of a ranged read, in read order (oldest first).
struct RangeFile {
  std::string path;
  bool compressed = false;
  int64_t bytesRead = 0;            // uncompressed bytes the current walk has handed on so far
  int64_t events = 0;               // left for the caller to count (see currentFile)
  std::optional<double> firstTime;  // its first record's time, when found
};

class RangedSource;

// The ranged read of one log: the files chosen, and a window over the part of
// each that may hold the range (handed on oldest first, one file after the
// other, a line feed added after a file whose text does not end with one).
// A walk hands on records written up to kLateLineSlackSeconds before and
// after the range: readers keep those whose time is in it.
struct RangedLog {
  std::optional<LogWindow> window;  // nullopt: nothing to read
  // Found while the files were chosen: one text per file that could not be
  // read ("open PATH: ...", the system's message), and a set of rotated
  // files cut to maxFiles.
  std::vector<std::string> errors;
  // Met by the walks, each once: a gzip stream that is corrupt or ends early
  // (what was decompressed before stands), a failed read (the file ends
  // there), a file truncated under the read (the text of noteShrunk; the
  // window's shrank() says so too). Read it after walking.
  std::vector<std::string> readErrors() const;
  // The files of the window; bytesRead grows as the window is walked.
  const std::vector<RangeFile>& files() const;
  std::vector<RangeFile>& files();
  // Index into files() of the file whose text the current chunk holds (a
  // record handed on by a walk belongs to it: no record spans two files).
  std::size_t currentFile() const;
  std::shared_ptr<RangedSource> impl;
};

// Chooses and opens the files of path's log for range: path itself and,
// with rotated, its rotated predecessors in path's directory (at most
// maxFiles in all, the newest by their names). Only regular files are read.
// timeOf is kept for the walks (they use it to trim gzip files to the
// range): what it refers to must outlive them. Never throws.
RangedLog openRangedLog(const std::string& path, bool rotated, const TimeBounds& range, const RecordTimeFn& timeOf,
                        std::size_t maxFiles = 256);

}  // namespace gatewarden::logs
