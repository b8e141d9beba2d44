#pragma once
// Bounded HTTP GET against the local nginx endpoints.
#include <string>
#include <utility>
#include <vector>

#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::util {

// Response headers in the order received; names as sent by the peer.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct GetResult {
  int status = 0;    // 0 when no answer was had
  std::string body;  // at most 32 MiB; the rest is cut off silently
  Headers headers;
  Error err;  // transport failure, or "http status %d" outside 200..299
};

// GET url with an overall time limit covering the whole exchange.
GetResult Get(const Context& ctx, const std::string& url, Duration timeout);

// Get, then decode the first JSON value of a 2xx body into dest with numbers
// kept as their literal text. err is Get's error, or the decoding error.
GetResult GetJSON(const Context& ctx, const std::string& url, Duration timeout, json::Value& dest);

}  // namespace gatewarden::util
