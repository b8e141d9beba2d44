/*
 * Serves the static UI. uiH maps a path under the UI prefix to a file in the static directory,
 * falls back to index.html for missing paths or directories, and hands the file to serveFile.
 * serveFile redirects index.html requests, reads the whole file, answers If-Modified-Since with
 * 304, picks a content type by extension or by sniffing, and honours Range and If-Range with
 * single or multipart 206 answers. Helpers parse and format HTTP dates and byte ranges.
 */
#include "internal/server/static_ui.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "internal/server/router.hpp"
#include "internal/server/write_json.hpp"
#include "internal/util/paths.hpp"

namespace gatewarden::server {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats in UTC in the fixed day-date-time-GMT form used by Last-Modified.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses the three date forms HTTP allows; -1 when unreadable.
std::time_t parseHTTPDate(const std::string& s) {
  // Three forms are tried in order: the fixed form, the older dashed form with a two-digit year,
  // and the C asctime form. The whole string must be consumed, and timegm reads the result as UTC.
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return -1;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// Parses a Range header against a file of size bytes. ok=false means
// unsatisfiable or malformed (answered 416).
bool parseRange(const std::string& header, int64_t size, std::vector<ByteRange>& out) {
  const std::string prefix = "bytes=";
  // Only the bytes unit is understood; any other header is treated as unsatisfiable.
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rangeSet = header.substr(prefix.size());
  bool noOverlap = false;
  std::stringstream ss(rangeSet);
  std::string part;
  while (std::getline(ss, part, ',')) {
    auto trim = [](std::string s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
      return s;
    };
    part = trim(part);
    // Empty members, e.g. the gap in "bytes=0-1,,5-6", are skipped.
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string::npos) return false;
    std::string a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    auto digits = [](const std::string& s) {
      // Digits only, 18 at most, so stoll cannot overflow.
      return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    ByteRange r;
    // The suffix form "-N" selects the last N bytes, capped at the file size; e.g. "-100" on a
    // 60-byte file gives start 0, length 60.
    if (a.empty()) {
      if (!digits(b)) return false;
      int64_t n = std::stoll(b);
      // "-0" selects nothing. It is noted and skipped rather than treated as an error.
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      if (!digits(a)) return false;
      int64_t s = std::stoll(a);
      // A start at or past the end overlaps nothing. It is skipped, and it fails the header only
      // if no other range remains.
      if (s >= size) {
        noOverlap = true;
        continue;
      }
      r.start = s;
      if (b.empty()) {
        r.length = size - s;
      } else {
        if (!digits(b)) return false;
        int64_t e = std::stoll(b);
        if (s > e) return false;
        // An end past the file is clipped; e.g. "10-999" on a 100-byte file gives start 10, length
        // 90.
        if (e >= size) e = size - 1;
        r.length = e - s + 1;
      }
    }
    out.push_back(r);
  }
  // A header whose members are all empty returns true with no ranges, and serveFile then sends the
  // whole file.
  if (noOverlap && out.empty()) return false;
  return true;
}

// Writes the inclusive end as HTTP expects; e.g. start 10, length 90 and size 100 give "bytes
// 10-99/100".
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

// The extension is the text from the last dot in the last path segment, compared
// case-insensitively. With no dot in that segment the result is "", and the caller sniffs instead.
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
  std::string ext = lower(name.substr(dot));
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

std::string sniffContentType(const std::string& head) {
  // Looks at no more than the first 512 bytes.
  std::string h = head.substr(0, 512);
  size_t i = 0;
  while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == '\n' || h[i] == '\r' || h[i] == '\f')) ++i;
  std::string lead = lower(h.substr(i, 16));
  // A tag counts only when it is followed by a space or '>', so "<pre" does not match "<p".
  for (const char* tag : {"<!doctype html", "<html", "<head", "<script", "<body", "<title", "<div", "<p", "<h1"}) {
    if (lead.compare(0, std::strlen(tag), tag) == 0 && lead.size() > std::strlen(tag)) {
      char next = lead[std::strlen(tag)];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  // Fixed leading signatures are compared against the raw bytes, not against the lowercased copy.
  if (h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  if (h.compare(0, 3, "\xff\xd8\xff") == 0) return "image/jpeg";
  if (h.compare(0, 6, "GIF87a") == 0 || h.compare(0, 6, "GIF89a") == 0) return "image/gif";
  if (h.compare(0, 5, "%PDF-") == 0) return "application/pdf";
  if (h.compare(0, 5, "<?xml") == 0) return "text/xml; charset=utf-8";
  // Any control byte other than tab, line feed, form feed, carriage return and escape marks the
  // data as binary; without one it is plain text.
  bool binary = std::any_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

void serveFile(const Request& r, Response& w, const std::string& file) {
  const std::string indexSuffix = "/index.html";
  // A request for .../index.html is redirected to its directory, with the query kept, before the
  // file is touched; e.g. "/ui/index.html?x" becomes "/ui/?x".
  if (r.path.size() >= indexSuffix.size() &&
      r.path.compare(r.path.size() - indexSuffix.size(), indexSuffix.size(), indexSuffix) == 0) {
    std::string loc = r.path.substr(0, r.path.size() - std::string("index.html").size());
    auto q = r.target.find('?');
    if (q != std::string::npos) loc += r.target.substr(q);
    w.status = 301;
    w.SetHeader("Location", loc);
    return;
  }
  struct stat st {};
  // A path that stat cannot read gets a plain-text 404.
  if (::stat(file.c_str(), &st) != 0) {
    plainError(w, 404, "404 page not found");
    return;
  }
  std::ifstream f(file, std::ios::binary);
  if (!f) {
    // errno after the failed open picks 403 for permission denied and 500 for anything else.
    plainError(w, errno == EACCES ? 403 : 500, errno == EACCES ? "403 Forbidden" : "500 Internal Server Error");
    return;
  }
  // The whole file is read into memory and ranges are cut from this copy, so size is the number of
  // bytes read, not st_size.
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto size = static_cast<int64_t>(content.size());
  const std::time_t mtime = st.st_mtime;

  w.SetHeader("Last-Modified", httpDate(mtime));
  std::string ims = r.Header("If-Modified-Since");
  // If-Modified-Since is ignored when If-None-Match is present. Otherwise a file no newer than the
  // given date gets a 304 with no body.
  if (!ims.empty() && r.Header("If-None-Match").empty()) {
    std::time_t t = parseHTTPDate(ims);
    if (t != -1 && mtime <= t) {
      w.status = 304;
      return;
    }
  }

  std::string ctype = contentTypeByExtension(file);
  if (ctype.empty()) ctype = sniffContentType(content.substr(0, 512));
  w.SetHeader("Accept-Ranges", "bytes");

  std::string range = r.Header("Range");
  std::string ifRange = r.Header("If-Range");
  if (!range.empty() && !ifRange.empty()) {
    // If-Range is read only as a date; any value that does not parse as a date makes the whole
    // file go out.
    std::time_t t = parseHTTPDate(ifRange);
    if (t == -1 || mtime > t) range.clear();  // changed since: whole file
  }
  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    if (!parseRange(range, size, ranges)) {
      w.status = 416;
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.body = "invalid range: failed to overlap\n";
      return;
    }
    int64_t total = 0;
    for (const auto& br : ranges) total += br.length;
    // With one range, the body is that slice, with its own Content-Range header.
    if (ranges.size() == 1) {
      w.status = 206;
      w.SetHeader("Content-Range", contentRange(ranges[0], size));
      w.SetHeader("Content-Type", ctype);
      w.body = content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
      return;
    }
    // Several ranges go out as multipart only if their lengths add up to no more than the file;
    // e.g. "0-59,40-99" on 100 bytes totals 120 and falls through to a 200.
    if (ranges.size() > 1 && total <= size) {
      // The boundary is 32 hex digits from two 64-bit draws. Each part carries its own
      // Content-Range and the file's content type.
      std::mt19937_64 rng(std::random_device{}());
      char boundary[33];
      std::snprintf(boundary, sizeof boundary, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      std::string body;
      for (const auto& br : ranges) {
        body += "\r\n--" + std::string(boundary) + "\r\nContent-Range: " + contentRange(br, size) +
                "\r\nContent-Type: " + ctype + "\r\n\r\n";
        body += content.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
      }
      // The closing delimiter ends the multipart body.
      body += "\r\n--" + std::string(boundary) + "--\r\n";
      w.status = 206;
      w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
      w.body = std::move(body);
      return;
    }
    // Ranges that add up to more than the file: send it whole.
  }
  // Reached when there is no Range header, when If-Range dropped it, when no ranges were parsed,
  // or when the ranges add up to more than the file.
  w.status = 200;
  w.SetHeader("Content-Type", ctype);
  w.body = std::move(content);
}

// Maps a UI request to a file under StaticDir. Any path that is not found, or that names a
// directory, is answered with index.html.
void uiH(const App& app, const Request& r, Response& w) {
  const std::string root = util::CleanPath(app.Config.UI.StaticDir);
  const std::string prefix = app.UIPath();
  std::string rest = r.path;
  // The prefix is stripped; e.g. "/gatewarden/ui/css/a.css" with prefix "/gatewarden/ui/" leaves
  // "css/a.css".
  if (rest.compare(0, prefix.size(), prefix) == 0) rest = rest.substr(prefix.size());
  if (rest.empty() || rest == "/") rest = "index.html";
  std::string clean = util::CleanPath("/" + rest);
  if (clean == "/.." || clean.compare(0, 4, "/../") == 0) {
    writeError(w, 400, "bad UI path");
    return;
  }
  // Joins the root and the cleaned relative path with exactly one slash.
  std::string file = root + (root.back() == '/' ? "" : "/") + clean.substr(1);
  struct stat st {};
  // Missing files and directories fall back to index.html. Only a missing index.html gives the
  // JSON 404 naming the static directory.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    file = root + (root.back() == '/' ? "" : "/") + "index.html";
    if (::stat(file.c_str(), &st) != 0) {
      writeError(w, 404, "UI files are not installed", {{"staticDir", root}});
      return;
    }
  }
  // Framing is denied and no referrer is sent on every answer from here on, including redirects,
  // 304s and range answers.
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Referrer-Policy", "no-referrer");
  serveFile(r, w, file);
}

}  // namespace gatewarden::server
