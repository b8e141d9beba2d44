#pragma once
// The nginx configuration dump ("nginx -T") the WAF status reads: whether
// the ModSecurity module is loaded, and where the master keeps its pid file.
// A run makes nginx load every module and test the whole configuration,
// which takes a few hundred milliseconds on an edge with the Core Rule Set;
// so a collector may reuse the last good dump for a bounded time, as long as
// every configuration file the dump names, and the directory holding each,
// is unchanged on disk.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::waf {

struct NginxTResult {
  std::string output;  // combined, trimmed
  util::Error err;
  bool hasModSecurity = false;  // the run succeeded and mentions modsecurity
};
// Runs "nginx -T" from the search path, bounded by 2 s and by ctx.
NginxTResult nginxT(const util::Context& ctx);

// The last successful dump while it is younger than maxAge, the search path
// is the same and no file it names (nor the directory of one) has changed;
// otherwise a fresh run, kept for the next call when it succeeded. A maxAge
// of zero or less always runs nginx.
NginxTResult nginxTReused(const util::Context& ctx, std::chrono::nanoseconds maxAge);

// Drops the kept dump: the next call runs nginx again.
void forgetNginxT();

// The configuration files a dump names in its "# configuration file PATH:"
// lines, in order, without repeats; empty when there are more than
// kMaxDumpedFiles (such a dump is never reused).
inline constexpr size_t kMaxDumpedFiles = 10000;
std::vector<std::string> dumpedFiles(std::string_view dump);

}  // namespace gatewarden::waf
