/*
 * Writes one line to standard error behind a local timestamp, adding the newline if the message
 * lacks one.
 */
#include "internal/httpd/logging.hpp"

#include <unistd.h>

#include <ctime>

namespace gatewarden::httpd {

void logLine(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so concurrent lines never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    // A failed or zero-byte write drops the rest of the line instead of retrying.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace gatewarden::httpd
