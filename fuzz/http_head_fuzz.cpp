// The request head as the server reads it: parsing with the server's limits,
// the refusals made before routing, target decoding and cleaning, the
// answers the router makes without any handler (redirects, 404, 405) and
// the head written for them. Nothing here may crash, and no answer head may
// carry a line break inside a header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "internal/config/config.hpp"
#include "internal/httpd/http_codec.hpp"
#include "internal/api/router.hpp"

using namespace gatewarden;

namespace {

const api::App& app() {
  static const api::App a = [] {
    config::Config cfg = config::Default();
    cfg.UI.StaticDir = "/nonexistent/ui";  // never reads real files
    return api::New(cfg, {"0.0.0", "fuzz", "fuzz"});
  }();
  return a;
}

const api::Router& router() {
  static const api::HandlerResult built = api::Handler(app());
  return built.router;
}

void checkHead(const std::string& head) {
  // Exactly one blank line, at the end; every other line ends in CR LF.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  for (size_t i = 1; i + 4 < head.size(); ++i) {
    if (head[i] == '\n' && head[i - 1] != '\r') std::abort();
    if (head[i] == '\r' && head[i + 1] != '\n') std::abort();
    if (head[i] == '\r' && head[i + 2] == '\r') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  httpd::RequestParser p;
  p.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!p.is_done() && used < bytes.size()) {
    size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!ec && !p.is_done() && used == bytes.size()) p.put_eof(ec);
  if (ec || !p.is_done()) return 0;

  std::string text;
  httpd::Response w;
  if (int status = httpd::refuseRequest(p, &text)) {
    w.status = status;
    w.body = text;
  } else {
    httpd::Request& req = p.request();
    if (!router().Quick(req)) return 0;  // a handler would run: not this target's business
    router().Serve(req, w);
  }
  checkHead(httpd::responseHead(w, p.version(), p.keep_alive(), w.body.size(), httpd::httpNow()));
  return 0;
}
