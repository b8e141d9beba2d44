/*
 * Combines the engine mode, the count of events blocking failed to stop and the WAF/CRS settings
 * into one verdict.
 */
#include "internal/collectors/waf/blocking.hpp"

namespace gatewarden::waf {

BlockingVerdict judgeBlocking(const std::string& mode, int64_t blockingNotEffective, bool wafEnabled,
                              bool crsConfigured, bool modePending) {
  BlockingVerdict v;
  // Only mode "On" can drift: "DetectionOnly" with 5 unblocked events still counts as effective.
  v.drift = mode == "On" && blockingNotEffective > 0;
  v.effective = !v.drift;
  v.ready = wafEnabled && crsConfigured && mode != "Off";
  if (mode == "DetectionOnly") v.status = "Detection only";
  else if (mode == "On") v.status = v.drift ? "Drift detected" : "Blocking effective";
  else v.status = "Blocking ready";
  // This replaces whatever status was chosen above; ready, effective and drift keep their computed
  // values.
  if (modePending) v.status = kModePendingStatus;
  return v;
}

}  // namespace gatewarden::waf
