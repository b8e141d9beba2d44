#include "internal/util/http.hpp"


#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/json/parse.hpp"
#include "internal/util/curl_api.hpp"
#include "internal/util/files.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::util {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kUserAgent = "quorix-gatewarden-agent/0.9";
// Loopback never goes through a proxy, whatever the environment says.
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
// The longest single wait inside a transfer, so cancellation is seen promptly.
constexpr int kSliceMs = 50;

// The loaded library; Get checks that it loaded before any handle is made.
const CurlAPI& cu() { return *curlAPI(); }

// One easy handle inside one multi handle per thread: the multi handle owns
// the pool of idle connections, so consecutive fetches on a thread reuse
// them; the multi loop lets a cancelled context stop a transfer at once.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handles() {
    easy = cu().easy_init();
    multi = cu().multi_init();
  }
  ~Handles() {
    if (easy) cu().easy_cleanup(easy);
    if (multi) cu().multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

Handles& threadHandles() {
  thread_local Handles h;
  return h;
}

// The URL's scheme in lower case, or "" when it has none.
std::string schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return ToLowerASCII(url.substr(0, colon));
}

std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string v = env ? env : "";
  if (v == "*") return v;  // everything bypasses the proxy already
  return v.empty() ? std::string(kLoopback) : v + "," + kLoopback;
}

struct Transfer {
  std::size_t limit = kBodyCap;  // the most of the body kept
  std::string body;
  // The body length the response announced (Content-Length, at most
  // limit; 0 when not given): the body is reserved once at that size
  // instead of growing step by step (a large document would otherwise be
  // copied and its memory touched about twice over).
  std::size_t announced = 0;
  bool capped = false;
  bool sawStatus = false;
  Headers headers;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->body.empty() && t->announced > t->body.capacity()) t->body.reserve(t->announced);
  size_t room = t->limit - t->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer (a short count ends it at once,
    // without reading the rest); the cut is silent.
    t->body.append(p, room);
    t->capped = true;
    return 0;
  }
  t->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string line(p, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): only the last
    // one's headers are returned.
    t->headers.clear();
    t->announced = 0;
    t->sawStatus = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return len;
  std::string value = line.substr(colon + 1);
  size_t b = value.find_first_not_of(" \t");
  size_t e = value.find_last_not_of(" \t");
  value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  if (EqualFoldASCII(std::string_view(line).substr(0, colon), "content-length")) {
    std::size_t announced = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
    if (ec == std::errc() && end == value.data() + value.size()) t->announced = std::min(announced, t->limit);
  }
  t->headers.emplace_back(line.substr(0, colon), std::move(value));
  return len;
}

std::string cause(CURLcode rc, const char* errbuf, long osErrno, bool sawStatus, bool deadlineFromCtx) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (deadlineFromCtx) return "context deadline exceeded";
      return sawStatus ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after " + std::to_string(kMaxRedirects) + " redirects";
    case CURLE_COULDNT_CONNECT:
      if (osErrno != 0) return "connect: " + ErrnoText(static_cast<int>(osErrno));
      break;
    default:
      break;
  }
  if (errbuf != nullptr && *errbuf != '\0') return errbuf;
  return cu().easy_strerror(rc);
}

}  // namespace

GetResult Get(const Context& ctx, const std::string& url, Duration timeout, std::size_t maxBytes) {
  GetResult res;
  const std::string prefix = "Get \"" + url + "\": ";

  std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    res.err = prefix + "unsupported protocol scheme \"" + scheme + "\"";
    return res;
  }
  if (ctx.Done()) {
    res.err = prefix + ctx.Err();
    return res;
  }

  // The time limit: the caller's duration (none when zero or less), cut to
  // whatever the context has left.
  long long limitMs = 0;
  bool ctxLimits = false;
  if (timeout > Duration::zero()) limitMs = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  if (auto rem = ctx.Remaining()) {
    long long ctxMs = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(*rem).count());
    if (limitMs == 0 || ctxMs < limitMs) {
      limitMs = ctxMs;
      ctxLimits = true;
    }
  }

  std::string loadErr;
  if (curlAPI(&loadErr) == nullptr) {
    res.err = prefix + loadErr;
    return res;
  }
  Handles& h = threadHandles();
  if (h.easy == nullptr || h.multi == nullptr) {
    res.err = prefix + "cannot create an HTTP client";
    return res;
  }
  CURL* e = h.easy;
  cu().easy_reset(e);

  Transfer t;
  t.limit = std::min(maxBytes, kBodyCap);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string noProxy = noProxyList();
  cu().easy_setopt(e, CURLOPT_URL, url.c_str());
  cu().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  cu().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  cu().easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  cu().easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  cu().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  cu().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  cu().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs));
  cu().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  cu().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  cu().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  cu().easy_setopt(e, CURLOPT_HEADERDATA, &t);

  if (cu().multi_add_handle(h.multi, e) != CURLM_OK) {
    res.err = prefix + "cannot start the request";
    return res;
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = cu().multi_perform(h.multi, &running);
    int queued = 0;
    while (CURLMsg* m = cu().multi_info_read(h.multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        rc = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", cu().multi_strerror(mc));
      break;
    }
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    int waitMs = kSliceMs;
    if (auto rem = ctx.Remaining()) {
      waitMs = static_cast<int>(
          std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(*rem).count()));
    }
    cu().multi_poll(h.multi, nullptr, 0, waitMs, nullptr);
  }

  long status = 0;
  long osErrno = 0;
  cu().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  cu().easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  // Removing the handle ends an unfinished transfer and closes its connection;
  // a finished one goes back to the pool.
  cu().multi_remove_handle(h.multi, e);

  if (cancelled) {
    res.err = prefix + ctx.Err();
    return res;
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    bool ctxDeadline = ctxLimits && rc == CURLE_OPERATION_TIMEDOUT;
    res.err = prefix + cause(rc, errbuf, osErrno, t.sawStatus, ctxDeadline);
    return res;
  }

  res.status = static_cast<int>(status);
  res.body = std::move(t.body);
  res.headers = std::move(t.headers);
  res.truncated = t.capped;
  if (res.status < 200 || res.status > 299) res.err = "http status " + std::to_string(res.status);
  return res;
}

GetResult GetJSON(const Context& ctx, const std::string& url, Duration timeout, json::Value& dest) {
  const Clock::time_point start = Clock::now();
  GetResult res = Get(ctx, url, timeout);
  if (res.err) return res;
  // The fetch's time limit bounds the decoding as well (a small body can
  // take long to decode): the context's end, or the timeout from the start.
  json::ParseOptions opt;
  opt.stop = [&]() -> std::string {
    if (ctx.Done()) return "decoding the body: " + ctx.Err();
    if (timeout > Duration::zero() && Clock::now() - start >= timeout)
      return "decoding the body: context deadline exceeded (Client.Timeout exceeded)";
    return {};
  };
  json::ParseResult parsed = json::Parse(res.body, json::NumberMode::Literal, opt);
  if (parsed.err) {
    res.err = parsed.err;
    if (res.truncated) *res.err += " (body cut at " + std::to_string(kBodyCap) + " bytes)";
    return res;
  }
  dest = std::move(parsed.value);
  return res;
}

}  // namespace gatewarden::util
