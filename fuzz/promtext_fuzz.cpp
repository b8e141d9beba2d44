// The Prometheus text reader on any text: every sample it keeps has a metric
// name and a finite value, is listed once under its name, and the result is
// a document the JSON writer can write.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/collectors/promtext/promtext.hpp"
#include "internal/json/encode.hpp"
#include "internal/json/parse.hpp"

namespace {

bool metricName(const std::string& n) {
  auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  if (n.empty() || !first(n[0])) return false;
  for (char c : n)
    if (!first(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace promtext = gatewarden::promtext;
  namespace json = gatewarden::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const promtext::ParseResult res = promtext::Parse(text, size % 2 == 1);
  size_t listed = 0;
  for (const auto& [name, samples] : res.ByName) {
    GW_FUZZ_REQUIRE(!samples.empty());
    for (const auto& s : samples) GW_FUZZ_REQUIRE(s.Name == name);
    listed += samples.size();
  }
  GW_FUZZ_REQUIRE(res.Samples.has_value() == (listed > 0));
  if (res.Samples) {
    GW_FUZZ_REQUIRE(res.Samples->size() == listed);
    for (const auto& s : *res.Samples) {
      GW_FUZZ_REQUIRE(metricName(s.Name));
      GW_FUZZ_REQUIRE(std::isfinite(s.Value));
    }
  }

  const std::optional<std::string> doc = json::Encode(res);
  GW_FUZZ_REQUIRE(doc.has_value());
  GW_FUZZ_REQUIRE(!json::Parse(*doc, json::NumberMode::Literal).err);

  // The label splitting on its own, as the reader calls it on a label text.
  (void)promtext::labels(text);
  return 0;
}
