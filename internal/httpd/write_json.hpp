#pragma once
// The one JSON writer of every route.
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "internal/json/encode.hpp"
#include "internal/httpd/request.hpp"

namespace gatewarden::httpd {

// The largest JSON answer one request may build: 64 MiB. The writer stops
// at this size (a small upstream document can make a much larger answer:
// deep nesting is indented two blanks per level), and the route answers 500
// with the error document {"error": "answer too large", "limitBytes": ...}.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// The 500 answer for a document over kMaxAnswerBytes.
void writeTooLarge(Response& w);

// Answers status with v encoded as JSON. The body is built whole first; an
// encoding failure (a non-finite number) leaves it empty; a body that would
// exceed kMaxAnswerBytes is not built (writeTooLarge).
template <class T>
void writeJSON(Response& w, int status, const T& v) {
  json::EncodeResult body = json::EncodeLimited(v, kMaxAnswerBytes);
  if (body.err == json::EncodeError::TooLarge) return writeTooLarge(w);
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.started = true;
  if (body.err == json::EncodeError::None) {
    if (w.body.empty()) w.body = std::move(body.text);  // no copy of a large document
    else w.body += body.text;
  }
}

// The error document {"error": msg} with optional extra keys.
void writeError(Response& w, int status, const std::string& msg,
                const std::map<std::string, std::string>& extra = {});

}  // namespace gatewarden::httpd
