/*
 * Replaces the PATH environment variable for the life of a ScopedPath. Construction saves the
 * current value and sets the new one, and the destructor writes the saved value back unless the
 * object was moved from.
 */
#include "tests/support/path_env.hpp"

#include <cstdlib>

namespace gatewarden::testsupport {

namespace {

std::string currentPath() {
  const char* p = std::getenv("PATH");
  // With PATH unset the saved value is "/usr/bin:/bin", so the destructor sets PATH to that rather
  // than leaving it unset.
  return p ? p : "/usr/bin:/bin";
}

}  // namespace

ScopedPath::ScopedPath(const std::string& value) : old_(currentPath()) { ::setenv("PATH", value.c_str(), 1); }

ScopedPath ScopedPath::Prefix(const std::string& dir) { return ScopedPath(dir + ":" + currentPath()); }

ScopedPath ScopedPath::Only(const std::string& dir) { return ScopedPath(dir); }

// The moved-from object stops restoring, so only the new owner writes PATH back.
ScopedPath::ScopedPath(ScopedPath&& other) noexcept : old_(std::move(other.old_)) { other.restore_ = false; }

ScopedPath::~ScopedPath() {
  if (restore_) ::setenv("PATH", old_.c_str(), 1);
}

}  // namespace gatewarden::testsupport
