/*
 * Builds the error documents that routes answer with, all written through writeJSON; writeTooLarge
 * reports kMaxAnswerBytes as limitBytes.
 */
#include "internal/httpd/write_json.hpp"

#include <cstdint>

#include "internal/json/any.hpp"

namespace gatewarden::httpd {

void writeError(Response& w, int status, const std::string& msg, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> doc = extra;
  // Set after copying extra, so msg replaces any "error" key that extra carries.
  doc["error"] = msg;
  writeJSON(w, status, doc);
}

void writeTooLarge(Response& w) {
  std::map<std::string, json::Any> doc{{"error", "answer too large"},
                                       {"limitBytes", static_cast<int64_t>(kMaxAnswerBytes)}};
  writeJSON(w, 500, doc);
}

}  // namespace gatewarden::httpd
