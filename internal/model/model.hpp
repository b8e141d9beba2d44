#pragma once
// Records shared by every collector and handler.
#include <cstdint>
#include <string>
#include <tuple>

#include "internal/json/record.hpp"

namespace gatewarden::model {

// A non-fatal problem of one collection step: source names the step
// ("nginx.status", "waf.config", "logs.waf", ...), message is the error text.
struct ErrorItem {
  std::string source;
  std::string message;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("source", &ErrorItem::source), json::field("message", &ErrorItem::message)};
  }
  friend bool operator==(const ErrorItem&, const ErrorItem&) = default;
};

// Responses by status class: c1xx..c5xx are written as "1xx".."5xx".
struct ResponseClasses {
  int64_t c1xx = 0;
  int64_t c2xx = 0;
  int64_t c3xx = 0;
  int64_t c4xx = 0;
  int64_t c5xx = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("1xx", &ResponseClasses::c1xx), json::field("2xx", &ResponseClasses::c2xx),
                      json::field("3xx", &ResponseClasses::c3xx), json::field("4xx", &ResponseClasses::c4xx),
                      json::field("5xx", &ResponseClasses::c5xx)};
  }
  friend bool operator==(const ResponseClasses&, const ResponseClasses&) = default;
};

}  // namespace gatewarden::model
