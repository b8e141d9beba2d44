// The agent.yaml reader on any text: no crash, no sanitizer finding, and
// reading the same text twice changes nothing the first reading did not
// (every line sets a value outright, so applying a file is idempotent).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "internal/config/config.hpp"

namespace {

using gatewarden::config::Config;

// NaN is the one value a reading may give that never equals itself.
bool hasNaN(const Config& c) {
  const double reals[] = {c.Health.High5xxRatioWarning, c.Health.High5xxRatioCritical,
                          c.Health.CacheHitRatioWarning, c.Logs.AccessLogAnalytics.SlowRequestSeconds,
                          c.Logs.WAFAuditLogAnalytics.SlowRequestSeconds, c.Logs.NginxErrorLog.SlowRequestSeconds};
  for (double d : reals)
    if (std::isnan(d)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = gatewarden::config;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Config once = config::Default();
  const auto err = config::parse(once, text);
  Config twice = once;
  const auto err2 = config::parse(twice, text);
  GW_FUZZ_REQUIRE(err == err2);
  if (!hasNaN(once)) GW_FUZZ_REQUIRE(once == twice);

  // The value conversions on text that did not come through a line.
  (void)config::boolv(text);
  (void)config::intv(text);
  (void)config::floatv(text);
  const std::string cleaned = config::clean(text);
  GW_FUZZ_REQUIRE(cleaned.size() <= text.size());
  (void)config::base(cleaned);
  return 0;
}
