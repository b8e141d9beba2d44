// The UI's URL-path to file mapping: whatever the path (and whatever static
// directory is configured), a mapped file lies inside the root, and the
// index page's placeholders are filled without breaking out of their
// attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/static_ui.hpp"

using namespace gatewarden::api;

namespace {

void mustHold(bool ok) {
  if (!ok) std::abort();
}

void checkInside(const std::string& root, const UIPathMapping& m) {
  if (m.status != 0) return;
  const std::string& f = m.file;
  std::string base = root == "/" ? "/" : root + "/";
  mustHold(f.compare(0, base.size(), base) == 0 && f.size() > base.size());
  mustHold(f.find('\0') == std::string::npos);
  std::string_view rest(f);
  rest.remove_prefix(base.size());
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    mustHold(!seg.empty() && seg != "." && seg != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Input: "<staticDir>\n<urlPath>"; without a line break, the built-in root.
  std::string dir, path;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    dir = std::string(in.substr(0, nl));
    path = std::string(in.substr(nl + 1));
  } else {
    path = std::string(in);
  }
  std::string root = uiStaticRoot(dir);
  const std::string prefix = "/gatewarden/ui/";
  checkInside(root, mapUIPath(root, prefix, path));
  checkInside(root, mapUIPath(root, prefix, prefix + path));

  std::string page = renderIndex("<base href=\"{{GATEWARDEN_UI_PATH}}\"><meta content=\"{{GATEWARDEN_BASE_PATH}}\">",
                                 path, dir);
  // The filled-in values never close their attribute early.
  size_t quotes = 0;
  for (char c : page) quotes += c == '"';
  mustHold(quotes == 4);
  return 0;
}
