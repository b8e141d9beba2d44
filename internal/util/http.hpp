#pragma once
// Bounded HTTP GET against the local nginx endpoints.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/value.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace gatewarden::util {

// Response headers in the order received; names as sent by the peer.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The body cap of Get: 33,554,432 bytes.
inline constexpr std::size_t kBodyCap = 32u << 20;

struct GetResult {
  int status = 0;    // 0 when no answer was had
  std::string body;  // at most the fetch's byte limit; the rest is cut off (not an error)
  Headers headers;
  Error err;  // transport failure, or "http status %d" outside 200..299
  bool truncated = false;  // the body was longer than the limit and was cut there
};

// GET url with an overall time limit covering the whole exchange. The body
// is read up to maxBytes (at most kBodyCap): the first byte beyond ends the
// transfer and its connection, with truncated set, so a fetch whose answer
// is small by nature (a status page) never reads or holds more than that
// however much the peer sends.
GetResult Get(const Context& ctx, const std::string& url, Duration timeout, std::size_t maxBytes = kBodyCap);

// Get, then decode the first JSON value of a 2xx body into dest with numbers
// kept as their literal text. err is Get's error, or the decoding error. The
// time limit covers the decoding too: it stops, with an error, when the
// context ends or the timeout counted from the start of the fetch passes.
GetResult GetJSON(const Context& ctx, const std::string& url, Duration timeout, json::Value& dest);

}  // namespace gatewarden::util
