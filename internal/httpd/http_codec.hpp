#pragma once
// The HTTP/1.1 wire format as the server speaks it: a request parser that
// fills the server's own Request (with limits on the head, each field and
// the body) and the writer of an answer's head. Kept apart from the
// connection handling so that both can be exercised without a socket.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpd/request.hpp"

namespace gatewarden::httpd {

// Limits on what one request may send.
inline constexpr std::size_t kMaxHeaderBytes = (1 << 20) + 4096;  // the whole head
inline constexpr std::size_t kMaxFieldBytes = 64 << 10;           // one header line
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// Parses one request. Errors come out of Beast's read functions (or put):
// http::error::header_limit for a head or a single field over its limit,
// http::error::body_limit for a body over kMaxBodyBytes, the parser's own
// errors for malformed input.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // What was read, once is_done(). The body is moved out.
  Request& request() { return req_; }
  unsigned version() const { return version_; }
  bool hasHost() const { return hasHost_; }

 private:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request req_;
  unsigned version_ = 11;
  bool hasHost_ = false;
};

// Why a fully read request is refused before any route sees it: 0 when it
// may be served, else the status, with the plain text in *text.
int refuseRequest(RequestParser& p, std::string* text);

// Splits the request target into the decoded path and query parameters;
// false when it is neither origin-form nor absolute-form.
bool decodeTarget(const std::string& target, Request& req);

// The status line and header block of an answer, ending in the blank line.
// Header values are written with CR, LF and other control bytes replaced by
// blanks, so no value can start a header of its own; Content-Length is the
// server's (bodyLength), never the handler's.
std::string responseHead(const Response& w, unsigned version, bool keepAlive, std::size_t bodyLength,
                         std::string_view date);

// True for statuses whose answers never carry a body (1xx, 204, 304).
bool statusHasNoBody(int status);

// The current time as an HTTP date, computed at most once a second.
std::string httpNow();

}  // namespace gatewarden::httpd
