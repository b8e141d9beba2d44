/*
 * Builds the error document from a copy of extra and writes it with writeJSON; an "error" key in
 * extra is replaced by msg.
 */
#include "internal/server/write_json.hpp"

namespace gatewarden::server {

void writeError(Response& w, int status, const std::string& msg, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> doc = extra;
  doc["error"] = msg;
  writeJSON(w, status, doc);
}

}  // namespace gatewarden::server
