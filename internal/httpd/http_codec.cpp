/*
 * Reads HTTP/1 requests and writes answer heads. RequestParser's Beast callbacks fill a Request as
 * the request line, fields and body arrive, rejecting oversized fields and unsupported transfer
 * codings on the spot. refuseRequest then checks Host and decodes the target into path and query.
 * responseHead writes the status line and headers for a Response whose body length the caller
 * gives, with the Date text taken from httpNow.
 */
#include "internal/httpd/http_codec.hpp"
#include "internal/util/text.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <ctime>

namespace gatewarden::httpd {

namespace http = boost::beast::http;

namespace {

// A header value as it may go on the wire: CR, LF and other control bytes
// (tab excepted) become blanks.
void appendValue(std::string& out, std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Each control byte becomes a space, so a value cannot end its header line early: "a\r\nX: y"
    // is written as "a  X: y".
    out += (u < 0x20 && c != '\t') || u == 0x7f ? ' ' : c;
  }
}

// A header name must be a token; anything else is dropped from the answer.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    // Rejects blanks, control bytes, DEL, bytes above ASCII and every separator character.
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' ||
        c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' ||
        c == '=' || c == '{' || c == '}')
      return false;
  }
  return true;
}

// The only transfer coding the server decodes is chunked, alone: any other
// coding, or chunked combined with one ("gzip, chunked", "chunked,
// identity"), or a near miss ("xchunked") leaves the body's framing unknown.
bool onlyChunked(std::string_view value) {
  // " chunked , " counts one coding because empty items are skipped, so it is accepted; "gzip,
  // chunked" counts two and is refused. Only the last item's flag survives, but the count of one
  // makes that enough.
  int codings = 0;
  bool chunked = false;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = util::TrimSpace(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (item.empty()) continue;
    ++codings;
    chunked = util::EqualFoldASCII(item, "chunked");
  }
  return codings == 1 && chunked;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(kMaxBodyBytes);
}

void RequestParser::on_request_impl(verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(field f, string_view name, string_view value, error_code& ec) {
  // One field's name plus value beyond kMaxFieldBytes fails the request, even when the whole
  // header stays under its limit.
  if (name.size() + value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  if (f == field::transfer_encoding && !onlyChunked(std::string_view(value.data(), value.size()))) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  std::string key(name.data(), name.size());
  // Keys are stored lowercased, so lookups can ignore the letter case the client used.
  for (auto& c : key) c = util::ToLowerASCII(c);
  // Beast hands over the value with its surrounding blanks removed.
  req_.headers.emplace(std::move(key), std::string(value.data(), value.size()));
  if (f == field::host) hasHost_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Only a declared Content-Length gives a size to reserve; chunked bodies grow as their chunks
  // arrive.
  if (length) req_.body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

int refuseRequest(RequestParser& p, std::string* text) {
  // Beast encodes the version as 10 × major + minor, so this covers HTTP/1.1 and later. Such a
  // request without Host is refused, while HTTP/1.0 may omit it.
  if (p.version() >= 11 && !p.hasHost()) {
    *text = "400 Bad Request: missing required Host header";
    return 400;
  }
  // A return of 0 means accepted; otherwise the status comes back and text holds the answer body.
  if (!decodeTarget(p.request().target, p.request())) {
    *text = "400 Bad Request";
    return 400;
  }
  return 0;
}

bool decodeTarget(const std::string& target, Request& req) {
  req.query.clear();
  auto origin = boost::urls::parse_origin_form(target);
  boost::urls::url_view u;
  if (origin) {
    u = *origin;
  } else {
    auto abs = boost::urls::parse_absolute_uri(target);
    if (!abs) return false;
    u = *abs;
  }
  req.path = u.path();
  // The path and parameters come out decoded, and a key without "=" gets an empty value.
  for (auto p : u.params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  return true;
}

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string responseHead(const Response& w, unsigned version, bool keepAlive, std::size_t bodyLength,
                         std::string_view date) {
  std::string out;
  size_t guess = 64 + date.size();
  for (const auto& [k, v] : w.headers) guess += k.size() + v.size() + 4;
  out.reserve(guess + 64);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // A status outside 100..999 cannot be written as three digits and goes out as 500.
  int status = (w.status >= 100 && w.status <= 999) ? w.status : 500;
  out += std::to_string(status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : w.headers) {
    // Framing headers and Date come only from the server, so a handler's copies are dropped, as
    // are names that are not tokens.
    if (!validName(k) || util::EqualFoldASCII(k, "Content-Length") || util::EqualFoldASCII(k, "Transfer-Encoding") ||
        util::EqualFoldASCII(k, "Connection") || util::EqualFoldASCII(k, "Date"))
      continue;
    out += k;
    out += ": ";
    appendValue(out, v);
    out += "\r\n";
  }
  out += "Date: ";
  out += date;
  out += "\r\n";
  // 1xx, 204 and 304 answers carry no body, so they get no Content-Length.
  if (!statusHasNoBody(status)) {
    out += "Content-Length: ";
    out += std::to_string(bodyLength);
    out += "\r\n";
  }
  // Closing is always announced. Keep-alive is stated only for HTTP/1.0, because HTTP/1.1
  // connections persist by default.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string httpNow() {
  // Each network thread keeps the text of the current second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  // The date text is rebuilt only when the second changes, and each call returns a copy of the
  // thread's cached text.
  std::time_t t = std::time(nullptr);
  if (t != last) {
    text = util::HTTPDate(t);
    last = t;
  }
  return text;
}

}  // namespace gatewarden::httpd
