#pragma once
// The history of the engine mode: one JSON line per change, in a file of
// the agent's state directory. A change is written and synced before the
// request that made or saw it is answered: each switch the agent makes
// ("agent"), and each change of the mode nginx runs that a request finds
// ("configuration": an edit and a reload by hand, another tool). The file
// is bounded: past its size, the oldest lines are dropped (the file is
// replaced whole, atomically). Lines the agent cannot read are passed over.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/collectors/waf/status.hpp"
#include "internal/json/record.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::waf {

inline constexpr const char* kModeHistorySchema = "quorix.gatewarden.waf.mode.history.v1";
inline constexpr const char* kModeJournalFile = "waf-mode-journal.jsonl";

struct ModeChange {
  std::chrono::system_clock::time_point at{};
  std::string mode;
  std::string previous;  // "" for the first line the journal holds
  std::string source;    // "agent" or "configuration"
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("at", &ModeChange::at),
        json::field("mode", &ModeChange::mode),
        json::field("previous", &ModeChange::previous),
        json::field("source", &ModeChange::source),
    };
  }
};

// The history document.
struct ModeHistory {
  std::string schema = kModeHistorySchema;
  std::string journal;  // the file, "" without a state directory
  std::vector<ModeChange> entries;  // oldest first
  int64_t skippedLines = 0;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("schema", &ModeHistory::schema),
        json::field("journal", &ModeHistory::journal),
        json::field("entries", &ModeHistory::entries),
        json::field("skippedLines", &ModeHistory::skippedLines, json::OmitEmpty),
    };
  }
};

class ModeJournal {
 public:
  // path: the journal file; maxBytes: its bound (half of it is kept when
  // it is passed).
  explicit ModeJournal(std::string path, int64_t maxBytes = kDefaultMaxBytes)
      : path_(std::move(path)), maxBytes_(maxBytes) {}
  static constexpr int64_t kDefaultMaxBytes = 1 << 20;

  // The journal of a state directory ("" when there is none).
  static std::optional<ModeJournal> InStateDir(const std::string& stateDir);

  // Appends a change (previous is filled from the last line) and syncs it.
  util::Error Append(ModeChange change) const;
  // Appends a "configuration" change when mode differs from the last line's
  // mode (or the journal is empty). Returns whether a line was written.
  bool Observe(const std::string& mode, util::Error* err = nullptr) const;

  // The changes in the file, oldest first; the newest `limit` of them when
  // limit > 0. Unreadable lines are counted in *skipped.
  std::vector<ModeChange> Read(size_t limit = 0, int64_t* skipped = nullptr) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int64_t maxBytes_;
};

// Notes the mode a status reports in the journal of stateDir, when it is
// the mode nginx runs (known, and no change pending); a failed write is
// added to the status's errors ("waf.journal"). Nothing without stateDir.
void recordObservedMode(const std::string& stateDir, Status& st);

}  // namespace gatewarden::waf
