#pragma once
// The static web UI and the standard file answer it uses.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/api/app.hpp"

namespace gatewarden::api {

// Serves the UI subtree from the static directory, falling back to
// index.html for anything that is not a file there.
void serveUI(const App& app, const Request& r, Response& w);

// The standard file answer: content type by extension (else sniffed),
// Last-Modified with conditional requests (304), byte ranges (206, multipart
// for several), and ".../index.html" redirected to its directory.
void serveFile(const Request& r, Response& w, const std::string& file);

// Where a UI request leads, decided on the text alone (no file system
// access), so that a fuzz target can call it. root is the static root in
// cleaned form, prefix the UI path, urlPath the decoded URL path.
struct UIPathMapping {
  // 0: mapped to file; 400: the cleaned path climbs above the root ("bad UI
  // path"); 404: refused (a NUL byte in the path or the root, or an empty
  // root, which must never mean the working directory).
  int status = 0;
  // When status is 0: root joined with the cleaned path below the prefix
  // ("index.html" for the prefix itself). Always inside root: it starts with
  // root followed by "/" (root "/" : with "/"), holds no "." or ".." segment,
  // no empty segment and no NUL byte.
  std::string file;
};
UIPathMapping mapUIPath(std::string_view root, std::string_view prefix, std::string_view urlPath);

// The static root: ui.staticDir cleaned, the built-in directory when empty.
std::string uiStaticRoot(const std::string& staticDir);

// Placeholders of the UI's index.html, filled in when it is served: the UI
// path (for <base href>) and the API's base path B, both percent-encoded
// and HTML-escaped.
inline constexpr const char* kUIPathPlaceholder = "{{GATEWARDEN_UI_PATH}}";
inline constexpr const char* kBasePathPlaceholder = "{{GATEWARDEN_BASE_PATH}}";
std::string renderIndex(std::string_view html, std::string_view uiPath, std::string_view basePath);

// Most parts a multi-range request is answered with; beyond it, the whole
// file is sent instead. Overlapping and adjacent ranges are merged first.
inline constexpr size_t kMaxRangeParts = 100;

// Sent with every UI answer: the console loads only its own scripts, styles
// and images and talks only to its own origin.
inline constexpr std::string_view kUIContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "font-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Content type for a file name's extension, or "" when unknown.
std::string contentTypeByExtension(const std::string& name);
// Content type guessed from the first bytes of a file.
std::string sniffContentType(const std::string& head);

}  // namespace gatewarden::api
