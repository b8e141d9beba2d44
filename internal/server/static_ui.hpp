#pragma once
// The static web UI and the standard file answer it uses.
#include <string>

#include "internal/server/app.hpp"

namespace gatewarden::server {

// Serves the UI subtree from the static directory, falling back to
// index.html for anything that is not a file there.
void uiH(const App& app, const Request& r, Response& w);

// The standard file answer: content type by extension (else sniffed),
// Last-Modified with conditional requests (304), byte ranges (206, multipart
// for several), and ".../index.html" redirected to its directory.
void serveFile(const Request& r, Response& w, const std::string& file);

// Content type for a file name's extension, or "" when unknown.
std::string contentTypeByExtension(const std::string& name);
// Content type guessed from the first bytes of a file.
std::string sniffContentType(const std::string& head);

}  // namespace gatewarden::server
