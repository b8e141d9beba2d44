#pragma once
// The one JSON writer of every route.
#include <map>
#include <string>
#include <utility>

#include "internal/json/encode.hpp"
#include "internal/server/request.hpp"

namespace gatewarden::server {

// Answers status with v encoded as JSON. The body is built whole first; an
// encoding failure (a non-finite number) leaves it empty.
template <class T>
void writeJSON(Response& w, int status, const T& v) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.started = true;
  if (auto body = json::Encode(v)) {
    if (w.body.empty()) w.body = std::move(*body);  // no copy of a large document
    else w.body += *body;
  }
}

// The error document {"error": msg} with optional extra keys.
void writeError(Response& w, int status, const std::string& msg,
                const std::map<std::string, std::string>& extra = {});

}  // namespace gatewarden::server
