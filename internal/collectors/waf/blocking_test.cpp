// The dashboard's blocking verdict, for every engine mode.
#include "internal/collectors/waf/blocking.hpp"

#include <gtest/gtest.h>

namespace gatewarden::waf {
namespace {

TEST(JudgeBlocking, Table) {
  struct Case {
    const char* mode;
    int64_t notEffective;
    bool enabled, crs;
    const char* status;
    bool effective, drift, ready;
    bool pending = false;
  };
  const Case cases[] = {
      {"DetectionOnly", 0, true, true, "Detection only", true, false, true},
      {"DetectionOnly", 7, true, true, "Detection only", true, false, true},
      {"On", 0, true, true, "Blocking effective", true, false, true},
      {"On", 1, true, true, "Drift detected", false, true, true},
      {"On", 1, true, false, "Drift detected", false, true, false},  // no CRS: not ready
      {"On", 0, false, true, "Blocking effective", true, false, false},
      {"Off", 3, true, true, "Blocking ready", true, false, false},
      {"unknown", 3, true, true, "Blocking ready", true, false, true},
      {"on", 3, true, true, "Blocking ready", true, false, true},  // modes compare exactly
      {"", 0, false, false, "Blocking ready", true, false, false},
      // A mode not yet loaded by nginx is named as such whatever it is; what
      // the window shows still counts.
      {"On", 0, true, true, kModePendingStatus, true, false, true, true},
      {"On", 2, true, true, kModePendingStatus, false, true, true, true},
      {"DetectionOnly", 0, true, true, kModePendingStatus, true, false, true, true},
  };
  for (const Case& c : cases) {
    BlockingVerdict v = judgeBlocking(c.mode, c.notEffective, c.enabled, c.crs, c.pending);
    const std::string where =
        std::string(c.mode) + "/" + std::to_string(c.notEffective) + (c.pending ? "/pending" : "");
    EXPECT_EQ(v.status, c.status) << where;
    EXPECT_EQ(v.effective, c.effective) << where;
    EXPECT_EQ(v.drift, c.drift) << where;
    EXPECT_EQ(v.ready, c.ready) << where;
  }
}

}  // namespace
}  // namespace gatewarden::waf
