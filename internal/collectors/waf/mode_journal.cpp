/*
 * Keeps a bounded journal of engine-mode changes as JSON lines. A process-wide mutex serializes
 * Append and Observe. Both read the file's tail, parse every line and hand off to appendLocked,
 * which fills in the previous mode and either appends one synced line or rewrites the file with
 * its newest lines when the bound would be passed. Reading keeps at most twice the bound from the
 * end of the file. Lines that are too long or unparsable are skipped, so anything else writing to
 * the file cannot stop the journal from being read.
 */
#include "internal/collectors/waf/mode_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/json/encode_compact.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/writer.hpp"
#include "internal/util/files.hpp"

namespace gatewarden::waf {

namespace {

// One writer at a time across the agent: a switch and the requests that
// observe the mode append to the same file.
std::mutex journalMu;

// The longest line read back; the agent's own are about 150 bytes.
constexpr size_t kMaxLine = 4096;

using TimePoint = std::chrono::system_clock::time_point;

// Parses exactly n decimal digits starting at `at`. It returns false when the text is too short or
// a character is not a digit, so "2027" works but "20x7" fails.
bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The UTC form the writer produces: YYYY-MM-DDTHH:MM:SS[.fraction]Z.
std::optional<TimePoint> parseUTC(std::string_view s) {
  // The fixed part takes 19 characters and at least a final 'Z', hence the size check of 20 before
  // any index up to 19 is used.
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  // The fraction needs at least one digit. Digits past the ninth are read but ignored, and shorter
  // fractions are scaled up: ".5" becomes 500000000 ns.
  if (s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  // Exactly one 'Z' must end the text; an offset or trailing characters reject the line.
  if (i + 1 != s.size() || s[i] != 'Z') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // year_month_day rejects impossible dates such as month 13 or February 30; a seconds value of 60
  // is accepted.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return TimePoint(std::chrono::sys_days(ymd)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                         std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos));
}

// The "at", "mode" and "source" fields must be strings, and mode must not be empty. "previous" is
// optional and becomes "" when it is absent or not a string.
std::optional<ModeChange> parseLine(std::string_view line) {
  auto parsed = json::Parse(line, json::NumberMode::Float64);
  if (parsed.err || !parsed.value.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    const json::Value* v = parsed.value.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string *at = text("at"), *mode = text("mode"), *prev = text("previous"), *source = text("source");
  if (!at || !mode || !source || mode->empty()) return std::nullopt;
  auto t = parseUTC(*at);
  if (!t) return std::nullopt;
  return ModeChange{*t, *mode, prev ? *prev : std::string(), *source};
}

std::string lineOf(const ModeChange& c) {
  json::Object o;
  o.set("at", json::Value(json::FormatTime(c.at)));
  o.set("mode", json::Value(c.mode));
  o.set("previous", json::Value(c.previous));
  o.set("source", json::Value(c.source));
  return json::EncodeCompact(json::Value(std::move(o))) + "\n";
}

// The file's text, its last `limit` bytes at most (a cut first line is
// dropped); "" when it is missing.
std::string readTail(const std::string& path, int64_t limit, util::Error* err) {
  // A missing file gives "" with no error. Any other open failure, or a path that is not a regular
  // file, is reported through err when err is given.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && err) *err = "open " + path + ": " + std::strerror(errno);
    return {};
  }
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the last `limit` bytes are read. For example, a 5000-byte file with a limit of 4000 is
    // read from offset 1000, and the text up to the first newline is dropped because it may be the
    // end of a cut line.
    const int64_t from = st.st_size > limit ? st.st_size - limit : 0;
    out.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from > 0) {
      auto nl = out.find('\n');
      out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    }
  } else if (err) {
    *err = "read " + path + ": not a regular file";
  }
  ::close(fd);
  return out;
}

// Empty lines are passed over without counting. Lines longer than kMaxLine are counted as skipped
// without being parsed, and so are lines parseLine rejects.
std::vector<ModeChange> parseAll(std::string_view text, int64_t* skipped) {
  std::vector<ModeChange> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    auto c = line.size() <= kMaxLine ? parseLine(line) : std::nullopt;
    if (c) {
      out.push_back(std::move(*c));
    } else if (skipped) {
      ++*skipped;
    }
  }
  return out;
}

