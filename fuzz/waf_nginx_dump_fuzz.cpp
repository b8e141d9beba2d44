// The configuration dump reader on any text: it never fails, every context
// it finds sits inside an earlier one (http first), every rules directive
// lies in a file the dump holds, and nothing grows past its bounds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/collectors/waf/nginx_conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace waf = gatewarden::waf;
  const std::string_view dump(reinterpret_cast<const char*>(data), size);
  const waf::NginxConfView v = waf::parseNginxDump(dump);
  std::set<std::string> files;
  for (const auto& f : waf::splitDump(dump)) files.insert(f.path);
  GW_FUZZ_REQUIRE(v.contexts.size() <= waf::kMaxContexts);
  GW_FUZZ_REQUIRE(v.contexts.empty() || v.hasHttp);
  for (size_t i = 0; i < v.contexts.size(); ++i) {
    const auto& c = v.contexts[i];
    GW_FUZZ_REQUIRE((i == 0) == (c.parent == -1));
    GW_FUZZ_REQUIRE(c.parent < static_cast<int>(i));
    GW_FUZZ_REQUIRE(c.path.rfind("http", 0) == 0);
    GW_FUZZ_REQUIRE(files.count(c.file) == 1);
    for (const auto& r : c.rules) GW_FUZZ_REQUIRE(files.count(r.file) == 1 && r.line >= 1);
  }
  for (const auto& f : v.modsecFiles) GW_FUZZ_REQUIRE(files.count(f) == 1);
  return 0;
}
