#pragma once
// The server's own view of one HTTP exchange. Handlers see only these types,
// never the network library.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.hpp"

namespace gatewarden::httpd {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // raw request target, path plus query
  std::string path;    // decoded URL path
  // Query parameters in order of appearance, decoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Header names lower-cased.
  std::multimap<std::string, std::string> headers;
  std::string body;
  util::Context ctx = util::Context::Background();  // cancelled when the client goes away

  // First value of a query parameter, or empty.
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  // First value of a header (name in any case), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool started = false;  // set once a handler has committed a status
  // What the answer was built from, when freeing it takes time (a large
  // decoded document): the server drops it once the answer is queued for
  // sending, so the freeing overlaps the transfer instead of delaying it.
  std::shared_ptr<const void> dispose;

  void SetHeader(const std::string& name, const std::string& value);
  std::string GetHeader(const std::string& name) const;
};

}  // namespace gatewarden::httpd
