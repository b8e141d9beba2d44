// An access log format setting compiled from arbitrary text (the first
// line), then every further line matched against it: compiling gives a
// matcher or an error, never both or neither; matching never fails and a
// matched line's object always writes. The whole text is also read as the
// output of nginx -T for the format of one access log, under the same rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/collectors/logs/access_format.hpp"
#include "internal/json/encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logs = gatewarden::logs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view setting = text.substr(0, nl);
  for (const logs::AccessFormat& g : {logs::compileAccessFormat(setting),
                                      logs::formatFromNginxConfig(text, "/var/log/nginx/access.log")}) {
    if (g.err && (g.matcher || g.json)) __builtin_trap();
    if (!g.err && !g.json && !g.matcher) __builtin_trap();
  }
  logs::AccessFormat f = logs::compileAccessFormat(setting);
  if (!f.matcher || nl == std::string_view::npos) return 0;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    const std::size_t e = text.find('\n');
    const std::string_view line = text.substr(0, e);
    logs::AccessLine l;
    if (f.matcher->match(line, l)) {
      gatewarden::json::Value v = f.matcher->toObject(l);
      if (!v.is_object() || !gatewarden::json::Encode(v)) __builtin_trap();
    }
    if (e == std::string_view::npos) break;
    text.remove_prefix(e + 1);
  }
  return 0;
}
