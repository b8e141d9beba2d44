// The tail window's object extraction on arbitrary text: it never fails,
// the object spans parse back to the same objects, and reading the newest
// objects from the end finds exactly the last ones the forward walk finds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/collectors/logs/tail.hpp"
#include "internal/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logs = gatewarden::logs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<gatewarden::json::Value> all = logs::extractObjects(text);
  for (const auto& o : all) {
    if (!o.is_object()) __builtin_trap();
  }
  const std::vector<std::string_view> spans = logs::objectSpans(text);
  if (spans.size() != all.size()) __builtin_trap();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!(logs::parseSpan(spans[i]) == all[i])) __builtin_trap();
  }
  for (std::size_t n : {std::size_t{1}, std::size_t{3}}) {
    const std::vector<gatewarden::json::Value> tail = logs::newestObjects(text, n);
    const std::size_t want = all.size() < n ? all.size() : n;
    if (tail.size() != want) __builtin_trap();
    for (std::size_t i = 0; i < want; ++i) {
      if (!(tail[i] == all[all.size() - want + i])) __builtin_trap();
    }
  }
  return 0;
}
