/*
 * Serves the console's static files and the HTTP handling around them. serveUI maps the request
 * path under the UI prefix to a file below the static root with mapUIPath, and falls back to the
 * index page for missing files and directories. It sets framing, referrer and content-security
 * headers, then hands the file to serveFile or renders the index page with renderIndex. Both paths
 * end in serveContent, which answers conditional requests with 304 and Range requests with 206 or
 * 416. Otherwise it answers 200, with a type from the extension or sniffed from the first 512
 * bytes.
 */
#include "internal/api/static_ui.hpp"
#include "internal/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/api/redirect.hpp"
#include "internal/httpd/write_json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/text.hpp"

namespace gatewarden::api {

namespace {

// A run of bytes as offset and count; every range parseRange keeps has a length of at least 1.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// Parses a Range header against a file of size bytes into ranges sorted by
// start, overlapping and adjacent ones merged. Unsatisfiable: malformed, or
// no range overlaps the file (416). Whole: more than kMaxRangeParts ranges,
// none at all, or an empty file; the Range header is then ignored (RFC 9110 section 14.2
// lets a server ignore it).
RangeAnswer parseRange(const std::string& header, int64_t size, std::vector<ByteRange>& out) {
  const std::string prefix = "bytes=";
  // Only the bytes unit is known; any other unit is answered 416 rather than ignored.
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeAnswer::Unsatisfiable;
  if (size == 0) return RangeAnswer::Whole;  // no part of nothing can be named
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto digits = [](std::string_view s) {
    // At most 18 digits, so number cannot overflow int64_t; a longer number counts as malformed.
    return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto number = [](std::string_view s) {
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  // Set when a well-formed range lies wholly past the end; if no range survives, it chooses 416
  // over the whole file.
  bool noOverlap = false;
  size_t parts = 0;
  std::string_view rest = std::string_view(header).substr(prefix.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) continue;
    if (++parts > kMaxRangeParts) return RangeAnswer::Whole;
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::Unsatisfiable;
    std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    ByteRange r;
    // The suffix form "-N" names the last N bytes. With size 100, "-10" gives start 90, length 10,
    // and "-500" is clamped to start 0, length 100; "-0" names nothing.
    if (a.empty()) {
      if (!digits(b)) return RangeAnswer::Unsatisfiable;
      int64_t n = number(b);
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      if (!digits(a)) return RangeAnswer::Unsatisfiable;
      const int64_t first = number(a);
      // A start at or past the end overlaps nothing and is skipped, not an error, so
      // "bytes=200-,0-9" on 100 bytes still yields 0-9.
      if (first >= size) {
        noOverlap = true;
        continue;
      }
      r.start = first;
      if (b.empty()) {
        r.length = size - first;
      } else {
        if (!digits(b)) return RangeAnswer::Unsatisfiable;
        int64_t last = number(b);
        if (first > last) return RangeAnswer::Unsatisfiable;
        // An end past the file is clamped to its last byte: "90-500" on 100 bytes gives start 90,
        // length 10.
        if (last >= size) last = size - 1;
        r.length = last - first + 1;
      }
    }
    out.push_back(r);
  }
  if (out.empty()) return noOverlap ? RangeAnswer::Unsatisfiable : RangeAnswer::Whole;
  // Merge: in order of start, a range that overlaps or touches the previous
  // one extends it.
  std::sort(out.begin(), out.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : out) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& m = merged.back();
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      merged.push_back(r);
    }
  }
  out = std::move(merged);
  return RangeAnswer::Partial;
}

// The end is inclusive: start 90, length 10 of 100 bytes reads "bytes 90-99/100".
std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

void plainError(Response& w, int status, const std::string& text) {
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = text + "\n";
}

}  // namespace