// Reads up to twice the bound, so a file that outgrew maxBytes through other writers is still
// parsed and trimmed. previous is filled from the last readable line only when the caller left it
// empty.
util::Error appendLocked(const std::string& path, int64_t maxBytes, ModeChange change) {
  util::Error readErr;
  std::string text = readTail(path, maxBytes * 2, &readErr);
  if (readErr) return readErr;
  std::vector<ModeChange> all = parseAll(text, nullptr);
  if (!all.empty() && change.previous.empty()) change.previous = all.back().mode;
  const std::string line = lineOf(change);
  if (static_cast<int64_t>(text.size() + line.size()) > maxBytes) {
    // Past the bound: the newest lines that fill half of it, then this one,
    // replace the file whole.
    std::string kept;
    // Kept lines are re-encoded from their parsed form, so unreadable lines do not survive a
    // rewrite. For example, with maxBytes 2000 and about 100-byte lines, roughly nine old lines
    // plus the new one fit under 1000.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      std::string l = lineOf(*it);
      if (static_cast<int64_t>(kept.size() + l.size() + line.size()) > maxBytes / 2) break;
      kept.insert(0, l);
    }
    return util::WriteFileAtomic(path, kept + line, {.perm = 0640, .tempPrefix = ".gatewarden-journal-"});
  }
  // The normal path creates the state directory if needed, appends one line and syncs it before
  // returning. A short write or failed sync is returned as an error.
  if (auto err = util::MkdirAll(util::ParentDir(path), 0750)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  util::Error err;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
    err = "write " + path + ": " + std::strerror(errno);
  ::close(fd);
  return err;
}

}  // namespace

std::optional<ModeJournal> ModeJournal::InStateDir(const std::string& stateDir) {
  // An empty state directory means no journal, rather than a file relative to the working
  // directory.
  if (stateDir.empty()) return std::nullopt;
  return ModeJournal(stateDir + "/" + kModeJournalFile);
}

util::Error ModeJournal::Append(ModeChange change) const {
  std::lock_guard lock(journalMu);
  return appendLocked(path_, maxBytes_, std::move(change));
}

// Reading and appending both happen under one hold of the mutex, so two observers cannot both see
// the old mode and each write a line. A read error is returned through err and nothing is written.
bool ModeJournal::Observe(const std::string& mode, util::Error* err) const {
  std::lock_guard lock(journalMu);
  util::Error readErr;
  std::vector<ModeChange> all = parseAll(readTail(path_, maxBytes_ * 2, &readErr), nullptr);
  if (readErr) {
    if (err) *err = readErr;
    return false;
  }
  if (!all.empty() && all.back().mode == mode) return false;
  util::Error e = appendLocked(path_, maxBytes_, ModeChange{std::chrono::system_clock::now(), mode, "", "configuration"});
  if (err) *err = e;
  return !e;
}

void recordObservedMode(const std::string& stateDir, Status& st) {
  auto journal = ModeJournal::InStateDir(stateDir);
  if (!journal || st.ModePending()) return;
  // Only the three engine modes are recorded; "unknown" and a pending change are skipped, so the
  // journal holds only modes nginx runs.
  if (st.mode != "On" && st.mode != "DetectionOnly" && st.mode != "Off") return;
  util::Error err;
  journal->Observe(st.mode, &err);
  if (err) st.errors.push_back(model::ErrorItem{"waf.journal", *err});
}

std::vector<ModeChange> ModeJournal::Read(size_t limit, int64_t* skipped) const {
  std::vector<ModeChange> all = parseAll(readTail(path_, maxBytes_ * 2, nullptr), skipped);
  // A limit of 0 returns everything; otherwise the oldest entries are dropped and the newest
  // `limit` are kept in order.
  if (limit > 0 && all.size() > limit) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(limit));
  return all;
}

}  // namespace gatewarden::waf
