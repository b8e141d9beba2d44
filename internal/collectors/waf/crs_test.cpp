// The Core Rule Set's release: where it is searched for (the rule files,
// the change log, the setup example, the include file) and which spellings
// of the release text count; the lexical path helpers the search uses.
#include <gtest/gtest.h>

#include <string>

#include "internal/collectors/waf/collector.hpp"
#include "tests/support/agent.hpp"

namespace gatewarden::waf {
namespace {

using testsupport::TempDir;

// The cases show that ".." is resolved lexically, that ".." at the root stays at "/", that a
// trailing slash and "." segments are dropped, and that empty cleans to ".".
TEST(Paths, CleanAndJoinAreLexical) {
  EXPECT_EQ(joinPath("/usr/share/owasp-crs/rules", "../CHANGES.md"), "/usr/share/owasp-crs/CHANGES.md");
  EXPECT_EQ(joinPath("/usr/share/owasp-crs/rules/", "../crs-setup.conf.example"),
            "/usr/share/owasp-crs/crs-setup.conf.example");
  EXPECT_EQ(joinPath("rules", "../../x"), "../x");
  EXPECT_EQ(joinPath("/", "../x"), "/x");
  EXPECT_EQ(cleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(cleanPath(""), ".");
}

// A CRS tree under dir/crs: rules, change log, setup example.
struct CRSTree {
  // The paths given to detectVersion follow collectCRS's order: rules directory, setup example,
  // include file.
  TempDir d;
  std::string rules() const { return d.path() + "/crs/rules"; }
  std::string example() const { return d.path() + "/crs/crs-setup.conf.example"; }
  std::string include() const { return d.path() + "/rules.conf"; }
  std::string detect() const { return detectVersion({rules(), example(), include()}); }
};

TEST(DetectVersion, StrictPatternInAnyCandidateBeatsLoosePatternInAnEarlierOne) {
  CRSTree t;
  t.d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf", "# see coreruleset 9.9.9\n");
  t.d.Write("crs/rules/REQUEST-920-PROTOCOL-ENFORCEMENT.conf",
            "SecRule ARGS \"@rx x\" \"id:920100,ver:'OWASP_CRS/4.7.0'\"\n");
  t.d.Write("crs/CHANGES.md", "## coreruleset 4.8.0\n");
  EXPECT_EQ(t.detect(), "4.7.0");
}

// The rule files and the include file carry no release, so only the loose pass matches, in
// CHANGES.md one level above the rules directory; " v" is skipped by the pattern's non-digit run.
TEST(DetectVersion, LoosePatternFromTheChangeLog) {
  CRSTree t;
  t.d.Write("crs/rules/REQUEST-901-INITIALIZATION.conf", "SecAction \"id:901001,nolog\"\n");
  t.d.Write("crs/rules/zz.conf", "# no release here\n");
  t.d.Write("rules.conf", "Include crs/rules/*.conf\n");
  t.d.Write("crs/CHANGES.md", "# Changes\n\n## coreruleset v4.3.0 (2024)\n");
  EXPECT_EQ(t.detect(), "4.3.0");
}

// AAA-LOCAL sorts first in the glob, but 942 is in the named list and is read first. Adding 913,
// which precedes 942 in that list, changes the answer again.
TEST(DetectVersion, NamedRuleFilesComeBeforeTheRestOfTheDirectory) {
  CRSTree t;
  t.d.Write("crs/rules/AAA-LOCAL.conf", "ver:'OWASP_CRS/1.0.0'\n");
  t.d.Write("crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf", "ver:'OWASP_CRS/4.1.0'\n");
  EXPECT_EQ(t.detect(), "4.1.0");
  t.d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf", "ver:'OWASP_CRS/4.0.0'\n");
  EXPECT_EQ(t.detect(), "4.0.0");
}

// Separators may be '_', '-', a space or nothing, and case does not matter. Two-part releases are
// not accepted, the first match in a file wins, and a loose word with no number gives "unknown".
TEST(DetectVersion, SpellingsOfTheReleaseText) {
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"ver:'owasp_crs/3.3.5'", "3.3.5"},  {"ver:'OWASP-CRS/3.3.5'", "3.3.5"},
      {"OWASP CRS 3.3.5", "3.3.5"},        {"OWASPCRS/3.3.5", "3.3.5"},
      {"ver:'OWASP_CRS/3.3'", "unknown"},  {"OWASP_CRS 3.3.5 later OWASP_CRS/4.0.0", "3.3.5"},
      {"CoreRuleSet-3.2.1", "3.2.1"},      {"coreruleset", "unknown"},
  };
  for (const auto& c : cases) {
    CRSTree t;
    t.d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf", std::string("# ") + c.text + "\n");
    EXPECT_EQ(t.detect(), c.version) << c.text;
  }
}

// With nothing in the tree the result is "unknown". The include file, the third path, then
// supplies 3.1.0. The setup example, reached earlier through the directory's expansion, then takes
// over with 3.2.0.
TEST(DetectVersion, SetupExampleAndIncludeAreCandidatesOnlyAfterTheDirectory) {
  CRSTree t;
  t.d.Write("crs/rules/x.conf", "# nothing\n");
  EXPECT_EQ(t.detect(), "unknown");
  t.d.Write("rules.conf", "# OWASP_CRS/3.1.0\n");
  EXPECT_EQ(t.detect(), "3.1.0");
  t.d.Write("crs/crs-setup.conf.example", "# OWASP_CRS/3.2.0\n");
  EXPECT_EQ(t.detect(), "3.2.0");
  // A plain file given as the first path is read itself.
  EXPECT_EQ(detectVersion({"", t.include(), t.rules()}), "3.1.0");
}

// 524288 bytes is 512 KiB. With 10 bytes to spare, the 17-byte " OWASP_CRS/4.7.0\n" crosses the
// limit and no match is found; with 30 to spare it fits and matches.
TEST(DetectVersion, OnlyTheFirst512KiBOfACandidateAreSearched) {
  CRSTree t;
  t.d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf",
            std::string(524288 - 10, '#') + " OWASP_CRS/4.7.0\n");
  EXPECT_EQ(t.detect(), "unknown");
  t.d.Write("crs/rules/REQUEST-913-SCANNER-DETECTION.conf",
            std::string(524288 - 30, '#') + " OWASP_CRS/4.7.0\n");
  EXPECT_EQ(t.detect(), "4.7.0");
}

}  // namespace
}  // namespace gatewarden::waf