// Matches the text after the last dot, lower-cased, only when that dot lies in the final path
// segment. "a.B/x" has none and yields "", "APP.JS" yields the JavaScript type, and an unknown
// extension also yields "".
std::string contentTypeByExtension(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string ext = util::ToLowerASCII(name.substr(dot));
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

std::string sniffContentType(const std::string& head) {
  // Looks at no more than 512 bytes; after leading white space, the HTML tags are compared
  // lower-cased within a 16-byte window.
  std::string h = head.substr(0, 512);
  size_t i = 0;
  while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == '\n' || h[i] == '\r' || h[i] == '\f')) ++i;
  std::string lead = util::ToLowerASCII(h.substr(i, 16));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<title", "<div", "<p", "<h1"}) {
    // A tag counts only when a space or ">" follows it, so "<p>" is HTML but "<pre>" is not
    // matched by "<p".
    if (lead.compare(0, std::strlen(tag), tag) == 0 && lead.size() > std::strlen(tag)) {
      char next = lead[std::strlen(tag)];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  if (h.compare(0, 3, "\xff\xd8\xff") == 0) return "image/jpeg";
  if (h.compare(0, 6, "GIF87a") == 0 || h.compare(0, 6, "GIF89a") == 0) return "image/gif";
  if (h.compare(0, 5, "%PDF-") == 0) return "application/pdf";
  if (h.compare(0, 5, "<?xml") == 0) return "text/xml; charset=utf-8";
  // Anything else is text unless one of the listed control bytes appears in the examined bytes.
  bool binary = std::any_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

namespace {

// ".../index.html" is answered with a redirect to its directory; true when
// that answer was made.
bool redirectIndexHTML(const Request& r, Response& w) {
  static constexpr std::string_view kIndex = "index.html";
  // The path must end in "/index.html" exactly: "/ui/myindex.html" is served as is, while
  // "/ui/a/index.html" redirects to "/ui/a/", keeping the trailing slash.
  if (r.path.size() < kIndex.size() + 1 || r.path.compare(r.path.size() - kIndex.size(), kIndex.size(), kIndex) != 0 ||
      r.path[r.path.size() - kIndex.size() - 1] != '/')
    return false;
  permanentRedirect(r, w, r.path.substr(0, r.path.size() - kIndex.size()));
  return true;
}

// The HTTP status for a file that cannot be served: missing 404, not
// readable 403, anything else (a directory, a read error) 500.
int fileStatus(int err) { return err == ENOENT || err == ENOTDIR ? 404 : err == EACCES ? 403 : 500; }

void fileError(Response& w, int status) {
  if (status == 404) plainError(w, 404, "404 page not found");
  else if (status == 403) plainError(w, 403, "403 Forbidden");
  else plainError(w, 500, "500 Internal Server Error");
}

// The standard answer for content named name, modified at mtime.
void serveContent(const Request& r, Response& w, const std::string& name, std::string content, std::time_t mtime) {
  const auto size = static_cast<int64_t>(content.size());
  w.SetHeader("Last-Modified", util::HTTPDate(mtime));
  std::string ims = r.Header("If-Modified-Since");
  // If-Modified-Since counts only when no If-None-Match is present, and a date ParseHTTPDate
  // rejects (-1) is ignored. A file modified at or before the given date gets a 304 with no body.
  if (!ims.empty() && r.Header("If-None-Match").empty()) {
    std::time_t t = util::ParseHTTPDate(ims);
    if (t != -1 && mtime <= t) {
      w.status = 304;
      return;
    }
  }

  std::string ctype = contentTypeByExtension(name);
  // The extension comes first; an unknown or missing one falls back to sniffing the first 512
  // bytes.
  if (ctype.empty()) ctype = sniffContentType(content.substr(0, 512));
  w.SetHeader("Accept-Ranges", "bytes");

  std::string range = r.Header("Range");
  std::string ifRange = r.Header("If-Range");
  // If-Range is read only as a date. An unparseable value, such as an entity tag, or a file
  // changed after that date drops the Range, and the whole file is sent.
  if (!range.empty() && !ifRange.empty()) {
    std::time_t t = util::ParseHTTPDate(ifRange);
    if (t == -1 || mtime > t) range.clear();  // changed since: whole file
  }
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    RangeAnswer answer = parseRange(range, size, ranges);
    if (answer == RangeAnswer::Unsatisfiable) {
      w.status = 416;
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.body = "invalid range: failed to overlap\n";
      return;
    }
    int64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    if (answer == RangeAnswer::Partial && ranges.size() == 1) {
      w.status = 206;
      w.SetHeader("Content-Range", contentRange(ranges[0], size));
      w.SetHeader("Content-Type", ctype);
      w.body = content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
      return;
    }
    // Merged ranges never add up to more than the file; the check keeps a
    // multipart answer from ever being larger than the whole file would be.
    if (answer == RangeAnswer::Partial && ranges.size() > 1 && total <= size) {
      // The boundary is 32 hex digits from two random 64-bit draws; the buffer holds them plus the
      // terminating NUL.
      std::mt19937_64 rng(std::random_device{}());
      char boundary[33];
      std::snprintf(boundary, sizeof boundary, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      std::string body;
      for (const auto& br : ranges) {
        // Each part opens with CRLF, the boundary line and its own Content-Range and Content-Type;
        // the closing delimiter adds "--".
        body += "\r\n--" + std::string(boundary) + "\r\nContent-Range: " + contentRange(br, size) +
                "\r\nContent-Type: " + ctype + "\r\n\r\n";
        body.append(content, static_cast<size_t>(br.start), static_cast<size_t>(br.length));
      }
      body += "\r\n--" + std::string(boundary) + "--\r\n";
      w.status = 206;
      w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
      w.body = std::move(body);
      return;
    }
  }
  // Reached with no Range, a dropped If-Range, a Whole answer, or parts whose total would exceed
  // the file: the full file goes out with 200.
  w.status = 200;
  w.SetHeader("Content-Type", ctype);
  w.body = std::move(content);
}

}  // namespace

// A request for ".../index.html" is redirected before the file is read; read failures map to 404,
// 403 or 500 through fileStatus.
void serveFile(const Request& r, Response& w, const std::string& file) {
  if (redirectIndexHTML(r, w)) return;
  util::WholeFile f = util::ReadWholeFile(file);
  if (f.err != 0) {
    fileError(w, fileStatus(f.err));
    return;
  }
  serveContent(r, w, file, std::move(f.bytes), f.mtime.tv_sec);
}

std::string uiStaticRoot(const std::string& staticDir) {
  // The configured directory is cleaned, so "/a//b/./" becomes "/a/b"; an empty one means the
  // default static directory.
  return util::CleanPath(staticDir.empty() ? std::string_view(config::kDefaultStaticDir) : std::string_view(staticDir));
}

UIPathMapping mapUIPath(std::string_view root, std::string_view prefix, std::string_view urlPath) {
  UIPathMapping m;
  // An empty root or a NUL byte anywhere answers 404, since a NUL would end the path early at the
  // system call.
  if (root.empty() || root.find('\0') != std::string_view::npos || urlPath.find('\0') != std::string_view::npos) {
    m.status = 404;
    return m;
  }
  std::string_view rest = urlPath;
  if (!prefix.empty() && rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  if (rest.empty() || rest == "/") rest = "index.html";
  std::string rooted;
  rooted.reserve(rest.size() + 1);
  // The rest is rooted at "/" before cleaning so ".." resolves against that root: "/../../x"
  // becomes "/x". The check below refuses any result that still begins with "..".
  rooted += '/';
  rooted += rest;
  std::string clean = util::CleanPath(rooted);
  if (clean == "/.." || clean.compare(0, 4, "/../") == 0) {
    m.status = 400;
    return m;
  }
  if (clean == "/") clean = "/index.html";  // "/gatewarden/ui/./" and the like
  // A root ending in "/" takes the path without its leading slash, so root "/" and "/etc/x" give
  // "/etc/x", not "//etc/x".
  m.file = std::string(root) + (root.back() == '/' ? clean.substr(1) : clean);
  return m;
}

std::string renderIndex(std::string_view html, std::string_view uiPath, std::string_view basePath) {
  // The paths are percent-encoded and then HTML-escaped, so a configured quote, angle bracket or
  // apostrophe cannot end the attribute it lands in: "b&c d'" becomes "b&amp;c%20d&#39;".
  const std::string ui = htmlEscape(encodePath(uiPath));
  const std::string base = htmlEscape(encodePath(basePath));
  const std::string_view uiMark = kUIPathPlaceholder, baseMark = kBasePathPlaceholder;
  std::string out;
  out.reserve(html.size() + 64);
  size_t i = 0;
  while (i < html.size()) {
    // Scans from one "{{" to the next, copying the text between unchanged; the tail after the last
    // one is appended below.
    const size_t at = html.find("{{", i);
    if (at == std::string_view::npos) break;
    out.append(html.substr(i, at - i));
    if (html.substr(at, uiMark.size()) == uiMark) {
      out += ui;
      i = at + uiMark.size();
    } else if (html.substr(at, baseMark.size()) == baseMark) {
      out += base;
      i = at + baseMark.size();
    } else {
      out += "{{";
      i = at + 2;
    }
  }
  out.append(html.substr(std::min(i, html.size())));
  return out;
}

void serveUI(const App& app, const Request& r, Response& w) {
  const std::string root = uiStaticRoot(app.Config.UI.StaticDir);
  UIPathMapping m = mapUIPath(root, app.UIPath(), r.path);
  if (m.status == 404) {
    // A 404 from mapUIPath is a JSON error that reports the base path.
    writeError(w, 404, "not found", {{"basePath", app.BasePath()}});
    return;
  }
  if (m.status == 400) {
    writeError(w, 400, "bad UI path");
    return;
  }
  const std::string index = root + (root.back() == '/' ? "" : "/") + "index.html";
  std::string file = m.file;
  struct stat st {};
  // A path stat cannot reach, or a directory, falls back to the index page, so any URL below the
  // UI path gets the page; only a missing index gives 404.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    file = index;
    if (::stat(file.c_str(), &st) != 0) {
      writeError(w, 404, "UI files are not installed", {{"staticDir", root}});
      return;
    }
  }
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Referrer-Policy", "no-referrer");
  // The console needs nothing but its own files and the agent's API: no
  // inline script or style, no other origin, no framing.
  w.SetHeader("Content-Security-Policy", std::string(kUIContentSecurityPolicy));
  // Files other than the index page are served as stored, through serveFile and its "/index.html"
  // redirect.
  if (file != index) {
    serveFile(r, w, file);
    return;
  }
  // The UI's page: its placeholders filled in, so that it reaches its assets
  // and the API from any URL below the UI path and under any base path. It
  // changes with the configuration too, so it is no older than the start.
  if (redirectIndexHTML(r, w)) return;
  util::WholeFile f = util::ReadWholeFile(file);
  if (f.err != 0) {
    fileError(w, fileStatus(f.err));
    return;
  }
  // Last-Modified is the later of the file time and the start time, so a copy cached before this
  // start fails If-Modified-Since.
  const std::time_t started = std::chrono::system_clock::to_time_t(app.StartedAt);
  w.SetHeader("Cache-Control", "no-cache");
  serveContent(r, w, file, renderIndex(f.bytes, app.UIPath(), app.BasePath()), std::max(f.mtime.tv_sec, started));
}

}  // namespace gatewarden::api
