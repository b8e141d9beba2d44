/*
 * Cleans a path lexically: splits it on slashes, keeps names on a stack that ".." pops, and joins
 * them with single slashes.
 */
#include "internal/util/paths.hpp"

#include <vector>

namespace gatewarden::util {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // After another ".." or at the start, a relative path keeps "..", so "../a/../.." gives
      // "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path that cancels out, such as "a/..", is empty here.
  if (out.empty()) return ".";
  return out;
}

}  // namespace gatewarden::util
