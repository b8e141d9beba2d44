#pragma once
// Whether blocking works, from the WAF's engine mode and the audit events of
// a window that blocking should have stopped but did not.
#include <cstdint>
#include <string>

namespace gatewarden::waf {

struct BlockingVerdict {
  bool ready = false;      // WAF enabled, CRS configured, mode not "Off"
  bool effective = true;   // not (mode "On" and some event not blocked)
  bool drift = false;      // mode "On" and some event not blocked
  std::string status;      // "Detection only", "Blocking effective", "Drift detected", "Blocking ready",
                           // or kModePendingStatus
};
// The status while the mode on disk has not been loaded by nginx yet: the
// mode named is not the one the edge runs, so no verdict on it holds.
inline constexpr const char* kModePendingStatus = "Mode change pending (nginx not reloaded)";
BlockingVerdict judgeBlocking(const std::string& mode, int64_t blockingNotEffective, bool wafEnabled,
                              bool crsConfigured, bool modePending = false);

}  // namespace gatewarden::waf
