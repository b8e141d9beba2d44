#include "internal/httpd/request.hpp"
#include "internal/util/text.hpp"

#include <algorithm>
#include <cctype>

namespace gatewarden::httpd {

std::string Request::Query(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  // An absent and an empty parameter both give an empty string; HasQuery tells them apart.
  return {};
}

bool Request::HasQuery(const std::string& name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string Request::Header(const std::string& name) const {
  // The name is lower-cased to match the keys, which are stored lower-cased.
  auto it = headers.find(util::ToLowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(const std::string& name) const { return headers.count(util::ToLowerASCII(name)) > 0; }

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    // A name already present, in any case, keeps its position and original spelling and only gets
    // the new value; only a new name is appended.
    if (util::EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::GetHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (util::EqualFoldASCII(k, name)) return v;
  return {};
}

}  // namespace gatewarden::httpd
