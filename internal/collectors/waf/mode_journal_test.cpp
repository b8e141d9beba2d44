// The engine mode's journal: one line per change, the previous mode filled
// in, bounded, readable after anything else wrote to it.
#include "internal/collectors/waf/mode_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/agent.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Renders each change as "source:previous->mode", so order, source and the filled-in previous mode
// can be checked in a single comparison.
std::vector<std::string> modes(const std::vector<ModeChange>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) out.push_back(c.source + ":" + c.previous + "->" + c.mode);
  return out;
}

TEST(ModeJournal, ChangesInOrderWithWhatCameBefore) {
  TempDir dir;
  // The state directory does not exist yet; the first write must create it.
  auto j = ModeJournal::InStateDir(dir.path() + "/state");
  ASSERT_TRUE(j);
  EXPECT_FALSE(ModeJournal::InStateDir(""));
  EXPECT_TRUE(j->Read().empty()) << "no file yet";

  // The first line has no earlier one, so its previous mode stays empty. The Append below leaves
  // previous empty and gets DetectionOnly filled in from this line.
  EXPECT_TRUE(j->Observe("DetectionOnly"));
  EXPECT_FALSE(j->Observe("DetectionOnly")) << "no change, no line";
  const TimePoint at(seconds(1800000000) + std::chrono::nanoseconds(123456789));
  EXPECT_FALSE(j->Append({at, "On", "", "agent"}));
  // Append wrote On, so observing On adds nothing.
  EXPECT_FALSE(j->Observe("On"));
  EXPECT_TRUE(j->Observe("DetectionOnly"));

  auto all = j->Read();
  EXPECT_EQ(modes(all), (std::vector<std::string>{"configuration:->DetectionOnly", "agent:DetectionOnly->On",
                                                  "configuration:On->DetectionOnly"}));
  EXPECT_EQ(all[1].at, at) << "times read back to the nanosecond";
  EXPECT_EQ(modes(j->Read(2)), (std::vector<std::string>{"agent:DetectionOnly->On", "configuration:On->DetectionOnly"}));
  EXPECT_NE(ReadFile(j->path()).find("{\"at\":\"2027-01-15T08:00:00.123456789Z\",\"mode\":\"On\",\"previous\":"
                                     "\"DetectionOnly\",\"source\":\"agent\"}\n"),
            std::string::npos);

  // Lines written by something else are passed over and counted.
  std::ofstream(j->path(), std::ios::app) << "garbage\n{\"mode\":\"On\"}\n\n{\"at\":\"2027-13-01T00:00:00Z\","
                                             "\"mode\":\"On\",\"source\":\"x\"}\n";
  int64_t skipped = 0;
  EXPECT_EQ(j->Read(0, &skipped).size(), 3u);
  EXPECT_EQ(skipped, 3);
  EXPECT_FALSE(j->Observe("DetectionOnly")) << "the last readable line decides";
}

TEST(ModeJournal, PastItsBoundTheOldestLinesGo) {
  TempDir dir;
  ModeJournal j(dir.path() + "/journal.jsonl", 2000);
  // With a 2000-byte bound, each rewrite keeps lines under 1000 bytes. Entries must stay
  // consecutive seconds and end with the hundredth append, i = 99.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(j.Append({TimePoint(seconds(1800000000 + i)), i % 2 ? "On" : "Off", "", "agent"}));
  EXPECT_LE(testsupport::ReadFile(j.path()).size(), 2000u);
  auto all = j.Read();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all.back().at, TimePoint(seconds(1800000099)));
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].at - all[i - 1].at, seconds(1)) << "the newest, in a row";
}

// The pending and "unknown" statuses must leave the journal empty. An empty state directory writes
// nothing. Off is recorded once with no error.
TEST(ModeJournal, OnlyTheModeNginxRunsIsRecorded) {
  TempDir dir;
  Status st;
  st.mode = "On";
  st.modePending = true;
  recordObservedMode(dir.path(), st);
  st.modePending = false;
  st.mode = "unknown";
  recordObservedMode(dir.path(), st);
  EXPECT_TRUE(ModeJournal::InStateDir(dir.path())->Read().empty()) << "pending or unknown: not what nginx runs";
  st.mode = "Off";
  recordObservedMode("", st);
  recordObservedMode(dir.path(), st);
  EXPECT_EQ(ModeJournal::InStateDir(dir.path())->Read().size(), 1u);
  EXPECT_TRUE(st.errors.empty());

  // A state directory that cannot hold the journal: the status says so.
  const std::string file = dir.Write("not-a-dir", "x");
  // The state directory is a regular file, so the journal path beneath it cannot be opened, and
  // the failure is added to the status under "waf.journal".
  st.mode = "On";
  recordObservedMode(file, st);
  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0].source, "waf.journal");
}

}  // namespace
}  // namespace gatewarden::waf
