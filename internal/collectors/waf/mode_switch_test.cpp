// The engine mode switch's pure parts: which requested names it accepts and
// the overlay it writes.
#include "internal/collectors/waf/mode_switch.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace gatewarden::waf {
namespace {

TEST(CanonicalMode, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"on", "On"},
      {"ON", "On"},
      {"detect", "DetectionOnly"},
      {"DetectionOnly", "DetectionOnly"},
      {"detection-only", "DetectionOnly"},
      {"DETECTIONONLY", "DetectionOnly"},
      {"off", ""},
      {"", ""},
      {" on", ""},
      {"detection only", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalMode(in), want) << '"' << in << '"';
}

TEST(OverlayContent, SetsTheEngineOnItsLastLine) {
  const std::string text = overlayContent("DetectionOnly");
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "SecRuleEngine DetectionOnly\n");
  // Every other line is a comment or blank, so the collector reads the mode named here.
  EXPECT_EQ(parseEngine(text), "DetectionOnly");
  EXPECT_EQ(parseEngine(overlayContent("On")), "On");
}

TEST(OverlayPath, LiesInTheDirectoryTheCollectorReads) {
  EXPECT_EQ(kOverlayPath.rfind(std::string(kOverlayDir) + "/", 0), 0u);
  EXPECT_TRUE(kOverlayPath.ends_with(".before.conf"));
}

}  // namespace
}  // namespace gatewarden::waf
